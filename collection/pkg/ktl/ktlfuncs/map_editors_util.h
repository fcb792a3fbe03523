// Helpers of the editors that rewrite an attribute map held at a path (map_key_editors.cc,
// map_editors.cc). Every editor builds the complete new map and writes it with one setter call,
// so a run that fails leaves the telemetry as it was.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "collection/pkg/ktl/functions.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/xpdata/map_builder.h"

namespace kes::ktl::ktlfuncs::mapedit {

using MapTarget = std::shared_ptr<const dyn::PMapGetSetter>;

// A set of texts that is searched by string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using KeySet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// A new map of the entries of src for which keep(key, value) holds, deep-copied, in src's order.
template <class Keep>
pcommon::OwnedMap CopyEntriesIf(pcommon::Map src, Keep&& keep) {
  xpdata::MapBuilder b;
  b.EnsureCapacity(src.Len());
  for (auto [k, v] : src.All()) {
    if (keep(k, v)) v.CopyTo(b.AppendEmpty(k));
  }
  auto out = pcommon::NewMap();
  b.UnsafeIntoMap(out.view());  // src's keys are distinct
  return out;
}

// A deep copy of src.
inline pcommon::OwnedMap CopyMap(pcommon::Map src) {
  auto out = pcommon::NewMap();
  src.CopyTo(out.view());
  return out;
}

// Entries under distinct keys, in the order their keys were first put; a key put again keeps its
// place and takes the later value. The values are views that must stay valid until Finish, which
// deep-copies them into a new map.
class DistinctEntries {
 public:
  void Reserve(size_t n) {
    entries_.reserve(n);
    index_.reserve(n);
  }
  bool Contains(std::string_view key) const { return index_.find(key) != index_.end(); }
  void Put(std::string key, pcommon::Value v) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      entries_[it->second].second = v;
      return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), v);
  }
  pcommon::OwnedMap Finish() const {
    xpdata::MapBuilder b;
    b.EnsureCapacity(static_cast<int64_t>(entries_.size()));
    for (const auto& [k, v] : entries_) v.CopyTo(b.AppendEmpty(k));
    auto out = pcommon::NewMap();
    b.UnsafeIntoMap(out.view());  // the keys are distinct
    return out;
  }

 private:
  std::vector<std::pair<std::string, pcommon::Value>> entries_;
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> index_;
};

// Writes the new map through the target's setter; an editor's result.
inline Result<dyn::Value> WriteMap(const dyn::PMapGetSetter& target, const Context& ctx, dyn::TCtx t,
                                   pcommon::OwnedMap m) {
  if (Error err = target.Set(ctx, t, dyn::Value::OwnedPMap(std::move(m)))) return err;
  return dyn::Value();
}

}  // namespace kes::ktl::ktlfuncs::mapedit
