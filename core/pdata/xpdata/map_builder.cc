/*
 * Keeps appended entries in a vector and moves that vector whole into a Map, after asserting that
 * the Map is writable.
 */
#include "core/pdata/xpdata/map_builder.h"

#include <utility>

namespace kes::xpdata {

void MapBuilder::EnsureCapacity(int64_t n) {
  if (n <= static_cast<int64_t>(pairs_.capacity())) return;
  pairs_.reserve(static_cast<size_t>(n));
}

pcommon::Value MapBuilder::AppendEmpty(std::string_view key) {
  pairs_.emplace_back();
  pairs_.back().Key.assign(key.data(), key.size());
  return pcommon::Value(&pairs_.back().Value, &state_);
}

void MapBuilder::UnsafeIntoMap(pcommon::Map m) {
  m.state()->AssertMutable();
  *m.orig() = std::move(pairs_);
  // A moved-from vector has unspecified content; the swap makes it surely empty.
  std::vector<pdata::internal::KeyValue>().swap(pairs_);
}

}  // namespace kes::xpdata
