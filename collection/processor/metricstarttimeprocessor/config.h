// The metric start-time processor's configuration: the strategy, the least interval between
// sweeps of its series cache and the expression naming the start-time metric.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::metricstarttimeprocessor {

inline constexpr std::string_view kTrueResetPoint = "true_reset_point";
inline constexpr std::string_view kSubtractInitialPoint = "subtract_initial_point";
inline constexpr std::string_view kStartTimeMetric = "start_time_metric";

struct Config {
  std::string Strategy;
  std::chrono::nanoseconds GCInterval{0};
  // RE2 syntax; empty means the metric named "process_start_time_seconds".
  std::string StartTimeMetricRegex;

  template <class V>
  void Visit(V& v) {
    v("strategy", Strategy);
    v("gc_interval", GCInterval);
    v("start_time_metric_regex", StartTimeMetricRegex);
  }

  // The strategy (exact text), then the interval, then the expression and its strategy.
  Error Validate() const;
};

// The compiled expression; fails with the expression library's message.
Result<std::shared_ptr<const RE2>> CompileStartTimeMetricRegex(std::string_view pattern);

}  // namespace kes::metricstarttimeprocessor
