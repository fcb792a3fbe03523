/*
 * Builds the name-to-number tables that Find searches, and holds four ready ones for enumerations
 * read from JSON. The constructor fills an entry list in input order and an open-addressing slot
 * table that points into it by index. Each accessor builds its map on the first call, a step the
 * language makes thread-safe, and returns the same object from then on.
 */
#include "core/pdata/internal/json/enum_map.h"

namespace kes::pdata::json {

EnumMap::EnumMap(std::initializer_list<std::pair<std::string_view, int32_t>> entries) {
  // The size stays a power of two so that cap - 1 works as a mask; 25 names need 50 slots and get
  // 64.
  size_t cap = 8;
  while (cap < entries.size() * 2) cap *= 2;  // at most half full
  // The slots must exist before the loop, since Find takes its mask from their count and stops at
  // an empty one.
  slots_.resize(cap);
  entries_.reserve(entries.size());
  const uint32_t mask = static_cast<uint32_t>(cap - 1);
  for (const auto& [name, value] : entries) {
    int32_t dummy;
    if (Find(name, &dummy)) continue;  // the first of equal names wins
    // Find follows the same probe order, so the name goes into the first free slot on its path.
    uint32_t i = Hash(name) & mask;
    while (slots_[i].entry >= 0) i = (i + 1) & mask;
    slots_[i].entry = static_cast<int32_t>(entries_.size());
    entries_.push_back(Entry{std::string(name), value});
  }
}

const EnumMap& AggregationTemporalityMap() {
  static const EnumMap m{
      {"AGGREGATION_TEMPORALITY_UNSPECIFIED", 0},
      {"AGGREGATION_TEMPORALITY_DELTA", 1},
      {"AGGREGATION_TEMPORALITY_CUMULATIVE", 2},
  };
  return m;
}

const EnumMap& SpanKindMap() {
  static const EnumMap m{
      {"SPAN_KIND_UNSPECIFIED", 0}, {"SPAN_KIND_INTERNAL", 1}, {"SPAN_KIND_SERVER", 2},
      {"SPAN_KIND_CLIENT", 3},      {"SPAN_KIND_PRODUCER", 4}, {"SPAN_KIND_CONSUMER", 5},
  };
  return m;
}

const EnumMap& StatusCodeMap() {
  static const EnumMap m{
      {"STATUS_CODE_UNSET", 0},
      {"STATUS_CODE_OK", 1},
      {"STATUS_CODE_ERROR", 2},
  };
  return m;
}

const EnumMap& SeverityNumberMap() {
  static const EnumMap m{
      {"SEVERITY_NUMBER_UNSPECIFIED", 0}, {"SEVERITY_NUMBER_TRACE", 1},   {"SEVERITY_NUMBER_TRACE2", 2},
      {"SEVERITY_NUMBER_TRACE3", 3},      {"SEVERITY_NUMBER_TRACE4", 4},  {"SEVERITY_NUMBER_DEBUG", 5},
      {"SEVERITY_NUMBER_DEBUG2", 6},      {"SEVERITY_NUMBER_DEBUG3", 7},  {"SEVERITY_NUMBER_DEBUG4", 8},
      {"SEVERITY_NUMBER_INFO", 9},        {"SEVERITY_NUMBER_INFO2", 10},  {"SEVERITY_NUMBER_INFO3", 11},
      {"SEVERITY_NUMBER_INFO4", 12},      {"SEVERITY_NUMBER_WARN", 13},   {"SEVERITY_NUMBER_WARN2", 14},
      {"SEVERITY_NUMBER_WARN3", 15},      {"SEVERITY_NUMBER_WARN4", 16},  {"SEVERITY_NUMBER_ERROR", 17},
      {"SEVERITY_NUMBER_ERROR2", 18},     {"SEVERITY_NUMBER_ERROR3", 19}, {"SEVERITY_NUMBER_ERROR4", 20},
      {"SEVERITY_NUMBER_FATAL", 21},      {"SEVERITY_NUMBER_FATAL2", 22}, {"SEVERITY_NUMBER_FATAL3", 23},
      {"SEVERITY_NUMBER_FATAL4", 24},
  };
  return m;
}

}  // namespace kes::pdata::json
