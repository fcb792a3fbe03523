/*
 * Builds the editors that choose which entries of an attribute map survive, and the set statement
 * that writes a value to a path. Each factory works in two stages: creation checks the arguments
 * and prepares what does not depend on the telemetry, and the returned function does the rest for
 * each context. The map editors read the target, build a changed copy and hand it to WriteMap, so
 * an error before that call leaves the target alone. State captured at creation is not modified by
 * a run; counters and collected keys are local to it.
 */
#include "collection/pkg/ktl/ktlfuncs/map_key_editors.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "collection/pkg/ktl/ktlfuncs/map_editors_util.h"
#include "collection/pkg/ktl/ktlfuncs/pattern.h"
#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"
#include "core/base/text.h"
#include "core/log/field.h"

namespace kes::ktl::ktlfuncs {

namespace {

using mapedit::KeySet;
using mapedit::MapTarget;

// Shared by every editor here except set. It must stay first in their parameter lists, because the
// functions read the target from argument 0.
const Param kMapTarget{"Target", ParamKind::kPMapGetSetter};

// delete_matching_keys (keep when the key does not match) and keep_matching_keys (keep when it
// does).
dyn::FactoryPtr NewMatchingKeysFactory(std::string name, std::string record_error, bool keep_matching) {
  // The name is copied, not moved, because the creation function below needs it too and runs after
  // this call has returned.
  return NewStandardFactory(
      name, {kMapTarget, Param{"Pattern", ParamKind::kStringGetter}}, std::move(record_error),
      [name, keep_matching](const dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        // A failure here refuses the function at creation. The pattern comes from a getter and may
        // differ between contexts, so the expression itself is obtained in each run.
        auto re = NewDynamicRegex(name, args.Get<StringGetterPtr>(1));
        if (!re.ok()) return re.error();
        return ExprFunc([target = args.Get<MapTarget>(0), re = std::move(*re), keep_matching](
                            const Context& ctx, TCtx t) -> Result<Value> {
          // The pattern is resolved before the target is read, so if both would fail, the
          // pattern's error is the one returned.
          auto expr = re.Compile(ctx, t);
          if (!expr.ok()) return expr.error();
          auto m = target->Get(ctx, t);
          if (!m.ok()) return m.error();
          auto out = mapedit::CopyEntriesIf(m->Map(), [&](std::string_view key, pcommon::Value) {
            // A partial match may lie anywhere in the key unless the pattern is anchored.
            // Comparing with keep_matching serves both editors: for "^drop" and the key drop.me
            // the match is true, so delete_matching_keys (false) drops the entry and
            // keep_matching_keys (true) would keep it.
            return RE2::PartialMatch(key, **expr) == keep_matching;
          });
          return mapedit::WriteMap(*target, ctx, t, std::move(out));
        });
      });
}

}  // namespace

// One of three functions is chosen at creation: one that does nothing for a nil literal, one that
// writes a stored literal, and one that evaluates the value in each run.
dyn::FactoryPtr NewSetFactory() {
  return NewStandardFactory(
      "set", {Param{"Target", ParamKind::kSetter}, Param{"Value", ParamKind::kGetter}},
      "SetFactory args must be of type *SetArguments[K]",
      [](const dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        // A literal is the same value in every evaluation: read once, here (the getter, which
        // holds its data, stays with the function).
        if (std::optional<Value> literal = dyn::GetLiteralValue(args.Get<GetterPtr>(1))) {
          // Matches the nil rule of the evaluated case below: the target's setter is not called,
          // so an existing value stays.
          if (literal->IsNil()) return ExprFunc([](const Context&, TCtx) -> Result<Value> { return Value(); });
          // The body never reads keep. It is captured for its lifetime alone, since literal may
          // refer to data that the getter owns.
          return ExprFunc([target = args.Get<dyn::GetSetterPtr>(0), keep = args.Get<GetterPtr>(1),
                           literal = std::move(*literal)](const Context& ctx, TCtx t) -> Result<Value> {
            if (Error err = target->Set(ctx, t, literal)) return err;
            return Value();
          });
        }
        return ExprFunc([target = args.Get<dyn::GetSetterPtr>(0), value = args.Get<GetterPtr>(1)](
                            const Context& ctx, TCtx t) -> Result<Value> {
          auto v = value->Get(ctx, t);
          if (!v.ok()) return v.error();
          // Nothing is not written; an empty text is.
          if (v->IsNil()) return Value();
          if (Error err = target->Set(ctx, t, *v)) return err;
          return Value();
        });
      });
}

dyn::FactoryPtr NewDeleteKeyFactory() {
  return NewStandardFactory(
      "delete_key", {kMapTarget, Param{"Key", ParamKind::kStringGetter}},
      "DeleteKeysFactory args must be of type *DeleteKeyArguments[K]",
      [](const dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        return ExprFunc([target = args.Get<MapTarget>(0), key = args.Get<StringGetterPtr>(1)](
                            const Context& ctx, TCtx t) -> Result<Value> {
          // The target is read before the key, so its error comes first if both would fail.
          auto m = target->Get(ctx, t);
          if (!m.ok()) return m.error();
          auto k = key->Get(ctx, t);
          if (!k.ok()) return k.error();
          // The map's last entry takes the removed one's place; an absent key is written back too.
          auto out = mapedit::CopyMap(m->Map());
          // Works on the copy, so the source is intact if the setter refuses. Removing a from a,
          // b, c leaves c, b; the other editors here keep the order of the remaining entries.
          out.Remove(*k);
          return mapedit::WriteMap(*target, ctx, t, std::move(out));
        });
      });
}

dyn::FactoryPtr NewDeleteMatchingKeysFactory() {
  return NewMatchingKeysFactory("delete_matching_keys",
                                "DeleteMatchingKeysFactory args must be of type *DeleteMatchingKeysArguments[K]",
                                false);
}

// If no key matches, the result is an empty map, and it is written like any other.
dyn::FactoryPtr NewKeepMatchingKeysFactory() {
  return NewMatchingKeysFactory("keep_matching_keys",
                                "KeepMatchingKeysFactory args must be of type *KeepMatchingKeysArguments[K", true);
}

dyn::FactoryPtr NewKeepKeysFactory() {
  return NewStandardFactory(
      "keep_keys", {kMapTarget, Param{"Keys", ParamKind::kStringGetterList}},
      "KeepKeysFactory args must be of type *KeepKeysArguments[K]",
      [](const dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        auto keys = args.Get<std::vector<StringGetterPtr>>(1);
        // All literal keys: one set now. Otherwise the keys are read at every run.
        std::optional<KeySet> literal_keys{std::in_place};
        // A single key that is not a literal is enough to give up the prepared set: for ["n",
        // attributes["pattern"]] both keys are read again in each run.
        for (const auto& k : keys) {
          auto s = dyn::GetLiteralValue(k);
          if (!s) {
            literal_keys.reset();
            break;
          }
          literal_keys->insert(std::move(*s));
        }
        // Once the set exists the getters are not needed. From here on, whether literal_keys holds
        // a value decides which way a run goes, not whether keys is empty.
        if (literal_keys) keys.clear();
        return ExprFunc([target = args.Get<MapTarget>(0), keys = std::move(keys),
                         literal_keys = std::move(literal_keys)](const Context& ctx, TCtx t) -> Result<Value> {
          auto m = target->Get(ctx, t);
          if (!m.ok()) return m.error();
          // Local to the run, so runs on several threads do not share it. A key that cannot be
          // read ends the run before anything is written.
          KeySet run_keys;
          if (!literal_keys) {
            for (const auto& g : keys) {
              auto s = g->Get(ctx, t);
              if (!s.ok()) return s.error();
              run_keys.insert(std::move(*s));
            }
          }
          const KeySet& wanted = literal_keys ? *literal_keys : run_keys;
          // Wanted keys that the map lacks are ignored, and duplicates in the list make no
          // difference. An empty list keeps nothing and so empties the map.
          auto out = mapedit::CopyEntriesIf(m->Map(), [&](std::string_view key, pcommon::Value) {
            return wanted.find(key) != wanted.end();
          });
          return mapedit::WriteMap(*target, ctx, t, std::move(out));
        });
      });
}

// Cuts a map down to a number of entries. Priority keys are kept wherever they stand; the
// remaining places go to the other entries in map order.
dyn::FactoryPtr NewLimitFactory() {
  return NewStandardFactory(
      "limit",
      {kMapTarget, Param{"Limit", ParamKind::kInt}, Param{"PriorityKeys", ParamKind::kStringList}},
      "LimitFactory args must be of type *LimitArguments[K]",
      [](const dyn::FunctionContext& fctx, const Arguments& args) -> Result<ExprFunc> {
        const int64_t limit = args.Get<int64_t>(1);
        auto priority = args.Get<std::vector<std::string>>(2);
        // Tested before the priority count, because a negative limit would fail that test too and
        // get the less fitting message.
        if (limit < 0) return NewError(fmt::format("invalid limit for limit function, {} cannot be negative", limit));
        if (limit < static_cast<int64_t>(priority.size())) {
          return NewError(fmt::format(
              "invalid limit for limit function, {} cannot be less than number of priority attributes {}", limit,
              priority.size()));
        }
        // Must be built before priority is moved into the function below. The list is kept as
        // well, since the places are counted from it.
        KeySet priority_set(priority.begin(), priority.end());
        return ExprFunc([target = args.Get<MapTarget>(0), limit, priority = std::move(priority),
                         priority_set = std::move(priority_set),
                         logger = fctx.Set.Logger](const Context& ctx, TCtx t) -> Result<Value> {
          auto m = target->Get(ctx, t);
          if (!m.ok()) return m.error();
          const pcommon::Map src = m->Map();
          // A map within the limit is not written back at all, unlike in the other map editors,
          // which write even an unchanged map.
          if (src.Len() <= limit) return Value();
          // Every priority key present holds a place, once per time it is listed.
          int64_t count = 0;
          // The places are reserved before the copy starts, so a priority key at the end of the
          // map is not crowded out. With limit 7, priority m and nine entries including m, count
          // starts at 1, six others fit, and the last two without priority are dropped.
          for (const auto& k : priority) {
            if (src.Get(k).second) ++count;
          }
          const bool debug = logger.Enabled(log::Level::kDebug);
          std::vector<std::string> discarded;
          // This relies on CopyEntriesIf asking once per entry in map order, since each kept entry
          // without priority uses up a place in count.
          auto out = mapedit::CopyEntriesIf(src, [&](std::string_view key, pcommon::Value) {
            if (priority_set.find(key) != priority_set.end()) return true;
            if (count < limit) {
              ++count;
              return true;
            }
            if (debug) discarded.emplace_back(key);
            return false;
          });
          // Stays empty unless debug is enabled, so no message is formatted otherwise. The entry
          // is logged ahead of the write and therefore appears even if the setter then refuses the
          // map.
          if (!discarded.empty()) {
            logger.Debug(fmt::format("discarded {} values", discarded.size()), log::Strings("keys", discarded));
          }
          return mapedit::WriteMap(*target, ctx, t, std::move(out));
        });
      });
}

// A new editor of this family has to be added here to be part of the returned list.
std::vector<dyn::FactoryPtr> MapKeyEditors() {
  return {NewDeleteKeyFactory(), NewDeleteMatchingKeysFactory(), NewKeepMatchingKeysFactory(),
          NewKeepKeysFactory(),  NewLimitFactory(),              NewSetFactory()};
}

}  // namespace kes::ktl::ktlfuncs
