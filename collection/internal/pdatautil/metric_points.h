// The data point list of a metric, whatever its kind, for code written once over the point types.
#pragma once

#include <type_traits>
#include <utility>

#include "core/pdata/pmetric/metrics.h"

namespace kes::collection::pdatautil {

// fn(list) with the metric's points (NumberDataPointSlice of a gauge or a sum,
// HistogramDataPointSlice, ExponentialHistogramDataPointSlice or SummaryDataPointSlice) and its
// result; `none` for a metric of no kind.
template <class R, class Fn>
R VisitDataPoints(const pmetric::Metric& m, R none, Fn&& fn) {
  switch (m.Type()) {
    case pmetric::MetricTypeGauge:
      return fn(m.Gauge().DataPoints());
    case pmetric::MetricTypeSum:
      return fn(m.Sum().DataPoints());
    case pmetric::MetricTypeHistogram:
      return fn(m.Histogram().DataPoints());
    case pmetric::MetricTypeExponentialHistogram:
      return fn(m.ExponentialHistogram().DataPoints());
    case pmetric::MetricTypeSummary:
      return fn(m.Summary().DataPoints());
    default:
      return none;
  }
}

// The point list of type List of a metric of the matching kind.
template <class List>
List DataPointsOf(const pmetric::Metric& m) {
  if constexpr (std::is_same_v<List, pmetric::NumberDataPointSlice>) {
    return m.Type() == pmetric::MetricTypeGauge ? m.Gauge().DataPoints() : m.Sum().DataPoints();
  } else if constexpr (std::is_same_v<List, pmetric::HistogramDataPointSlice>) {
    return m.Histogram().DataPoints();
  } else if constexpr (std::is_same_v<List, pmetric::ExponentialHistogramDataPointSlice>) {
    return m.ExponentialHistogram().DataPoints();
  } else {
    static_assert(std::is_same_v<List, pmetric::SummaryDataPointSlice>);
    return m.Summary().DataPoints();
  }
}

}  // namespace kes::collection::pdatautil
