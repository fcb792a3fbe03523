// In-memory implementations of the metrics and tracing APIs for tests: every measurement is
// aggregated in memory (sums for counters, last values for gauges, buckets for histograms) and
// read back with Collect; ended spans are kept and read back with Ended.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/telemetryapi/metric.h"
#include "core/telemetryapi/trace.h"

namespace kes::telemetry {

template <class T>
struct DataPoint {
  attribute::Set attributes;
  T value{};
};

struct HistogramDataPoint {
  attribute::Set attributes;
  uint64_t count = 0;
  double sum = 0;
  double min = 0;
  double max = 0;
  std::vector<double> bounds;
  std::vector<uint64_t> bucket_counts;
};

enum class MetricKind : uint8_t { kSum, kGauge, kHistogram };

struct MetricData {
  std::string name;
  std::string description;
  std::string unit;
  MetricKind kind = MetricKind::kSum;
  bool monotonic = false;
  bool is_float = false;
  // Points ordered by attribute set; int or float points by is_float.
  std::vector<DataPoint<int64_t>> int_points;
  std::vector<DataPoint<double>> float_points;
  std::vector<HistogramDataPoint> histogram_points;
};

struct ScopeMetrics {
  std::string name;
  ScopeConfig scope;
  std::vector<MetricData> metrics;
};

struct CollectedMetrics {
  std::vector<ScopeMetrics> scopes;
  // The first metric of that name in any scope, or null.
  const MetricData* Find(std::string_view name) const;
  // The metric of that name in the scope of that name, or null.
  const MetricData* Find(std::string_view scope, std::string_view name) const;
};

// The default bucket boundaries of histograms.
const std::vector<double>& DefaultHistogramBoundaries();

class InMemoryMeterProvider final : public MeterProvider {
 public:
  InMemoryMeterProvider();
  ~InMemoryMeterProvider() override;

  // The same meter for the same name, version, schema and scope attributes.
  std::shared_ptr<telemetry::Meter> Meter(std::string_view name, const std::vector<MeterOption>& opts = {}) override;

  // Runs every callback and returns the current values; errors of callbacks are joined.
  CollectedMetrics Collect(const Context& ctx = Context());
  Error LastCollectError() const;
  // Ends every callback registration; instruments record nothing afterwards and Collect returns
  // nothing.
  Error Shutdown();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct SpanEvent {
  std::string name;
  std::vector<attribute::KeyValue> attributes;
};

struct SpanData {
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  trace::SpanContext span_context;
  trace::SpanContext parent;
  std::string scope_name;
  ScopeConfig scope;
  std::vector<attribute::KeyValue> attributes;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_description;
};

// Records every span when it ends.
class InMemoryTracerProvider final : public TracerProvider {
 public:
  InMemoryTracerProvider();
  std::shared_ptr<telemetry::Tracer> Tracer(std::string_view name, const std::vector<TracerOption>& opts = {}) override;
  std::vector<SpanData> Ended() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kes::telemetry
