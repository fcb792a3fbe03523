// Metric kinds, aggregation temporalities, value kinds of points and exemplars, and the
// data-point flags word.
#pragma once

#include <cstdint>
#include <string_view>

namespace kes::pmetric {

// The kind of data a metric holds.
enum MetricType : int32_t {
  MetricTypeEmpty = 0,
  MetricTypeGauge = 1,
  MetricTypeSum = 2,
  MetricTypeHistogram = 3,
  MetricTypeExponentialHistogram = 4,
  MetricTypeSummary = 5,
};

// "Empty", "Gauge", "Sum", "Histogram", "ExponentialHistogram", "Summary"; the empty text for
// other values.
std::string_view String(MetricType t);

// How the values of a sum or histogram accumulate over time. Any other value can be stored and
// read back.
enum AggregationTemporality : int32_t {
  AggregationTemporalityUnspecified = 0,
  AggregationTemporalityDelta = 1,
  AggregationTemporalityCumulative = 2,
};

// "Unspecified", "Delta", "Cumulative"; the empty text for other values.
std::string_view String(AggregationTemporality t);

// Which value a number data point holds.
enum NumberDataPointValueType : int32_t {
  NumberDataPointValueTypeEmpty = 0,
  NumberDataPointValueTypeInt = 1,
  NumberDataPointValueTypeDouble = 2,
};

// "Empty", "Int", "Double"; the empty text for other values.
std::string_view String(NumberDataPointValueType t);

// Which value an exemplar holds.
enum ExemplarValueType : int32_t {
  ExemplarValueTypeEmpty = 0,
  ExemplarValueTypeInt = 1,
  ExemplarValueTypeDouble = 2,
};

// "Empty", "Int", "Double"; the empty text for other values.
std::string_view String(ExemplarValueType t);

// The flags word of a data point; bit 0 marks a point without a recorded value. Every other bit
// is kept as it is.
class DataPointFlags {
 public:
  constexpr DataPointFlags() = default;
  constexpr explicit DataPointFlags(uint32_t v) : v_(v) {}
  constexpr explicit operator uint32_t() const { return v_; }

  constexpr bool NoRecordedValue() const { return (v_ & 1) != 0; }
  // A copy with bit 0 set (b true) or cleared (b false); the point itself is not changed.
  constexpr DataPointFlags WithNoRecordedValue(bool b) const {
    return DataPointFlags(b ? (v_ | 1) : (v_ & ~uint32_t{1}));
  }

  friend constexpr bool operator==(DataPointFlags a, DataPointFlags b) { return a.v_ == b.v_; }

 private:
  uint32_t v_ = 0;
};

inline constexpr DataPointFlags DefaultDataPointFlags{};

}  // namespace kes::pmetric
