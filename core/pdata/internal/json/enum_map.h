// Name maps of the enumerations, used only when reading JSON (enumerations are written as numbers).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/hash.h"

namespace kes::pdata::json {

// An immutable map from names to 32-bit numbers. Lookup hashes the name into an open-addressing
// table and then compares the length and the bytes; names are matched exactly.
class EnumMap {
 public:
  EnumMap(std::initializer_list<std::pair<std::string_view, int32_t>> entries);

  // Whether name is in the map; its number goes to *value.
  bool Find(std::string_view name, int32_t* value) const {
    const uint32_t mask = static_cast<uint32_t>(slots_.size() - 1);
    for (uint32_t i = Hash(name) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.entry < 0) return false;
      const Entry& e = entries_[static_cast<size_t>(s.entry)];
      if (e.name.size() == name.size() && e.name == name) {
        *value = e.value;
        return true;
      }
    }
  }
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    int32_t value;
  };
  struct Slot {
    int32_t entry = -1;
  };
  static uint32_t Hash(std::string_view s) { return hash::Fnv1a32(s); }

  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
};

// "AGGREGATION_TEMPORALITY_UNSPECIFIED" 0 ... "AGGREGATION_TEMPORALITY_CUMULATIVE" 2.
const EnumMap& AggregationTemporalityMap();
// "SPAN_KIND_UNSPECIFIED" 0 ... "SPAN_KIND_CONSUMER" 5.
const EnumMap& SpanKindMap();
// "STATUS_CODE_UNSET" 0, "STATUS_CODE_OK" 1, "STATUS_CODE_ERROR" 2.
const EnumMap& StatusCodeMap();
// "SEVERITY_NUMBER_UNSPECIFIED" 0 ... "SEVERITY_NUMBER_FATAL4" 24.
const EnumMap& SeverityNumberMap();

}  // namespace kes::pdata::json
