/*
 * Answers the questions whose answer depends on a metric's kind by switching on its type and going
 * to the one data variant that the type names.
 */
#include "collection/processor/deltatocumulativeprocessor/internal/metrics/metrics.h"

namespace kes::deltatocumulativeprocessor::metrics {

pmetric::AggregationTemporality Metric::AggregationTemporality() const {
  switch (m_.Type()) {
    case pmetric::MetricTypeSum: return m_.Sum().AggregationTemporality();
    case pmetric::MetricTypeHistogram: return m_.Histogram().AggregationTemporality();
    case pmetric::MetricTypeExponentialHistogram: return m_.ExponentialHistogram().AggregationTemporality();
    default: return pmetric::AggregationTemporalityUnspecified;
  }
}

// Can be const because the wrapper's members stay as they are; the change goes through the object
// that Sum() or its histogram counterparts return.
void Metric::SetAggregationTemporality(pmetric::AggregationTemporality t) const {
  switch (m_.Type()) {
    case pmetric::MetricTypeSum: m_.Sum().SetAggregationTemporality(t); break;
    case pmetric::MetricTypeHistogram: m_.Histogram().SetAggregationTemporality(t); break;
    case pmetric::MetricTypeExponentialHistogram: m_.ExponentialHistogram().SetAggregationTemporality(t); break;
    default: break;
  }
}

// Covers gauges and summaries too, unlike the temporality switches, since they hold points as
// well; a metric without data counts as 0.
int64_t Metric::Len() const {
  switch (m_.Type()) {
    case pmetric::MetricTypeGauge: return m_.Gauge().DataPoints().Len();
    case pmetric::MetricTypeSum: return m_.Sum().DataPoints().Len();
    case pmetric::MetricTypeHistogram: return m_.Histogram().DataPoints().Len();
    case pmetric::MetricTypeExponentialHistogram: return m_.ExponentialHistogram().DataPoints().Len();
    case pmetric::MetricTypeSummary: return m_.Summary().DataPoints().Len();
    default: return 0;
  }
}

}  // namespace kes::deltatocumulativeprocessor::metrics
