/*
 * Sets start times from the points' own timestamps, without needing a start metric. AdjustMetrics
 * walks each resource with its series map from start_time_cache_ and sends sums, summaries and the
 * cumulative histograms of both kinds to AdjustAll. That passes each point to the shared
 * AdjustStartTime, which keeps the state of the series in the map, so the same adjuster has to see
 * the successive batches of a series.
 */
#include "collection/processor/metricstarttimeprocessor/internal/truereset/truereset.h"

#include "collection/processor/metricstarttimeprocessor/internal/datapointstorage/adjust.h"
#include "core/log/field.h"

namespace kes::metricstarttimeprocessor::truereset {

namespace {

namespace dps = datapointstorage;

template <class Slice>
void AdjustAll(dps::TimeseriesMap& tsm, pmetric::Metric m, const Slice& points) {
  for (int64_t i = 0; i < points.Len(); ++i) {
    auto dp = points.At(i);
    // The point's own time is offered as the start, which matters for a series seen for the first
    // time; a point at 20 s would open its series at 20 s. Points without a recorded value are to
    // be skipped.
    dps::AdjustStartTime(tsm, m, dp, dp.Timestamp().AsUint64(), /*skip_no_recorded=*/true);
  }
}

}  // namespace

Adjuster::Adjuster(const component::TelemetrySettings& set, std::chrono::nanoseconds gc_interval,
                   std::shared_ptr<const Clock> clock)
    : start_time_cache_(gc_interval, std::move(clock)), logger_(set.Logger) {}

std::shared_ptr<Adjuster> NewAdjuster(const component::TelemetrySettings& set, std::chrono::nanoseconds gc_interval,
                                      std::shared_ptr<const Clock> clock) {
  return std::make_shared<Adjuster>(set, gc_interval, std::move(clock));
}

Result<pmetric::Metrics> Adjuster::AdjustMetrics(const Context&, const pmetric::Metrics& md) {
  dps::ForEachResource(start_time_cache_, md, [&](dps::TimeseriesMap& tsm, pmetric::ResourceMetrics rm) {
    for (auto [i, sm] : rm.ScopeMetrics().All()) {
      for (auto [j, m] : sm.Metrics().All()) {
        switch (m.Type()) {
          case pmetric::MetricTypeSum: AdjustAll(tsm, m, m.Sum().DataPoints()); break;
          case pmetric::MetricTypeHistogram:
            // Histograms of another temporality keep whatever start time they came with.
            if (m.Histogram().AggregationTemporality() == pmetric::AggregationTemporalityCumulative) {
              AdjustAll(tsm, m, m.Histogram().DataPoints());
            }
            break;
          case pmetric::MetricTypeExponentialHistogram:
            if (m.ExponentialHistogram().AggregationTemporality() == pmetric::AggregationTemporalityCumulative) {
              AdjustAll(tsm, m, m.ExponentialHistogram().DataPoints());
            }
            break;
          case pmetric::MetricTypeSummary: AdjustAll(tsm, m, m.Summary().DataPoints()); break;
          case pmetric::MetricTypeEmpty:
            // A metric without a type holds no points, so it is logged and the rest of the batch
            // goes on.
            logger_.Info("Adjust - skipping unexpected point", log::String("type", "Empty"));
            break;
          // Gauges end here unchanged.
          default: break;
        }
      }
    }
  });
  return md;
}

}  // namespace kes::metricstarttimeprocessor::truereset
