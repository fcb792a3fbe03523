// Aggregations and views: how the measurements of an instrument become metric streams. A view
// selects instruments (by name with '*' and '?' wildcards, kind, meter and unit) and describes the
// stream they produce (name, description, aggregation, kept attribute keys), or drops them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/internal/telemetrysdk/sdkmetric/data.h"

namespace kes::sdkmetric {

struct Aggregation {
  enum class Kind : uint8_t {
    kDefault,  // the instrument kind's own: sums for counters, last value for gauges, histograms
    kDrop,
    kSum,
    kLastValue,
    kExplicitBucketHistogram,
    kBase2ExponentialBucketHistogram,
  };
  Kind kind = Kind::kDefault;
  // Explicit bucket histograms: the boundaries (strictly ascending) when given, else the defaults.
  std::optional<std::vector<double>> boundaries;
  bool record_min_max = true;
  // Exponential histograms.
  int32_t max_scale = 20;
  int32_t max_size = 160;

  static Aggregation Drop() { return Aggregation{Kind::kDrop}; }
  static Aggregation Sum() { return Aggregation{Kind::kSum}; }
  static Aggregation LastValue() { return Aggregation{Kind::kLastValue}; }
  static Aggregation ExplicitBucketHistogram(std::vector<double> bounds, bool record_min_max = true) {
    Aggregation a{Kind::kExplicitBucketHistogram};
    a.boundaries = std::move(bounds);
    a.record_min_max = record_min_max;
    return a;
  }
  static Aggregation Base2ExponentialBucketHistogram(int32_t max_size = 160, int32_t max_scale = 20,
                                                     bool record_min_max = true) {
    Aggregation a{Kind::kBase2ExponentialBucketHistogram};
    a.max_size = max_size;
    a.max_scale = max_scale;
    a.record_min_max = record_min_max;
    return a;
  }

  // Boundaries not strictly ascending (or not finite), a maximal size below 2 or a maximal scale
  // outside [-10, 20].
  Error Validate() const;
};

// The default bucket boundaries of histograms.
const std::vector<double>& DefaultHistogramBoundaries();

// Which attribute keys a stream keeps: every key when both lists are empty; with included keys only
// those; never an excluded key.
struct AttributeFilter {
  std::set<std::string, std::less<>> included;
  std::set<std::string, std::less<>> excluded;

  bool Empty() const { return included.empty() && excluded.empty(); }
  bool Keep(std::string_view key) const {
    if (excluded.count(key) != 0) return false;
    return included.empty() || included.count(key) != 0;
  }
};

// Criteria a view matches instruments by; unset criteria match everything.
struct Selector {
  // The instrument name; '*' matches any run of characters and '?' any one character.
  std::string instrument_name;
  std::optional<InstrumentKind> instrument_kind;
  std::string meter_name;
  std::string meter_version;
  std::string meter_schema_url;
  std::string unit;
};

// The stream a matching instrument produces; empty fields keep the instrument's own.
struct Stream {
  std::string name;
  std::string description;
  Aggregation aggregation;
  AttributeFilter attribute_filter;
};

struct View {
  Selector selector;
  Stream stream;

  // A view with no criteria; a stream name on a view whose instrument name has wildcards (it would
  // give several instruments the same stream); an invalid aggregation.
  Error Validate() const;
};

// What a view sees of an instrument.
struct InstrumentInfo {
  std::string_view name;
  std::string_view description;
  std::string_view unit;
  InstrumentKind kind;
  const Scope* scope;
};

// Whether the selector matches the instrument.
bool Matches(const Selector& s, const InstrumentInfo& inst);

// Glob matching with '*' and '?'.
bool WildcardMatch(std::string_view pattern, std::string_view text);

}  // namespace kes::sdkmetric
