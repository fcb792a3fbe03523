/*
 * Settles on one start time per batch and applies it to the batch's sum, histogram, exponential
 * histogram and summary points. AdjustMetrics asks GetStartTime for a value in seconds and
 * converts it with TimestampFromFloat64; if that fails it takes the wall time read at program
 * start. Only then does it walk the resources, each with its own series map from
 * reference_value_cache_, which carries what is known of a series from one batch to the next.
 */
#include "collection/processor/metricstarttimeprocessor/internal/starttimemetric/starttimemetric.h"

#include <cmath>
#include <limits>

#include "collection/processor/metricstarttimeprocessor/internal/datapointstorage/adjust.h"
#include "core/log/field.h"
#include "core/pdata/pcommon/timestamp.h"

namespace kes::metricstarttimeprocessor::starttimemetric {

namespace {

namespace dps = datapointstorage;

constexpr std::string_view kDefaultStartTimeMetricName = "process_start_time_seconds";

// Read once while the program initialises, before any component exists.
const Clock::TimePoint fallback_start_time = std::chrono::system_clock::now();

template <class Slice>
void AdjustAll(dps::TimeseriesMap& tsm, pmetric::Metric m, const Slice& points, uint64_t start) {
  // The same start is offered for every point, but it counts only for a series not seen before; a
  // known series keeps its start until a reset.
  for (int64_t i = 0; i < points.Len(); ++i) dps::AdjustStartTime(tsm, m, points.At(i), start, /*skip_no_recorded=*/false);
}

}  // namespace

Clock::TimePoint FallbackStartTime() { return fallback_start_time; }

// Whole seconds and fraction are converted apart, so the large part is multiplied as an integer:
// 12.5 gives 12 * 1'000'000'000 + 500'000'000.
uint64_t TimestampFromFloat64(double seconds) {
  // Written as a negated comparison because comparisons with NaN are false; seconds <= 0 would let
  // NaN through to the integer casts below.
  if (!(seconds > 0)) return 0;  // NaN, zero and negative values
  // The integer division gives 18446744073. Any value below it has at most 18446744072 whole
  // seconds, so adding the fraction at the end cannot wrap; infinity saturates as well.
  constexpr double kMaxSeconds = static_cast<double>(std::numeric_limits<uint64_t>::max() / 1'000'000'000);
  if (seconds >= kMaxSeconds) return std::numeric_limits<uint64_t>::max();
  const double whole = std::trunc(seconds);
  const auto fraction = static_cast<uint64_t>((seconds - whole) * 1e9);
  return static_cast<uint64_t>(whole) * 1'000'000'000 + fraction;
}

Adjuster::Adjuster(const component::TelemetrySettings& set, std::shared_ptr<const RE2> regex,
                   std::chrono::nanoseconds gc_interval, std::shared_ptr<const Clock> clock)
    : reference_value_cache_(gc_interval, std::move(clock)), start_time_metric_regex_(std::move(regex)),
      logger_(set.Logger) {}

std::shared_ptr<Adjuster> NewAdjuster(const component::TelemetrySettings& set, std::shared_ptr<const RE2> regex,
                                      std::chrono::nanoseconds gc_interval, std::shared_ptr<const Clock> clock) {
  return std::make_shared<Adjuster>(set, std::move(regex), gc_interval, std::move(clock));
}

bool Adjuster::MatchStartTimeMetric(std::string_view name) const {
  // A configured expression replaces the default name instead of adding to it.
  if (start_time_metric_regex_) return RE2::PartialMatch(name, *start_time_metric_regex_);
  return name == kDefaultStartTimeMetricName;
}

Result<double> Adjuster::GetStartTime(const pmetric::Metrics& md) const {
  for (auto [i, rm] : md.ResourceMetrics().All()) {
    for (auto [j, sm] : rm.ScopeMetrics().All()) {
      for (auto [k, m] : sm.Metrics().All()) {
        // The first match settles the result even when it is an error: a matching summary ends the
        // search although a later metric might have served.
        if (!MatchStartTimeMetric(m.Name())) continue;
        pmetric::NumberDataPointSlice points;
        switch (m.Type()) {
          case pmetric::MetricTypeGauge: points = m.Gauge().DataPoints(); break;
          case pmetric::MetricTypeSum: points = m.Sum().DataPoints(); break;
          default: return NewError("unsupported data type for start time metric");
        }
        if (points.Len() == 0) return NewError("start time metric with no data points");
        return points.At(0).DoubleValue();
      }
    }
  }
  return NewError("start_time metric is missing");
}

Result<pmetric::Metrics> Adjuster::AdjustMetrics(const Context&, const pmetric::Metrics& md) {
  uint64_t start;
  if (auto seconds = GetStartTime(md); seconds.ok()) {
    start = TimestampFromFloat64(*seconds);
  } else {
    // A missing or unusable start metric does not fail the batch; this debug entry is its only
    // trace.
    logger_.Debug("Couldn't get start time for metrics. Using fallback start time.", log::Err(seconds.error()),
                  log::String("fallback_start_time", pcommon::NewTimestampFromTime(fallback_start_time).String()));
    // The fraction of a second is dropped, so the start can lie up to one second before the time
    // logged above.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(fallback_start_time.time_since_epoch());
    start = TimestampFromFloat64(static_cast<double>(whole.count()));
  }
  dps::ForEachResource(reference_value_cache_, md, [&](dps::TimeseriesMap& tsm, pmetric::ResourceMetrics rm) {
    for (auto [i, sm] : rm.ScopeMetrics().All()) {
      for (auto [j, m] : sm.Metrics().All()) {
        switch (m.Type()) {
          case pmetric::MetricTypeSum: AdjustAll(tsm, m, m.Sum().DataPoints(), start); break;
          case pmetric::MetricTypeHistogram: AdjustAll(tsm, m, m.Histogram().DataPoints(), start); break;
          case pmetric::MetricTypeExponentialHistogram:
            AdjustAll(tsm, m, m.ExponentialHistogram().DataPoints(), start);
            break;
          case pmetric::MetricTypeSummary: AdjustAll(tsm, m, m.Summary().DataPoints(), start); break;
          case pmetric::MetricTypeEmpty: logger_.Warn("Unknown metric type", log::String("type", "Empty")); break;
          // Gauges end here and get no start time.
          default: break;
        }
      }
    }
  });
  return md;
}

}  // namespace kes::metricstarttimeprocessor::starttimemetric
