/*
 * Builds the factories of the library functions that apply lambdas to lists and maps, or to a
 * condition. Creating a function checks each lambda's arity and yields a closure; each evaluation
 * of that closure reads its source, if it has one, activates the lambda and walks the elements in
 * order, calling the lambda through CallOnItem or funcutil. Activations last for one evaluation
 * and are reused for all its elements. Results are either new containers, single values detached
 * from a temporary source, or bools. The first error ends an evaluation, and partial results are
 * dropped.
 */
#include "collection/pkg/ktl/ktlfuncs/lambda_functions.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "collection/pkg/ktl/internal/ktlcommon/value_helpers.h"
#include "collection/pkg/ktl/ktlfuncs/internal/funcutil/funcutil.h"
#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"
#include "collection/pkg/ktl/lambda.h"
#include "core/pdata/xpdata/map_builder.h"

namespace kes::ktl::ktlfuncs {

namespace {

using dyn::LambdaExpressionPtr;
using funcutil::Activation;

// What a failing lambda call was doing, in "error while <what> on slice item (0, x): <cause>".
constexpr std::string_view kEvaluating = "evaluating lambda function";
constexpr std::string_view kAccumulating = "evaluating accumulator function";
constexpr std::string_view kConverting = "converting lambda function result";

// The index (an int) of a list element or the key (a text) of a map entry, as lambdas receive it.
bool IsMapKey(const Value& key) { return key.kind() == Kind::kString; }

// Names the step, the container kind, the key and the value. If a predicate fails with "body
// failed" on the first element, 5, of a list, the message is "error while evaluating lambda
// function on slice item (0, 5): body failed". The original error stays attached as the cause.
Error ItemError(std::string_view what, const Value& key, const Value& item, const Error& cause) {
  return WithCause(fmt::format("error while {} on {} item ({}, {}): {}", what, IsMapKey(key) ? "map" : "slice",
                               ktlcommon::FormatValue(key), ktlcommon::FormatValue(item), cause.Message()),
                   cause);
}

// Calls f(key, element) for the elements of a list (kPSlice) or map (kPMap) in order while f
// yields true; an error of f ends the walk and is returned.
template <class F>
Error ForEach(const Value& source, F&& f) {
  // The source must be a kPSlice or kPMap, as GetSliceOrMapValue yields: any other kind would be
  // taken for a map below.
  if (source.kind() == Kind::kPSlice) {
    for (auto [i, e] : source.AsPSlice().All()) {
      Result<bool> more = f(Value::Int(i), e);
      if (!more.ok()) return more.error();
      // Stopping early is not a failure: the caller gets an empty Error and must record for itself
      // why it stopped.
      if (!*more) break;
    }
    return Error();
  }
  for (auto [k, e] : source.AsPMap().All()) {
    Result<bool> more = f(Value::StrView(k), e);
    if (!more.ok()) return more.error();
    if (!*more) break;
  }
  return Error();
}

// One call of a two-parameter lambda on an element; its failure names the element.
template <class T>
Result<T> CallOnItem(TCtx t, dyn::LambdaActivation& a, std::string_view what, const Value& key, pcommon::Value e) {
  // The array is built anew for each call because SetLambdaArgs moves from it and overwrites it.
  // For the same reason a failure below reads the element from e again and uses key, not args.
  Value args[2] = {key, ktlcommon::GetValue(e)};
  auto r = funcutil::EvaluateFunction<T>(t, a, args);
  if (!r.ok()) return ItemError(what, key, ktlcommon::GetValue(e), r.error());
  return r;
}

// A new list or map of the source's kind, sized for all of its elements.
class Collector {
 public:
  explicit Collector(const Value& source) : is_map_(source.kind() == Kind::kPMap) {
    if (is_map_) {
      map_.EnsureCapacity(source.AsPMap().Len());
    } else {
      list_.EnsureCapacity(source.AsPSlice().Len());
    }
  }
  // The empty value of a new element under the source element's key.
  pcommon::Value Append(const Value& key) { return is_map_ ? map_.AppendEmpty(key.AsString()) : list_.AppendEmpty(); }
  // Moves the contents out, so it must be the last call on a Collector.
  Value Finish() {
    if (!is_map_) return Value::OwnedPSlice(std::move(list_));
    auto m = pcommon::NewMap();
    map_.UnsafeIntoMap(m.view());  // the source's keys
    return Value::OwnedPMap(std::move(m));
  }

 private:
  bool is_map_;
  pcommon::OwnedSlice list_ = pcommon::NewSlice();
  xpdata::MapBuilder map_;
};

// A value taken from a source the function made itself (a converted plain list or map) must not
// outlive it: it is made independent.
Value Detached(const Value& source, Value v) { return source.Owned() ? v.Own() : v; }

dyn::Params SourceAndLambda(std::string lambda) {
  return {Param{"Source", ParamKind::kGetter}, Param{std::move(lambda), ParamKind::kLambda}};
}

// A function of parameters (Source, <lambda>) whose lambda takes arity arguments. Per evaluation
// the source is read (a list or map), the lambda activated, and walk(source, t, activation) gives
// the result.
template <class Walk>
dyn::FactoryPtr NewSourceLambdaFactory(std::string name, std::string lambda_name, int64_t arity, Walk walk) {
  // Built before the call below moves name away. For "Filter" it reads "FilterFactory args must be
  // of type *FilterArguments[K]".
  std::string record_error = name + "Factory args must be of type *" + name + "Arguments[K]";
  return NewStandardFactory(
      std::move(name), SourceAndLambda(std::move(lambda_name)), std::move(record_error),
      [arity, walk](const dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        // The positions follow SourceAndLambda: 0 is the source, 1 the lambda.
        auto lambda = args.Get<LambdaExpressionPtr>(1);
        // Done once, at creation, so that a lambda with the wrong number of formals is refused
        // before any data is seen; Activate relies on it having been done.
        if (Error err = lambda->ValidateArity(arity)) return err;
        return ExprFunc([source = args.Get<GetterPtr>(0), lambda = std::move(lambda), walk](const Context& ctx,
                                                                                            TCtx t) -> Result<Value> {
          // Read before activating, so a source that fails takes no activation. The local src also
          // keeps a converted container alive for the whole walk.
          auto src = funcutil::GetSliceOrMapValue(ctx, t, *source);
          if (!src.ok()) return src.error();
          auto act = Activation::Activate(*lambda, ctx);
          if (!act.ok()) return act.error();
          // The result is complete before act goes out of scope and closes the activation.
          return walk(*src, t, act->get());
        });
      });
}

// A new container of the source's kind: add(out, key, element) puts what an element gives under
// its key (or nothing).
template <class Add>
Result<Value> Collect(const Value& src, Add add) {
  Collector out(src);
  Error err = ForEach(src, [&](const Value& key, pcommon::Value e) -> Result<bool> {
    // An error leaves the half-filled Collector behind, and it is destroyed on return; callers see
    // either a full result or the error.
    if (Error failed = add(out, key, e)) return failed;
    return true;
  });
  if (err) return err;
  return out.Finish();
}

// Any and All: the walk stops when the predicate yields decisive (true for Any, false for All);
// the result is decisive when it did, its negation otherwise.
auto Match(bool decisive) {
  // For Any with x > 3 over [1, 5, 9], 1 is not decisive, 5 is, and 9 is never visited; the result
  // is true. An empty source decides nothing, so Any gives false and All gives true.
  return [decisive](const Value& src, TCtx t, dyn::LambdaActivation& a) -> Result<Value> {
    bool decided = false;
    Error err = ForEach(src, [&](const Value& key, pcommon::Value e) -> Result<bool> {
      auto accepted = CallOnItem<bool>(t, a, kEvaluating, key, e);
      if (!accepted.ok()) return accepted.error();
      decided = *accepted == decisive;
      return !decided;
    });
    if (err) return err;
    return Value::Bool(decided ? decisive : !decisive);
  };
}

}  // namespace

// Chooses between two values by a lambda without parameters. Both branches are prepared at
// creation, and each evaluation uses just the one that the condition selects.
dyn::FactoryPtr NewWhenFactory() {
  return NewStandardFactory(
      "When",
      {Param{"Condition", ParamKind::kLambda}, Param{"TrueValue", ParamKind::kGetter},
       Param{"FalseValue", ParamKind::kGetter}},
      "WhenFactory args must be of type *WhenArguments[K]",
      [](const dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        auto condition = args.Get<LambdaExpressionPtr>(0);
        // With no formals there are no slots to fill, which is why the evaluation below can skip
        // SetLambdaArgs.
        if (Error err = condition->ValidateArity(0)) return err;
        // A literal branch (not nil) is read now; its getter keeps the value alive.
        struct Branch {
          GetterPtr getter;
          std::optional<Value> literal;
        };
        auto branch = [](GetterPtr g) {
          auto v = dyn::GetLiteralValue(g);
          // A nil literal is treated like no literal: the branch then goes through its getter at
          // each evaluation.
          if (v && v->IsNil()) v.reset();
          return Branch{std::move(g), std::move(v)};
        };
        return ExprFunc([condition = std::move(condition), yes = branch(args.Get<GetterPtr>(1)),
                         no = branch(args.Get<GetterPtr>(2))](const Context& ctx, TCtx t) -> Result<Value> {
          auto act = Activation::Activate(*condition, ctx);
          if (!act.ok()) return act.error();
          auto holds = funcutil::EvaluateLambdaActivation<bool>(t, act->get());
          // No element is involved, so the error is wrapped with a plain text instead of
          // ItemError.
          if (!holds.ok()) return Wrap(holds.error(), "error while evaluating lambda function");
          const Branch& b = *holds ? yes : no;
          // The other branch's getter is not called, so an error it would give cannot fail this
          // evaluation.
          if (b.literal) return *b.literal;
          return b.getter->Get(ctx, t);
        });
      });
}

// Keeps the elements for which the predicate holds, in source order. Map entries keep their keys;
// list elements are renumbered. If none is kept, the result is an empty container of the source's
// kind.
dyn::FactoryPtr NewFilterFactory() {
  return NewSourceLambdaFactory("Filter", "Predicate", 2, [](const Value& src, TCtx t, dyn::LambdaActivation& a) {
    return Collect(src, [&](Collector& out, const Value& key, pcommon::Value e) -> Error {
      auto keep = CallOnItem<bool>(t, a, kEvaluating, key, e);
      if (!keep.ok()) return keep.error();
      // The element is copied, so the result does not depend on the source and the source stays
      // unchanged.
      if (*keep) e.CopyTo(out.Append(key));
      return Error();
    });
  });
}

// Replaces each element by the mapper's result, keeping the number of elements, their order and
// the map keys. The mapper must not yield nil: CallOnItem<Value> turns that into an error.
dyn::FactoryPtr NewMapEachFactory() {
  return NewSourceLambdaFactory("MapEach", "Mapper", 2, [](const Value& src, TCtx t, dyn::LambdaActivation& a) {
    return Collect(src, [&](Collector& out, const Value& key, pcommon::Value e) -> Error {
      auto r = CallOnItem<Value>(t, a, kEvaluating, key, e);
      if (!r.ok()) return r.error();
      // The slot is appended before the conversion; if that fails, the empty slot is dropped with
      // the whole container. The error shows the mapper's result, not the source element, since
      // that is what could not be stored.
      if (Error conv = ktlcommon::CopyValueTo(*r, out.Append(key))) return ItemError(kConverting, key, *r, conv);
      return Error();
    });
  });
}

// Folds the elements into one value, starting from the seed. With seed 10 and an accumulator that
// adds the element to the running value, [1, 2, 3] gives 11, 13 and then 16. An empty source gives
// the seed itself.
dyn::FactoryPtr NewReduceFactory() {
  return NewStandardFactory(
      "Reduce",
      {Param{"Source", ParamKind::kGetter}, Param{"Seed", ParamKind::kGetter},
       Param{"Accumulator", ParamKind::kLambda}},
      "ReduceFactory args must be of type *ReduceArguments[K]",
      [](const dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        auto accumulator = args.Get<LambdaExpressionPtr>(2);
        // The three formals are, in this order, the running value, the key or index, and the
        // element.
        if (Error err = accumulator->ValidateArity(3)) return err;
        return ExprFunc([source = args.Get<GetterPtr>(0), seed = args.Get<GetterPtr>(1),
                         accumulator = std::move(accumulator)](const Context& ctx, TCtx t) -> Result<Value> {
          auto src = funcutil::GetSliceOrMapValue(ctx, t, *source);
          if (!src.ok()) return src.error();
          // The seed is read anew at each evaluation and may be nil, whereas a nil from the
          // accumulator is an error.
          auto acc = seed->Get(ctx, t);
          if (!acc.ok()) return acc.error();
          auto act = Activation::Activate(*accumulator, ctx);
          if (!act.ok()) return act.error();
          dyn::LambdaActivation& a = act->get();
          Value current = std::move(*acc);
          Error err = ForEach(*src, [&](const Value& key, pcommon::Value e) -> Result<bool> {
            // Passes a copy of current, because the arguments are moved from; current is replaced
            // only after the call has succeeded.
            Value args3[3] = {current, key, ktlcommon::GetValue(e)};
            auto r = funcutil::EvaluateFunction<Value>(t, a, args3);
            if (!r.ok()) return ItemError(kAccumulating, key, ktlcommon::GetValue(e), r.error());
            current = std::move(*r);
            return true;
          });
          if (err) return err;
          // The accumulator may simply have returned an element, which would then refer to a
          // converted source that ends with this evaluation.
          return Detached(*src, std::move(current));
        });
      });
}

// Renames the keys of a map through a lambda that must yield text. The source parameter is a map
// getter, so lists are not handled here, unlike in the functions that use GetSliceOrMapValue.
dyn::FactoryPtr NewMapKeysFactory() {
  return NewStandardFactory(
      "MapKeys", {Param{"Source", ParamKind::kPMapGetter}, Param{"KeyMapper", ParamKind::kLambda}},
      "MapKeysFactory args must be of type *MapKeysArguments[K]",
      [](const dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        auto mapper = args.Get<LambdaExpressionPtr>(1);
        if (Error err = mapper->ValidateArity(2)) return err;
        return ExprFunc([source = args.Get<dyn::TypedGetterPtr<dyn::PMapRef>>(0), mapper = std::move(mapper)](
                            const Context& ctx, TCtx t) -> Result<Value> {
          auto src = source->Get(ctx, t);
          if (!src.ok()) return src.error();
          // Both m and the entries collected below refer to data held through src, so src must
          // live until the copies at the end are made.
          const pcommon::Map m = src->Map();
          auto act = Activation::Activate(*mapper, ctx);
          if (!act.ok()) return act.error();
          dyn::LambdaActivation& a = act->get();
          // First every new key with the entry whose value it takes (the last one mapped to it),
          // in the order of first appearance; then the map is built in one pass.
          struct Entry {
            std::string key;
            // A view, not a copy: a value that a later entry replaces is never copied.
            pcommon::Value value;
          };
          std::vector<Entry> entries;
          // Needed for correctness, not only for speed. The index holds views of the key texts
          // inside entries, and a short text can lie within the string object itself, so a
          // reallocation would leave those views dangling. There is at most one entry per source
          // entry, so m.Len() is enough.
          entries.reserve(static_cast<size_t>(m.Len()));
          std::unordered_map<std::string_view, size_t> index;
          index.reserve(static_cast<size_t>(m.Len()));
          for (auto [k, e] : m.All()) {
            auto key = CallOnItem<std::string>(t, a, kEvaluating, Value::StrView(k), e);
            if (!key.ok()) return key.error();
            auto it = index.find(*key);
            if (it != index.end()) {
              // If {a: 1, b: 2, c: 3} is mapped to the keys x, y, x, the third entry lands here
              // and the result is {x: 3, y: 2}: x keeps its first place but takes the last value.
              entries[it->second].value = e;
              continue;
            }
            entries.push_back(Entry{std::move(*key), e});
            // The view must be taken from the stored entry, as the local key has just been moved
            // from.
            index.emplace(entries.back().key, entries.size() - 1);  // entries never reallocates
          }
          xpdata::MapBuilder b;
          b.EnsureCapacity(static_cast<int64_t>(entries.size()));
          // The index has made the keys unique, which the builder does not check when it is turned
          // into a map.
          for (const auto& en : entries) en.value.CopyTo(b.AppendEmpty(en.key));
          auto out = pcommon::NewMap();
          b.UnsafeIntoMap(out.view());
          return Value::OwnedPMap(std::move(out));
        });
      });
}

// Stops at the first element the predicate accepts.
dyn::FactoryPtr NewAnyFactory() { return NewSourceLambdaFactory("Any", "Predicate", 2, Match(true)); }

// Stops at the first element the predicate rejects.
dyn::FactoryPtr NewAllFactory() { return NewSourceLambdaFactory("All", "Predicate", 2, Match(false)); }

// Yields the first element the predicate accepts, passed through the optional mapper. Without a
// match the result is nil, not an error.
dyn::FactoryPtr NewFindFactory() {
  return NewStandardFactory(
      "Find",
      {Param{"Source", ParamKind::kGetter}, Param{"Predicate", ParamKind::kLambda},
       Param{"Mapper", ParamKind::kLambda, true}},
      "FindFactory args must be of type *FindArguments[K]",
      [](const dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        auto predicate = args.Get<LambdaExpressionPtr>(1);
        // There can be two lambdas, so the error says which of them has the wrong arity.
        if (Error err = predicate->ValidateArity(2)) return Wrap(err, "invalid predicate");
        auto mapper = args.GetOptional<LambdaExpressionPtr>(2);
        LambdaExpressionPtr map_fn;
        if (!mapper.IsEmpty()) {
          map_fn = mapper.Get();
          if (Error err = map_fn->ValidateArity(2)) return Wrap(err, "invalid mapper");
        }
        return ExprFunc([source = args.Get<GetterPtr>(0), predicate = std::move(predicate),
                         map_fn = std::move(map_fn)](const Context& ctx, TCtx t) -> Result<Value> {
          auto src = funcutil::GetSliceOrMapValue(ctx, t, *source);
          if (!src.ok()) return src.error();
          auto pred = Activation::Activate(*predicate, ctx);
          if (!pred.ok()) return pred.error();
          // The mapper needs an activation of its own, as the predicate's slots hold other
          // arguments. It is activated once before the walk, even if no element matches later, and
          // closes with the predicate's on return. The optional stays empty when no mapper was
          // given.
          std::optional<Result<Activation>> map_act;
          if (map_fn) {
            map_act.emplace(Activation::Activate(*map_fn, ctx));
            if (!map_act->ok()) return map_act->error();
          }
          dyn::LambdaActivation& p = pred->get();
          Value found;
          Error err = ForEach(*src, [&](const Value& key, pcommon::Value e) -> Result<bool> {
            auto accepted = CallOnItem<bool>(t, p, kEvaluating, key, e);
            if (!accepted.ok()) return accepted.error();
            // Not accepted: true here means "go on with the next element", while the returns of
            // false below end the walk.
            if (!*accepted) return true;
            if (!map_fn) {
              found = ktlcommon::GetValue(e);
              return false;
            }
            Value margs[2] = {key, ktlcommon::GetValue(e)};
            // Runs for the accepted element only. A nil result is refused by
            // EvaluateFunction<Value>, so a mapper cannot turn a match into "nothing found".
            auto r = funcutil::EvaluateFunction<Value>(t, (*map_act)->get(), margs);
            if (!r.ok()) {
              return WithCause(fmt::format("error while evaluating mapper lambda function on item ({}, {}): {}",
                                           ktlcommon::FormatValue(key), ktlcommon::FormatValue(ktlcommon::GetValue(e)),
                                           r.error().Message()),
                               r.error());
            }
            found = ktlcommon::NormalizeValue(*r);
            return false;
          });
          if (err) return err;
          // The found element may lie in a converted source that is destroyed on return, so it is
          // detached first.
          return Detached(*src, std::move(found));
        });
      });
}

// The factories in alphabetical order of their function names; a new function of this kind has to
// be added here to be part of the list.
std::vector<dyn::FactoryPtr> LambdaConverters() {
  return {NewAllFactory(),     NewAnyFactory(),     NewFilterFactory(), NewFindFactory(),
          NewMapEachFactory(), NewMapKeysFactory(), NewReduceFactory(), NewWhenFactory()};
}

}  // namespace kes::ktl::ktlfuncs
