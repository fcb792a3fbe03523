/*
 * Runs the steps that lambda-taking library functions share: getting an activation, filling its
 * argument slots, evaluating it with a check on the result, and reading a source as a list or map.
 * The activation is passed from step to step and keeps its slots between calls, so the arguments
 * must be set before each evaluation that depends on them. Failures travel back as error results.
 */
#include "collection/pkg/ktl/ktlfuncs/internal/funcutil/funcutil.h"

#include "collection/pkg/ktl/internal/ktlcommon/value_helpers.h"

namespace kes::ktl::ktlfuncs::funcutil {

using ktlcommon::Kind;

Result<Activation> Activation::Activate(const dyn::LambdaExpression& lambda, const Context& ctx) {
  auto a = lambda.Activate(ctx);
  if (!a.ok()) return a.error();
  // On the error path above no Activation exists yet, so there is nothing to close; from here on
  // its destructor does that.
  return Activation(*a);
}

namespace {

// The kinds that NormalizeValue changes; every other value is stored as it is, without a copy.
bool NeedsNormalizing(const Value& v) {
  return v.kind() == Kind::kPValue || v.kind() == Kind::kUint8 || v.kind() == Kind::kTypedList;
}

}  // namespace

Error SetLambdaArgs(dyn::LambdaActivation& a, std::span<Value> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const auto index = static_cast<int64_t>(i);
    Value& v = args[i];
    // A blank formal cannot be read by the body, so its argument is dropped without the cost of
    // normalizing it.
    if (!a.IsArgBound(index)) {
      v = Value::Nil();
    } else if (NeedsNormalizing(v)) {
      v = ktlcommon::NormalizeValue(v);
    }
    if (Error err = a.SetArg(index, std::move(v))) return err;
  }
  return Error();
}

namespace {

Error WrongResult(std::string_view want, const Value& got) {
  return NewError("lambda expression must return a value of type " + std::string(want) + ", got " +
                  ktlcommon::TypeName(got));
}

}  // namespace

template <>
Result<bool> EvaluateLambdaActivation<bool>(dyn::TCtx tctx, dyn::LambdaActivation& a) {
  auto r = a.Eval(tctx);
  if (!r.ok()) return r.error();
  if (r->kind() == Kind::kBool) return r->AsBool();
  if (r->kind() == Kind::kPValue && r->AsPValue().Type() == pcommon::ValueType::Bool) return r->AsPValue().Bool();
  return WrongResult("bool", *r);
}

template <>
Result<std::string> EvaluateLambdaActivation<std::string>(dyn::TCtx tctx, dyn::LambdaActivation& a) {
  auto r = a.Eval(tctx);
  if (!r.ok()) return r.error();
  if (r->kind() == Kind::kString) return std::string(r->AsString());
  if (r->kind() == Kind::kPValue && r->AsPValue().Type() == pcommon::ValueType::Str) {
    return std::string(r->AsPValue().Str());
  }
  return WrongResult("string", *r);
}

template <>
Result<Value> EvaluateLambdaActivation<Value>(dyn::TCtx tctx, dyn::LambdaActivation& a) {
  auto r = a.Eval(tctx);
  if (!r.ok()) return r.error();
  // Here the wanted type is the one refused, so the message ends in "of type <nil>, got <nil>".
  if (r->IsNil()) return WrongResult("<nil>", *r);
  return r;
}

Result<Value> GetSliceOrMapValue(const Context& ctx, dyn::TCtx tctx, const dyn::Getter& source) {
  auto v = source.Get(ctx, tctx);
  if (!v.ok()) return v.error();
  switch (v->kind()) {
    case Kind::kPMap:
    case Kind::kPSlice: return v;
    case Kind::kPValue: {
      // The container is shared with the value; a value that owns its data keeps it only while it
      // lives, so the container is then copied.
      const pcommon::Value pv = v->AsPValue();
      Value held;
      if (pv.Type() == pcommon::ValueType::Map) held = Value::PMap(pv.Map());
      if (pv.Type() == pcommon::ValueType::Slice) held = Value::PSlice(pv.Slice());
      // A data-model value of another kind, such as an int, leaves held nil and goes on to the
      // conversions below.
      if (held.IsNil()) break;
      return v->Owned() ? held.Own() : held;
    }
    default: break;
  }
  auto s = dyn::ToPSlice(*v);
  if (s.ok()) return std::move(s->value);
  // A type error only means "not a list", so the map conversion gets its turn. Other errors end
  // the search: a plain list holding a duration reports that element, not an unsupported source.
  if (!dyn::IsTypeError(s.error())) return s.error();
  auto m = dyn::ToPMap(*v);
  if (m.ok()) return std::move(m->value);
  if (!dyn::IsTypeError(m.error())) return m.error();
  return NewError("unsupported type provided: " + ktlcommon::TypeName(*v));
}

}  // namespace kes::ktl::ktlfuncs::funcutil
