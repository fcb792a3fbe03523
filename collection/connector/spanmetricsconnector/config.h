// The configuration of the span metrics connector (type "span_metrics").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collection/connector/spanmetricsconnector/internal/metrics/unit.h"
#include "core/base/error.h"
#include "core/config/configoptional/optional.h"
#include "core/pdata/pmetric/enums.h"

namespace kes::spanmetricsconnector {

inline constexpr std::string_view kDeltaTemporality = "AGGREGATION_TEMPORALITY_DELTA";
inline constexpr std::string_view kCumulativeTemporality = "AGGREGATION_TEMPORALITY_CUMULATIVE";
inline constexpr std::string_view kDefaultNamespace = "traces.span.metrics";

// One dimension: an attribute selected by its exact name (with an optional default) or every
// attribute whose key matches a glob ("." separates: "*" stays within a part, "**" crosses).
struct Dimension {
  std::string Name;
  std::optional<std::string> Default;
  std::string Glob;

  template <class V>
  void Visit(V& v) {
    v("name", Name);
    v("default", Default);
    v("glob", Glob);
  }
};

struct ExponentialHistogramConfig {
  // 0 means 160.
  int32_t MaxSize = 0;

  template <class V>
  void Visit(V& v) {
    v("max_size", MaxSize);
  }
};

struct ExplicitHistogramConfig {
  std::vector<std::chrono::nanoseconds> Buckets;

  template <class V>
  void Visit(V& v) {
    v("buckets", Buckets);
  }
};

struct HistogramConfig {
  bool Disable = false;
  metrics::Unit Unit;
  configoptional::Optional<ExponentialHistogramConfig> Exponential;
  configoptional::Optional<ExplicitHistogramConfig> Explicit;
  std::vector<Dimension> Dimensions;

  template <class V>
  void Visit(V& v) {
    v("disable", Disable);
    v("unit", Unit);
    v("exponential", Exponential);
    v("explicit", Explicit);
    v("dimensions", Dimensions);
  }
};

struct ExemplarsConfig {
  bool Enabled = false;
  int64_t MaxPerDataPoint = 5;

  template <class V>
  void Visit(V& v) {
    v("enabled", Enabled);
    v("max_per_data_point", MaxPerDataPoint);
  }
};

struct EventsConfig {
  bool Enabled = false;
  std::vector<Dimension> Dimensions;

  template <class V>
  void Visit(V& v) {
    v("enabled", Enabled);
    v("dimensions", Dimensions);
  }
};

struct Config {
  std::vector<Dimension> Dimensions;
  std::vector<Dimension> CallsDimensions;
  std::vector<std::string> ExcludeDimensions;
  // Deprecated: only warned about when not 0.
  int64_t DimensionsCacheSize = 0;
  int64_t ResourceMetricsCacheSize = 1000;
  std::vector<std::string> ResourceMetricsKeyAttributes;
  std::string AggregationTemporality = std::string(kCumulativeTemporality);
  HistogramConfig Histogram;
  std::chrono::nanoseconds MetricsFlushInterval = std::chrono::seconds(60);
  std::chrono::nanoseconds MetricsExpiration{0};
  std::chrono::nanoseconds SeriesExpiration{0};
  std::optional<int64_t> TimestampCacheSize;
  std::string Namespace = std::string(kDefaultNamespace);
  ExemplarsConfig Exemplars;
  EventsConfig Events;
  std::vector<std::string> IncludeInstrumentationScope;
  int64_t AggregationCardinalityLimit = 0;
  bool AddResourceAttributes = false;
  bool EnableMetricsSamplingMethod = false;

  template <class V>
  void Visit(V& v) {
    v("dimensions", Dimensions);
    v("calls_dimensions", CallsDimensions);
    v("exclude_dimensions", ExcludeDimensions);
    v("dimensions_cache_size", DimensionsCacheSize);
    v("resource_metrics_cache_size", ResourceMetricsCacheSize);
    v("resource_metrics_key_attributes", ResourceMetricsKeyAttributes);
    v("aggregation_temporality", AggregationTemporality);
    v("histogram", Histogram);
    v("metrics_flush_interval", MetricsFlushInterval);
    v("metrics_expiration", MetricsExpiration);
    v("series_expiration", SeriesExpiration);
    v("metric_timestamp_cache_size", TimestampCacheSize);
    v("namespace", Namespace);
    v("exemplars", Exemplars);
    v("events", Events);
    v("include_instrumentation_scope", IncludeInstrumentationScope);
    v("aggregation_cardinality_limit", AggregationCardinalityLimit);
    v("add_resource_attributes", AddResourceAttributes);
    v("enable_metrics_sampling_method", EnableMetricsSamplingMethod);
  }

  // The first failing check, in the order: the dimension lists, events, histogram kind, flush
  // interval, expirations, delta cache size, cardinality limit, exemplar cap.
  Error Validate() const;

  // Delta exactly for "AGGREGATION_TEMPORALITY_DELTA", cumulative for every other text.
  pmetric::AggregationTemporality GetAggregationTemporality() const;
  // metric_timestamp_cache_size, 1000 when unset.
  int64_t GetDeltaTimestampCacheSize() const;
};

// The checks of one dimension list: entries set exactly one of name and glob, globs compile and
// take no default, names are unique and not reserved, and no name matches a glob.
Error ValidateDimensions(const std::vector<Dimension>& dimensions);

}  // namespace kes::spanmetricsconnector
