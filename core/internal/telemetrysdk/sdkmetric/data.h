// What a metric reader collects: per resource, the scopes (meters) in creation order, and per
// scope the metric streams with their data points. Times are nanoseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/telemetryapi/attribute.h"
#include "core/internal/telemetrysdk/sdkresource/resource.h"

namespace kes::sdkmetric {

enum class InstrumentKind : uint8_t {
  kCounter,
  kUpDownCounter,
  kHistogram,
  kGauge,
  kObservableCounter,
  kObservableUpDownCounter,
  kObservableGauge,
};

// "counter", "up_down_counter", "histogram", "gauge", "observable_counter",
// "observable_up_down_counter", "observable_gauge".
std::string_view InstrumentKindName(InstrumentKind k);

enum class Temporality : uint8_t { kCumulative, kDelta };

using Scope = sdkresource::InstrumentationScope;

struct NumberDataPoint {
  telemetry::attribute::Set attributes;
  uint64_t start_time = 0;
  uint64_t time = 0;
  // The value in the metric's number type (Metric::is_int).
  int64_t int_value = 0;
  double double_value = 0;
};

struct HistogramDataPoint {
  telemetry::attribute::Set attributes;
  uint64_t start_time = 0;
  uint64_t time = 0;
  uint64_t count = 0;
  double sum = 0;
  bool has_min_max = false;
  double min = 0;
  double max = 0;
  // Upper bounds, ascending; bucket_counts has one more entry (the bucket above the last bound).
  std::vector<double> bounds;
  std::vector<uint64_t> bucket_counts;
};

struct ExponentialBuckets {
  int32_t offset = 0;
  std::vector<uint64_t> counts;
};

struct ExponentialHistogramDataPoint {
  telemetry::attribute::Set attributes;
  uint64_t start_time = 0;
  uint64_t time = 0;
  uint64_t count = 0;
  double sum = 0;
  bool has_min_max = false;
  double min = 0;
  double max = 0;
  int32_t scale = 0;
  uint64_t zero_count = 0;
  ExponentialBuckets positive;
  ExponentialBuckets negative;
};

enum class DataType : uint8_t { kSum, kGauge, kHistogram, kExponentialHistogram };

struct Metric {
  std::string name;
  std::string description;
  std::string unit;
  DataType type = DataType::kSum;
  Temporality temporality = Temporality::kCumulative;
  // Sums only.
  bool monotonic = false;
  // Number points hold int_value (true) or double_value (false).
  bool is_int = false;
  std::vector<NumberDataPoint> points;
  std::vector<HistogramDataPoint> histogram_points;
  std::vector<ExponentialHistogramDataPoint> exponential_points;
};

struct ScopeMetrics {
  sdkmetric::Scope scope;
  std::vector<Metric> metrics;
};

struct ResourceMetrics {
  sdkresource::Resource resource;
  std::vector<ScopeMetrics> scope_metrics;

  // The first metric of that name in any scope, or null.
  const Metric* Find(std::string_view name) const;
};

}  // namespace kes::sdkmetric
