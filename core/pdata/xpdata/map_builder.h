// MapBuilder fills a map fast when the caller already knows that its keys are distinct: entries
// are appended without looking for the key, and the finished list is handed to a Map at once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/pdata/internal/records.h"
#include "core/pdata/internal/state.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/pcommon/value.h"

namespace kes::xpdata {

// Belongs to one thread. Starts empty; after UnsafeIntoMap it is empty again and can be reused.
class MapBuilder {
 public:
  MapBuilder() = default;
  MapBuilder(const MapBuilder&) = delete;
  MapBuilder& operator=(const MapBuilder&) = delete;

  // Makes room for at least n entries (new storage of exactly n when it grows); never shrinks.
  void EnsureCapacity(int64_t n);

  // Appends an entry with the key and an empty value, without looking for the key, and returns
  // the value, which is writable through the builder's own State. It is valid until the next
  // AppendEmpty or EnsureCapacity, and must not be used after UnsafeIntoMap.
  pcommon::Value AppendEmpty(std::string_view key);

  // The map's list becomes the appended entries (its previous entries are dropped), and the
  // builder is left empty without storage. The map must be writable. The caller promises that the
  // appended keys are distinct.
  void UnsafeIntoMap(pcommon::Map m);

 private:
  pdata::internal::State state_;
  std::vector<pdata::internal::KeyValue> pairs_;
};

}  // namespace kes::xpdata
