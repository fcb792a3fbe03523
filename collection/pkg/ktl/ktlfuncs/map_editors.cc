/*
 * Builds the editors that rewrite a whole map: merging another map in, shortening its strings,
 * turning its values into strings, and flattening nested maps and lists into dotted keys. The
 * factories check fixed arguments once, when the function is created, and return a closure that
 * runs per context. That closure reads the target, prepares the result as a separate map and hands
 * it to WriteMap as its last step, so a getter's error returns before anything is written.
 * Flattening collects entries in a Flattener; the others edit the map obtained from CopyMap.
 */
#include "collection/pkg/ktl/ktlfuncs/map_editors.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "collection/pkg/ktl/ktlfuncs/map_editors_util.h"
#include "collection/pkg/ktl/ktlfuncs/standard_factory.h"
#include "core/log/field.h"

namespace kes::ktl::ktlfuncs {

namespace {

using mapedit::MapTarget;
using pcommon::ValueType;

// First parameter of all four editors, hence argument 0 in their closures. It is a get-setter
// because the map is both read and written back.
const Param kMapTarget{"Target", ParamKind::kPMapGetSetter};

// With dest {a:1} and src {a:2, b:3}, insert gives {a:1, b:3}, update gives {a:2} and upsert gives
// {a:2, b:3}.
enum class Strategy { kInsert, kUpdate, kUpsert };

// Copies src's entries into dest by the strategy.
void Merge(pcommon::Map src, pcommon::Map dest, Strategy strategy) {
  for (auto [k, v] : src.All()) {
    switch (strategy) {
      case Strategy::kInsert:
        // Without the lookup, a key already in dest would lose its value to src.
        if (!dest.Get(k).second) v.CopyTo(dest.PutEmpty(k));
        break;
      case Strategy::kUpdate: {
        auto [present, ok] = dest.Get(k);
        if (ok) v.CopyTo(present);
        break;
      }
      case Strategy::kUpsert: v.CopyTo(dest.PutEmpty(k)); break;
    }
  }
}

// The working state of one flatten run. Entries refer to the source map's values until Finish
// copies them into the result.
class Flattener {
 public:
  Flattener(int64_t depth_limit, bool resolve_conflicts) : depth_limit_(depth_limit), resolve_(resolve_conflicts) {}

  void FlattenMap(pcommon::Map m, std::string prefix, int64_t depth) {
    // The dot is added only after a non-empty prefix, so top-level keys do not start with one. An
    // empty map adds no entries, so its key disappears from the result.
    if (!prefix.empty()) prefix += '.';
    for (auto [k, v] : m.All()) FlattenValue(k, v, depth, prefix);
  }

  pcommon::OwnedMap Finish() const { return entries_.Finish(); }

 private:
  // Handles a list that is itself a list element. Its items count one level deeper than the depth
  // passed in and always carry their index in the name, with or without conflict resolution.
  void FlattenSlice(pcommon::Slice s, std::string prefix, int64_t depth) {
    prefix += '.';
    for (auto [i, e] : s.All()) FlattenValue(std::to_string(i), e, depth + 1, prefix);
  }

  void FlattenValue(std::string_view key, pcommon::Value v, int64_t depth, const std::string& prefix) {
    std::string name = prefix;
    name += key;
    const ValueType type = v.Type();
    // Containers are opened only below the limit and otherwise stored whole. With limit 1,
    // {a:{b:{c:1}}} opens a at depth 0, then meets b at depth 1 and stores a.b = {c:1}.
    if (type == ValueType::Map && depth < depth_limit_) {
      FlattenMap(v.Map(), std::move(name), depth + 1);
      return;
    }
    if (type == ValueType::Slice && depth < depth_limit_) {
      // Opening the list uses one level, so its elements need another. For {a:[{b:1}]}, limit 1
      // stores a.0 = {b:1}, while limit 2 goes on to a.0.b = 1.
      const bool open = depth + 1 < depth_limit_;
      for (auto [i, e] : v.Slice().All()) {
        const ValueType et = e.Type();
        std::string indexed = name + "." + std::to_string(i);
        if (open && et == ValueType::Map) {
          FlattenMap(e.Map(), std::move(indexed), depth + 2);
        } else if (open && et == ValueType::Slice) {
          FlattenSlice(e.Slice(), std::move(indexed), depth + 2);
        } else if (resolve_) {
          // The index is not used here: [x, y, z] under a gives a = x, a.0 = y, a.1 = z, one less
          // than the index. The name is copied because later elements need it again.
          HandleConflict(name, e);  // a list's elements go under name, name.0, name.1, ...
        } else {
          Put(std::move(indexed), e);
        }
      }
      return;
    }
    if (resolve_) {
      HandleConflict(std::move(name), v);
    } else {
      Put(std::move(name), v);
    }
  }

  // A key already present keeps its place and takes the new value.
  void Put(std::string key, pcommon::Value v) { entries_.Put(std::move(key), v); }

  // A key already present gets the next free suffix: key.0, key.1, ...
  void HandleConflict(std::string key, pcommon::Value v) {
    if (!entries_.Contains(key)) {
      // Must come before the move below, which gives the key away. Starting at 0 makes the first
      // repeat key.0.
      suffixes_[key] = 0;
      Put(std::move(key), v);
      return;
    }
    int64_t& n = suffixes_[key];
    std::string suffixed = key + "." + std::to_string(n);
    ++n;
    Put(std::move(suffixed), v);
  }

  int64_t depth_limit_;
  bool resolve_;
  mapedit::DistinctEntries entries_;
  // Next suffix number per key; used only when conflicts are resolved.
  std::unordered_map<std::string, int64_t> suffixes_;
};

}  // namespace

dyn::FactoryPtr NewMergeMapsFactory() {
  return NewStandardFactory(
      "merge_maps",
      {kMapTarget, Param{"Source", ParamKind::kPMapGetter}, Param{"Strategy", ParamKind::kString}},
      "MergeMapsFactory args must be of type *MergeMapsArguments[K]",
      [](const dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        const auto& name = args.Get<std::string>(2);
        Strategy strategy;
        // The spelling must match exactly. Resolving it here makes a wrong name fail at creation
        // and spares each run the string comparison.
        if (name == "insert") {
          strategy = Strategy::kInsert;
        } else if (name == "update") {
          strategy = Strategy::kUpdate;
        } else if (name == "upsert") {
          strategy = Strategy::kUpsert;
        } else {
          return NewError(
              fmt::format("invalid value for strategy, {}, must be 'insert', 'update' or 'upsert'", name));
        }
        return ExprFunc([target = args.Get<MapTarget>(0), source = args.Get<dyn::TypedGetterPtr<dyn::PMapRef>>(1),
                         strategy](const Context& ctx, TCtx t) -> Result<Value> {
          auto m = target->Get(ctx, t);
          if (!m.ok()) return m.error();
          auto src = source->Get(ctx, t);
          if (!src.ok()) return src.error();
          // Merging into a separate map also keeps the loop over the source undisturbed when
          // source and target are the same map.
          auto out = mapedit::CopyMap(m->Map());
          Merge(src->Map(), out.view(), strategy);
          return mapedit::WriteMap(*target, ctx, t, std::move(out));
        });
      });
}

dyn::FactoryPtr NewTruncateAllFactory() {
  return NewStandardFactory(
      "truncate_all",
      {kMapTarget, Param{"Limit", ParamKind::kInt}, Param{"Utf8Safe", ParamKind::kBool, true},
       Param{"TruncationMarker", ParamKind::kString, true}},
      "TruncateAllFactory args must be of type *TruncateAllArguments[K]",
      [](const dyn::FunctionContext& fctx, const Arguments& args) -> Result<ExprFunc> {
        const int64_t limit = args.Get<int64_t>(1);
        std::string marker = args.GetOptional<std::string>(3).GetOr("");
        // Checked before the cast to size_t below, which would turn a negative limit into a huge
        // one.
        if (limit < 0) {
          return NewError(fmt::format("invalid limit for truncate_all function, {} cannot be negative", limit));
        }
        // Keeps limit minus marker length from wrapping below zero. Equal lengths are allowed and
        // leave just the marker.
        if (limit < static_cast<int64_t>(marker.size())) {
          return NewError(fmt::format(
              "invalid truncation marker for truncate_all function, length of marker {} cannot be greater than "
              "limit {}",
              marker.size(), limit));
        }
        const bool utf8_safe = args.GetOptional<bool>(2).GetOr(true);
        return ExprFunc([target = args.Get<MapTarget>(0), limit = static_cast<size_t>(limit),
                         marker = std::move(marker), utf8_safe,
                         logger = fctx.Set.Logger](const Context& ctx, TCtx t) -> Result<Value> {
          auto m = target->Get(ctx, t);
          if (!m.ok()) return m.error();
          const bool debug = logger.Enabled(log::Level::kDebug);
          std::vector<std::string> truncated;
          auto out = mapedit::CopyMap(m->Map());
          for (auto [k, v] : out.All()) {
            // Sizes are in bytes, and strings nested in maps or lists are not reached. What passes
            // is longer than limit, so s[cut] below is in range.
            if (v.Type() != ValueType::Str || v.Str().size() <= limit) continue;
            const std::string_view s = v.Str();
            // The marker counts towards the limit: limit 5 and marker ".." keep 3 bytes. With
            // limit 2, no marker and the bytes 61 C3 A9 62, the cut at 2 falls on A9 and moves
            // back to 1, leaving only 61.
            size_t cut = limit - marker.size();
            // Back to the start of the character the cut would split (continuation bytes: 10xxxxxx).
            while (utf8_safe && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
            // Built apart because s still views the value that SetStr replaces.
            std::string shortened;
            shortened.reserve(cut + marker.size());
            shortened.append(s.substr(0, cut)).append(marker);
            v.SetStr(shortened);
            if (debug) truncated.emplace_back(k);
          }
          if (!truncated.empty()) {
            logger.Debug(fmt::format("truncated {} values", truncated.size()), log::Strings("keys", truncated));
          }
          return mapedit::WriteMap(*target, ctx, t, std::move(out));
        });
      });
}

dyn::FactoryPtr NewStringifyAllFactory() {
  return NewStandardFactory(
      "stringify_all", {kMapTarget}, "StringifyAllFactory args must be of type *StringifyAllArguments[K]",
      [](const dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        return ExprFunc([target = args.Get<MapTarget>(0)](const Context& ctx, TCtx t) -> Result<Value> {
          auto m = target->Get(ctx, t);
          if (!m.ok()) return m.error();
          auto out = mapedit::CopyMap(m->Map());
          for (auto [k, v] : out.All()) {
            // Strings are already in final form. A nested map or list becomes one string.
            if (v.Type() != ValueType::Str) v.SetStr(v.AsString());
          }
          return mapedit::WriteMap(*target, ctx, t, std::move(out));
        });
      });
}

dyn::FactoryPtr NewFlattenFactory() {
  return NewStandardFactory(
      "flatten",
      {kMapTarget, Param{"Prefix", ParamKind::kString, true}, Param{"Depth", ParamKind::kInt, true},
       Param{"ResolveConflicts", ParamKind::kBool, true}},
      "FlattenFactory args must be of type *FlattenArguments[K]",
      [](const dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        const auto depth = args.GetOptional<int64_t>(2);
        // Zero is refused rather than read as unlimited; leaving the depth out is what removes the
        // limit.
        if (!depth.IsEmpty() && depth.Get() <= 0) {
          return NewError(fmt::format("invalid depth '{}' for flatten function, must be greater than 0", depth.Get()));
        }
        return ExprFunc([target = args.Get<MapTarget>(0), prefix = args.GetOptional<std::string>(1).GetOr(""),
                         depth_limit = depth.GetOr(std::numeric_limits<int64_t>::max()),
                         resolve = args.GetOptional<bool>(3).GetOr(false)](const Context& ctx,
                                                                           TCtx t) -> Result<Value> {
          auto m = target->Get(ctx, t);
          if (!m.ok()) return m.error();
          // Created per run, so entries and suffix counters do not carry over to the next map.
          Flattener f(depth_limit, resolve);
          f.FlattenMap(m->Map(), prefix, 0);
          // Finish copies the values out of the source map before WriteMap replaces it.
          return mapedit::WriteMap(*target, ctx, t, f.Finish());
        });
      });
}

std::vector<dyn::FactoryPtr> MapEditors() {
  return {NewFlattenFactory(), NewMergeMapsFactory(), NewStringifyAllFactory(), NewTruncateAllFactory()};
}

}  // namespace kes::ktl::ktlfuncs
