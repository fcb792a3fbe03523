/*
 * Turns paths, enum names and function calls into closures that read or change the one span held
 * by a TransformContext. While a statement is parsed, ParsePath picks a getter and a setter for
 * each path, and the factories in TestFunctions take out their arguments and check early what they
 * can, such as an empty delimiter or a lambda's arity. When the statement runs, the closures
 * receive the Context and the TransformContext, evaluate their argument getters and hand errors
 * back as results. NewParser ties these parts together.
 */
#include "collection/pkg/ktl/ktltest/ktltest.h"

#include "collection/pkg/ktl/debug_encoding.h"
#include "collection/pkg/ktl/internal/ktlcommon/value_helpers.h"
#include "collection/pkg/ktl/parse_context.h"
#include "core/base/text.h"
#include "core/log/core.h"

namespace kes::ktltest {

using ktl::Value;
using ktlcommon::Kind;
using K = TransformContext;

namespace {

// Holds its own copy of the span handle and reads the fields only when an encoder asks for them.
// MarshalLogObject does not check for a missing span; IsGone reports that case, which arises after
// TransformContext::Release.
class SpanView final : public log::ObjectMarshaler, public ktl::PDataView {
 public:
  explicit SpanView(ptrace::Span s) : s_(s) {}
  bool IsGone() const override { return s_.orig() == nullptr; }
  Error MarshalLogObject(log::ObjectEncoder& enc) const override {
    enc.AddString("name", s_.Name());
    enc.AddInt64("kind", static_cast<int64_t>(s_.Kind()));
    // Only the number of attributes is logged, so an entry does not show a changed value under an
    // existing key.
    enc.AddInt64("attributes_count", s_.Attributes().Len());
    return Error();
  }

 private:
  ptrace::Span s_;
};

// Serves the paths that have no shaped form here: the whole attribute map, computed or nested
// keys, and start_time.
ktl::GetSetter<K> Std(std::function<Result<Value>(const Context&, K&)> g,
                      std::function<Error(const Context&, K&, const Value&)> s) {
  return ktl::StandardGetSetter<K>{std::move(g), std::move(s)};
}

// The text of a key: written as a string, or computed (held by keep while it is used).
Result<std::string_view> KeyText(const Context& ctx, K& k, const ktl::Key& key, Value& keep) {
  auto s = key.String(ctx, &k);
  if (!s.ok()) return s.error();
  if (*s != nullptr) return std::string_view(**s);
  auto g = key.ExpressionGetter(ctx, &k);
  if (!g.ok()) return g.error();
  if (*g != nullptr) {
    auto v = (*g)->Get(ctx, &k);
    if (!v.ok()) return v.error();
    if (v->kind() == Kind::kString) {
      // The returned view relies on keep, so the caller's keep must outlive each use of it. A
      // computed key of another kind, such as the int 0, falls through to the error at the end.
      keep = std::move(*v);
      return keep.AsString();
    }
  }
  return NewError("non-string indexing is not supported");
}

// Chooses among three forms: no key gives the whole map, a single key written as a string gives a
// shaped map entry, and other key lists give closures that work out the key on each call. So
// attributes["a"] takes the second form but attributes["a"]["b"] the third, although "a" is
// written out there too.
Result<ktl::GetSetter<K>> AttributesPath(const ktl::KeyList& keys) {
  if (keys.empty()) {
    return Std([](const Context&, K& k) -> Result<Value> { return Value::PMap(k.span().Attributes()); },
               [](const Context&, K& k, const Value& v) -> Error {
                 // The kind is checked first, so a refused value leaves the attributes as they
                 // were.
                 if (v.kind() != Kind::kPMap) return NewError("attributes must be a map");
                 v.AsPMap().CopyTo(k.span().Attributes());
                 return Error();
               });
  }
  ktl::KeyList rest(keys.begin() + 1, keys.end());
  ktl::KeyList first{keys[0]};
  // A key written as a string is read once, now.
  auto literal = keys[0]->String(Context(), nullptr);
  // A failed or null read is not an error yet: the key goes to the closures below, where KeyText
  // asks it again with the real contexts and returns the error if there still is one.
  if (literal.ok() && *literal != nullptr && rest.empty()) {
    std::string name = **literal;
    return ktl::MapEntryPath<K>(
        [](K& k) { return k.span().Attributes(); }, name,
        [name](const Context&, K& k, const Value& v) -> Error {
          return ktlcommon::CopyValueTo(v, k.span().Attributes().PutEmpty(name));
        });
  }
  return Std(
      [first, rest](const Context& ctx, K& k) -> Result<Value> {
        Value keep;
        auto name = KeyText(ctx, k, *first[0], keep);
        if (!name.ok()) return name.error();
        auto [pv, ok] = k.span().Attributes().Get(*name);
        // A missing first key gives nil before the remaining keys are looked at, so
        // attributes["a"]["b"] is nil, not an indexing error, when "a" is absent.
        if (!ok) return Value::Nil();
        Value v = ktlcommon::GetValue(pv);
        if (rest.empty()) return v;
        return ktl::dyn::GetIndexedValue(ctx, &k, v, rest);
      },
      [first, rest](const Context& ctx, K& k, const Value& v) -> Error {
        // Nested keys can be read but not written. Refusing before PutEmpty means no entry is
        // created for the first key.
        if (!rest.empty()) return NewError("setting nested attributes is not supported");
        Value keep;
        auto name = KeyText(ctx, k, *first[0], keep);
        if (!name.ok()) return name.error();
        return ktlcommon::CopyValueTo(v, k.span().Attributes().PutEmpty(std::string(*name)));
      });
}

}  // namespace

Error TransformContext::MarshalLogObject(log::ObjectEncoder& enc) const {
  return enc.AddObject("span", SpanView(span_));
}

// The setters written out below compare the value's kind before reading it and convert nothing: a
// string "2" is refused for kind, and the span stays unchanged.
Result<ktl::GetSetter<K>> ParsePath(ktl::Path& path) {
  const std::string_view name = path.Name();
  if (name == "name") {
    return ktl::StringPath<K>([](K& k) { return k.span().Name(); },
                              [](const Context&, K& k, const Value& v) -> Error {
                                if (v.kind() != Kind::kString) return NewError("name must be a string");
                                k.span().SetName(v.AsString());
                                return Error();
                              });
  }
  if (name == "kind") {
    return ktl::IntPath<K>([](K& k) { return k.span().Kind(); },
                           [](const Context&, K& k, const Value& v) -> Error {
                             if (v.kind() != Kind::kInt) return NewError("kind must be an int");
                             k.span().SetKind(static_cast<ptrace::SpanKind>(v.AsInt()));
                             return Error();
                           });
  }
  if (name == "attributes") return AttributesPath(path.Keys());
  // start_time and start_time_unix_nano are two views of one stored timestamp, so setting either
  // changes what both read.
  if (name == "start_time") {
    return Std(
        [](const Context&, K& k) -> Result<Value> {
          return Value::TimeOf({static_cast<int64_t>(k.span().StartTimestamp().AsUint64()), nullptr});
        },
        [](const Context&, K& k, const Value& v) -> Error {
          if (v.kind() != Kind::kTime) return NewError("start_time must be a time");
          k.span().SetStartTimestamp(pcommon::Timestamp(static_cast<uint64_t>(v.AsTime().unix_nanos)));
          return Error();
        });
  }
  if (name == "start_time_unix_nano") {
    // The signed and unsigned casts undo each other: a stored 2^64-1 reads as -1, and writing -1
    // stores 2^64-1 again.
    return ktl::IntPath<K>([](K& k) { return static_cast<int64_t>(k.span().StartTimestamp().AsUint64()); },
                           [](const Context&, K& k, const Value& v) -> Error {
                             if (v.kind() != Kind::kInt) return NewError("start_time_unix_nano must be an int");
                             k.span().SetStartTimestamp(pcommon::Timestamp(static_cast<uint64_t>(v.AsInt())));
                             return Error();
                           });
  }
  if (name == "status") {
    // A bare status has no getter of its own and is refused here, during parsing, before any span
    // is involved.
    ktl::Path* next = path.Next();
    if (next == nullptr) return NewError("status must name a field: code or message");
    if (next->Name() == "code") {
      return ktl::IntPath<K>([](K& k) { return k.span().Status().Code(); },
                             [](const Context&, K& k, const Value& v) -> Error {
                               if (v.kind() != Kind::kInt) return NewError("status.code must be an int");
                               k.span().Status().SetCode(static_cast<ptrace::StatusCode>(v.AsInt()));
                               return Error();
                             });
    }
    if (next->Name() == "message") {
      return ktl::StringPath<K>([](K& k) { return k.span().Status().Message(); },
                                [](const Context&, K& k, const Value& v) -> Error {
                                  if (v.kind() != Kind::kString) return NewError("status.message must be a string");
                                  k.span().Status().SetMessage(v.AsString());
                                  return Error();
                                });
    }
    return NewError("invalid path expression " + std::string(path.String()));
  }
  return NewError("invalid path expression " + std::string(path.String()));
}

// Matches the exact, case-sensitive name. The two groups share numbers: SPAN_KIND_SERVER and
// STATUS_CODE_ERROR both give 2, and the result does not tell which group it came from.
Result<int64_t> ParseEnum(const std::string* symbol) {
  static const std::pair<std::string_view, int64_t> kSymbols[] = {
      {"SPAN_KIND_UNSPECIFIED", 0}, {"SPAN_KIND_INTERNAL", 1}, {"SPAN_KIND_SERVER", 2}, {"SPAN_KIND_CLIENT", 3},
      {"SPAN_KIND_PRODUCER", 4},    {"SPAN_KIND_CONSUMER", 5}, {"STATUS_CODE_UNSET", 0}, {"STATUS_CODE_OK", 1},
      {"STATUS_CODE_ERROR", 2},
  };
  if (symbol == nullptr) return NewError("enum symbol not provided");
  for (const auto& [s, v] : kSymbols) {
    if (s == *symbol) return v;
  }
  return NewError("enum symbol, " + *symbol + ", not found");
}

namespace {

using ktl::Arguments;
using ktl::FunctionContext;
using ktl::ParamKind;
using dyn_getter = ktl::dyn::GetterPtr;

// The order of the list matters: factories fetch arguments by position, so moving an entry means
// renumbering the Get calls beside it. Functions without parameters pass a null pointer instead.
std::shared_ptr<const ktl::Params> P(std::initializer_list<ktl::Param> ps) {
  return std::make_shared<const ktl::Params>(ps);
}

// Runs a lambda once, giving args to its formals in order. The lambda must have passed
// ValidateArity, which Apply sees to when it is built, or Activate refuses it. Once Activate has
// succeeded, each way out must close the activation, since Close is what returns it to the pool.
Result<Value> CallLambda(const ktl::LambdaExpression& l, const Context& ctx, K& k, std::vector<Value> args) {
  auto a = l.Activate(ctx);
  if (!a.ok()) return a.error();
  for (size_t i = 0; i < args.size(); ++i) {
    if (Error err = (*a)->SetArg(static_cast<int64_t>(i), std::move(args[i]))) {
      (*a)->Close();
      return err;
    }
  }
  auto r = (*a)->Eval(&k);
  (*a)->Close();
  return r;
}

// Brings three kinds of list to one vector of Values. Any other kind, or a null list, gives an
// empty vector and no error, so Fold over an int simply returns its initial value.
std::vector<Value> Elements(const Value& v) {
  std::vector<Value> out;
  if (v.kind() == Kind::kList && v.AsList() != nullptr) out = *v.AsList();
  if (v.kind() == Kind::kPSlice) {
    for (auto [i, e] : v.AsPSlice().All()) out.push_back(ktlcommon::GetValue(e));
  }
  if (v.kind() == Kind::kTypedList) {
    // A typed list keeps its items by element type, as Split does with strs, so it is normalized
    // to Values first; n keeps that list alive while it is copied.
    auto n = ktlcommon::NormalizeValue(v);
    out = *n.AsList();
  }
  return out;
}

}  // namespace

std::map<std::string, ktl::Factory<K>> TestFunctions() {
  std::vector<ktl::Factory<K>> fs;
  fs.push_back(ktl::NewFactory<K>(
      "set", P({{"Target", ParamKind::kSetter}, {"Value", ParamKind::kGetter}}),
      [](const FunctionContext&, const Arguments* a) -> Result<ktl::ExprFunc<K>> {
        auto target = a->Get<ktl::dyn::GetSetterPtr>(0);
        auto value = a->Get<dyn_getter>(1);
        return ktl::ExprFunc<K>([target, value](const Context& ctx, K& k) -> Result<Value> {
          // The value is evaluated before the target is touched, so a failing getter leaves the
          // target as it was.
          auto v = value->Get(ctx, &k);
          if (!v.ok()) return v;
          if (Error err = target->Set(ctx, &k, *v)) return err;
          return Value();
        });
      }));
  fs.push_back(ktl::NewFactory<K>(
      "delete_key", P({{"Target", ParamKind::kPMapGetter}, {"Key", ParamKind::kString}}),
      [](const FunctionContext&, const Arguments* a) -> Result<ktl::ExprFunc<K>> {
        auto target = a->Get<ktl::dyn::TypedGetterPtr<ktl::dyn::PMapRef>>(0);
        // The key is fixed when the function is built, while the map is fetched on each call. An
        // absent key is not reported: the result is an empty Value either way.
        std::string key = a->Get<std::string>(1);
        return ktl::ExprFunc<K>([target, key](const Context& ctx, K& k) -> Result<Value> {
          auto m = target->Get(ctx, &k);
          if (!m.ok()) return m.error();
          m->Map().Remove(key);
          return Value();
        });
      }));
  fs.push_back(ktl::NewFactory<K>("noop", nullptr, [](const FunctionContext&, const Arguments*) -> Result<ktl::ExprFunc<K>> {
    return ktl::ExprFunc<K>([](const Context&, K&) -> Result<Value> { return Value(); });
  }));
  fs.push_back(ktl::NewFactory<K>("Bad", nullptr, [](const FunctionContext&, const Arguments*) -> Result<ktl::ExprFunc<K>> {
    // Building the call succeeds; the error appears only when it is evaluated.
    return ktl::ExprFunc<K>([](const Context&, K&) -> Result<Value> { return NewError("bad function"); });
  }));
  fs.push_back(ktl::NewFactory<K>("Str", nullptr, [](const FunctionContext&, const Arguments*) -> Result<ktl::ExprFunc<K>> {
    return ktl::ExprFunc<K>([](const Context&, K&) -> Result<Value> { return Value::Str("x"); });
  }));
  fs.push_back(ktl::NewFactory<K>(
      "Split", P({{"Target", ParamKind::kStringGetter}, {"Delimiter", ParamKind::kString}}),
      [](const FunctionContext&, const Arguments* a) -> Result<ktl::ExprFunc<K>> {
        auto target = a->Get<ktl::dyn::TypedGetterPtr<std::string>>(0);
        std::string sep = a->Get<std::string>(1);
        // An empty delimiter would be found at start each time without moving it forward, and the
        // loop below would not end.
        if (sep.empty()) return NewError("delimiter cannot be empty");
        return ktl::ExprFunc<K>([target, sep](const Context& ctx, K& k) -> Result<Value> {
          auto s = target->Get(ctx, &k);
          if (!s.ok()) return s.error();
          auto l = std::make_shared<ktlcommon::TypedList>();
          size_t start = 0;
          // With "a,b," and ",", matches at 1 and 3 give "a" and "b", then start is 4 and the
          // empty rest is added, making three items. An empty text gives one empty item.
          while (true) {
            size_t p = s->find(sep, start);
            l->strs.push_back(s->substr(start, p == std::string::npos ? std::string::npos : p - start));
            if (p == std::string::npos) break;
            start = p + sep.size();
          }
          return Value::Typed(std::move(l));
        });
      }));
  fs.push_back(ktl::NewFactory<K>(
      "Apply", P({{"Value", ParamKind::kGetter}, {"Fn", ParamKind::kLambda}}),
      [](const FunctionContext&, const Arguments* a) -> Result<ktl::ExprFunc<K>> {
        auto value = a->Get<dyn_getter>(0);
        auto fn = a->Get<ktl::dyn::LambdaExpressionPtr>(1);
        // Besides reporting a wrong number of formals at build time, this check is what allows the
        // later Activate.
        if (Error err = fn->ValidateArity(1)) return err;
        return ktl::ExprFunc<K>([value, fn](const Context& ctx, K& k) -> Result<Value> {
          auto v = value->Get(ctx, &k);
          if (!v.ok()) return v;
          return CallLambda(*fn, ctx, k, {std::move(*v)});
        });
      }));
  fs.push_back(ktl::NewFactory<K>(
      "Fold", P({{"List", ParamKind::kGetter}, {"Init", ParamKind::kGetter}, {"Fn", ParamKind::kLambda}}),
      [](const FunctionContext&, const Arguments* a) -> Result<ktl::ExprFunc<K>> {
        auto list = a->Get<dyn_getter>(0);
        auto init = a->Get<dyn_getter>(1);
        auto fn = a->Get<ktl::dyn::LambdaExpressionPtr>(2);
        if (Error err = fn->ValidateArity(2)) return err;
        return ktl::ExprFunc<K>([list, init, fn](const Context& ctx, K& k) -> Result<Value> {
          auto l = list->Get(ctx, &k);
          if (!l.ok()) return l;
          auto acc = init->Get(ctx, &k);
          if (!acc.ok()) return acc;
          // One activation serves the whole list, and each pass overwrites its arguments. With a
          // body that adds its two arguments, an initial 0 and the items 1, 2, 3, cur goes 0, 1,
          // 3, 6; with no items the initial value is returned.
          auto act = fn->Activate(ctx);
          if (!act.ok()) return act.error();
          Value cur = *acc;
          for (const auto& e : Elements(*l)) {
            // A blank first formal is never bound by Eval, so handing over the accumulator would
            // be wasted. The SetArg errors can be ignored because the arity check guarantees that
            // indexes 0 and 1 exist.
            if ((*act)->IsArgBound(0)) (*act)->SetArg(0, cur).IgnoreError();
            (*act)->SetArg(1, e).IgnoreError();
            auto r = (*act)->Eval(&k);
            if (!r.ok()) {
              (*act)->Close();
              return r;
            }
            // cur outlives this pass, as argument 0 of the next one or as the result after Close,
            // so an owned value is taken.
            cur = r->Own();
          }
          (*act)->Close();
          return cur;
        });
      }));
  fs.push_back(ktl::NewFactory<K>(
      "Len", P({{"Value", ParamKind::kGetter}}),
      [](const FunctionContext&, const Arguments* a) -> Result<ktl::ExprFunc<K>> {
        auto value = a->Get<dyn_getter>(0);
        return ktl::ExprFunc<K>([value](const Context& ctx, K& k) -> Result<Value> {
          auto v = value->Get(ctx, &k);
          if (!v.ok()) return v;
          switch (v->kind()) {
            // Counts bytes, not characters: "é" in UTF-8 gives 2.
            case Kind::kString: return Value::Int(static_cast<int64_t>(v->AsString().size()));
            case Kind::kPMap: return Value::Int(v->AsPMap().Len());
            case Kind::kPSlice: return Value::Int(v->AsPSlice().Len());
            case Kind::kList:
            case Kind::kTypedList: return Value::Int(static_cast<int64_t>(Elements(*v).size()));
            // A missing attribute reads as nil and so ends here with an error, not with 0.
            default: return NewError("Len: unsupported type " + ktlcommon::TypeName(*v));
          }
        });
      }));
  return ktl::CreateFactoryMap<K>(fs);
}

component::TelemetrySettings NopSettings() {
  component::TelemetrySettings s;
  s.Logger = log::Logger(log::NewNopCore());
  return s;
}

Result<Parser> NewParser(component::TelemetrySettings settings, std::vector<std::string> context_names) {
  // This must come before settings is moved into the parser; a logger that already has a core is
  // kept.
  if (settings.Logger.Core() == nullptr) settings.Logger = log::Logger(log::NewNopCore());
  std::vector<ktl::Option<K>> opts{ktl::WithEnumParser<K>(&ParseEnum)};
  // With no names the option is left out altogether, not passed with an empty list.
  if (!context_names.empty()) opts.push_back(ktl::WithPathContextNames<K>(std::move(context_names)));
  return Parser::New(TestFunctions(), &ParsePath, std::move(settings), opts);
}

}  // namespace kes::ktltest
