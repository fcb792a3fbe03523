// The "start_time_metric" strategy: series first seen in a batch start at the time a metric of
// that batch reports as its process's start (process_start_time_seconds by default, or the first
// metric whose name the configured expression matches), else at the collector's own start; a
// reset moves a series' start to just before the resetting point.
#pragma once

#include <chrono>
#include <memory>

#include <re2/re2.h>

#include "collection/processor/metricstarttimeprocessor/internal/datapointstorage/datapointstorage.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/log/logger.h"
#include "core/pdata/pmetric/metrics.h"

namespace kes::metricstarttimeprocessor::starttimemetric {

// The wall time read while the program initialised: the collector's start.
Clock::TimePoint FallbackStartTime();

class Adjuster {
 public:
  // regex: matches the start-time metric's name anywhere in it; null for the default name.
  Adjuster(const component::TelemetrySettings& set, std::shared_ptr<const RE2> regex,
           std::chrono::nanoseconds gc_interval, std::shared_ptr<const Clock> clock = nullptr);

  // Every sum, histogram, exponential histogram and summary; changes md in place, never fails.
  Result<pmetric::Metrics> AdjustMetrics(const Context& ctx, const pmetric::Metrics& md);

  // The first matching metric's first value in seconds; "start_time metric is missing",
  // "start time metric with no data points" or "unsupported data type for start time metric".
  Result<double> GetStartTime(const pmetric::Metrics& md) const;
  bool MatchStartTimeMetric(std::string_view name) const;

 private:
  datapointstorage::Cache reference_value_cache_;
  std::shared_ptr<const RE2> start_time_metric_regex_;
  log::Logger logger_;
};

std::shared_ptr<Adjuster> NewAdjuster(const component::TelemetrySettings& set, std::shared_ptr<const RE2> regex,
                                      std::chrono::nanoseconds gc_interval,
                                      std::shared_ptr<const Clock> clock = nullptr);

// Seconds since the Unix epoch as nanoseconds: whole seconds plus the truncated fraction,
// saturated to the timestamp range (NaN and negative values give 0).
uint64_t TimestampFromFloat64(double seconds);

}  // namespace kes::metricstarttimeprocessor::starttimemetric
