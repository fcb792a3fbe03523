// A metric together with its resource and scope, and the two walks the delta-to-cumulative
// processor is built on: one over a batch, metric by metric, removing what the caller refuses (and
// the scope and resource groups left empty), and one over a metric's points, handing each point
// over with the identity of its stream.
#pragma once

#include <cstdint>

#include "collection/internal/exp/metrics/identity/identity.h"
#include "core/pdata/pmetric/metrics.h"

namespace kes::deltatocumulativeprocessor::metrics {

class Metric {
 public:
  Metric(pcommon::Resource res, pcommon::InstrumentationScope scope, pmetric::Metric m)
      : res_(res), scope_(scope), m_(m) {}

  const pmetric::Metric& Data() const { return m_; }
  exp::metrics::identity::Metric Ident() const { return exp::metrics::identity::OfResourceMetric(res_, scope_, m_); }
  // The temporality of a sum or either histogram; unspecified for every other kind.
  pmetric::AggregationTemporality AggregationTemporality() const;
  // Sets it where the kind has one (nothing for gauges, summaries and empty metrics).
  void SetAggregationTemporality(pmetric::AggregationTemporality t) const;
  // The number of points of the metric's kind.
  int64_t Len() const;

  // Calls ok(stream identity, point) for each point in order (number points of gauges and sums,
  // histogram, exponential histogram or summary points; ok is generic over the point type) and
  // removes those it refuses. A metric without data is left alone.
  template <class Ok>
  void Filter(Ok&& ok) const {
    const auto id = Ident();
    auto walk = [&](const auto& points) {
      points.RemoveIf([&](auto dp) { return !ok(exp::metrics::identity::OfStream(id, dp), dp); });
    };
    switch (m_.Type()) {
      case pmetric::MetricTypeGauge: walk(m_.Gauge().DataPoints()); break;
      case pmetric::MetricTypeSum: walk(m_.Sum().DataPoints()); break;
      case pmetric::MetricTypeHistogram: walk(m_.Histogram().DataPoints()); break;
      case pmetric::MetricTypeExponentialHistogram: walk(m_.ExponentialHistogram().DataPoints()); break;
      case pmetric::MetricTypeSummary: walk(m_.Summary().DataPoints()); break;
      default: break;
    }
  }

 private:
  pcommon::Resource res_;
  pcommon::InstrumentationScope scope_;
  pmetric::Metric m_;
};

// Removes the metrics keep(const Metric&) refuses, then scope groups and resource groups left
// empty (also those that were empty already). What stays keeps its order.
template <class Keep>
void Filter(const pmetric::Metrics& md, Keep&& keep) {
  md.ResourceMetrics().RemoveIf([&](pmetric::ResourceMetrics rm) {
    rm.ScopeMetrics().RemoveIf([&](pmetric::ScopeMetrics sm) {
      sm.Metrics().RemoveIf([&](pmetric::Metric m) { return !keep(Metric(rm.Resource(), sm.Scope(), m)); });
      return sm.Metrics().Len() == 0;
    });
    return rm.ScopeMetrics().Len() == 0;
  });
}

}  // namespace kes::deltatocumulativeprocessor::metrics
