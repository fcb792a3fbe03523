/*
 * Checks a configuration, stopping at the first problem, and compiles the start-time metric
 * expression for both the check and the factory.
 */
#include "collection/processor/metricstarttimeprocessor/config.h"

#include "core/base/text.h"

namespace kes::metricstarttimeprocessor {

Result<std::shared_ptr<const RE2>> CompileStartTimeMetricRegex(std::string_view pattern) {
  RE2::Options opts;
  // Keeps RE2 from logging a bad pattern itself; the message goes back in the returned error.
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, opts);
  if (!re->ok()) return NewError(re->error());
  return re;
}

Error Config::Validate() const {
  if (Strategy != kTrueResetPoint && Strategy != kSubtractInitialPoint && Strategy != kStartTimeMetric) {
    return NewError(text::Quote(Strategy) + " is not a valid strategy");
  }
  if (GCInterval <= std::chrono::nanoseconds::zero()) return NewError("gc_interval must be positive");
  if (!StartTimeMetricRegex.empty()) {
    // Compiled just to test it, then dropped. A bad pattern is reported ahead of a wrong strategy.
    auto re = CompileStartTimeMetricRegex(StartTimeMetricRegex);
    if (!re.ok()) return re.error();
    if (Strategy != kStartTimeMetric) {
      return NewError("start_time_metric_regex can only be used with the start_time_metric strategy");
    }
  }
  return {};
}

}  // namespace kes::metricstarttimeprocessor
