#include "collection/connector/routingconnector/internal/movers/pmetricutil.h"

namespace kes::routingconnector::movers::pmetricutil {

void CopyMetricDescription(const pmetric::Metric& from, const pmetric::Metric& dest) {
  dest.SetName(from.Name());
  dest.SetDescription(from.Description());
  dest.SetUnit(from.Unit());
  from.Metadata().CopyTo(dest.Metadata());
  switch (from.Type()) {
    case pmetric::MetricTypeGauge:
      dest.SetEmptyGauge();
      break;
    case pmetric::MetricTypeSum: {
      auto sum = dest.SetEmptySum();
      sum.SetAggregationTemporality(from.Sum().AggregationTemporality());
      sum.SetIsMonotonic(from.Sum().IsMonotonic());
      break;
    }
    case pmetric::MetricTypeHistogram:
      dest.SetEmptyHistogram().SetAggregationTemporality(from.Histogram().AggregationTemporality());
      break;
    case pmetric::MetricTypeExponentialHistogram:
      dest.SetEmptyExponentialHistogram().SetAggregationTemporality(
          from.ExponentialHistogram().AggregationTemporality());
      break;
    case pmetric::MetricTypeSummary:
      dest.SetEmptySummary();
      break;
    default:
      break;
  }
}

}  // namespace kes::routingconnector::movers::pmetricutil
