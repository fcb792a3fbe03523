// The data movers of metrics (movers.h): whole resource containers, single metrics with all their
// points, or single data points with their resource, scope and metric rebuilt around them.
//
// A metric copy made for data points carries the source metric's name, description, unit,
// metadata map, kind, temporality and monotonicity, so the routed points keep their meaning. A
// metric of no kind offers no points: the predicate is never called for it and it stays in place.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "collection/connector/routingconnector/internal/movers/movers.h"
#include "collection/internal/pdatautil/metric_points.h"

namespace kes::routingconnector::movers::pmetricutil {

// One data point tagged with its kind (the same type as ktldatapoint::DataPoint; never the empty
// alternative when handed to a predicate).
using DataPoint = std::variant<std::monostate, pmetric::NumberDataPoint, pmetric::HistogramDataPoint,
                               pmetric::ExponentialHistogramDataPoint, pmetric::SummaryDataPoint>;

// Gives dest the description of from: name, description, unit, metadata, and an empty data
// section of from's kind with its temporality (and monotonicity for sums).
void CopyMetricDescription(const pmetric::Metric& from, const pmetric::Metric& dest);

namespace internal {

template <bool kMove, class Pred>
void DataPointsWithContextIf(const pmetric::Metrics& from, const pmetric::Metrics& to, Pred&& pred) {
  movers::internal::WalkScopes<kMove>(from, to, [&](const auto& rm, const auto& sm, const auto& scope_copy) {
    movers::internal::Walk<kMove>(sm.Metrics(), [&](const pmetric::Metric& m) {
      movers::internal::LazyCopy<pmetric::Metric> m_copy;
      auto metric_copy = [&]() -> const pmetric::Metric& {
        return m_copy.Get([&] {
          pmetric::Metric out = scope_copy().Metrics().AppendEmpty();
          CopyMetricDescription(m, out);
          return out;
        });
      };
      // Walks the metric's points; answers whether the list is now empty (false for no kind).
      return collection::pdatautil::VisitDataPoints(m, false, [&](const auto& list) {
        using List = std::decay_t<decltype(list)>;
        movers::internal::Walk<kMove>(list, [&](const auto& dp) {
          if (!pred(rm, sm, m, DataPoint(dp))) return false;
          movers::internal::Transfer<kMove>(dp, collection::pdatautil::DataPointsOf<List>(metric_copy()));
          return true;
        });
        return list.Len() == 0;
      });
    });
    return sm.Metrics().Len() == 0;
  });
}

}  // namespace internal

namespace internal {
template <bool kMove>
struct DataPointsWithContextIfFn {
  template <class Pred>
  void operator()(const pmetric::Metrics& from, const pmetric::Metrics& to, Pred&& pred) const {
    DataPointsWithContextIf<kMove>(from, to, std::forward<Pred>(pred));
  }
};
}  // namespace internal

// (from, to, pred(const pmetric::ResourceMetrics&) -> bool)
inline constexpr movers::internal::ResourcesIfFn<true> MoveResourcesIf{};
inline constexpr movers::internal::ResourcesIfFn<false> CopyResourcesIf{};
// (from, to, pred(const pmetric::ResourceMetrics&, const pmetric::ScopeMetrics&, const pmetric::Metric&) -> bool)
inline constexpr movers::internal::ItemsWithContextIfFn<true> MoveMetricsWithContextIf{};
inline constexpr movers::internal::ItemsWithContextIfFn<false> CopyMetricsWithContextIf{};
// (from, to, pred(const pmetric::ResourceMetrics&, const pmetric::ScopeMetrics&, const pmetric::Metric&,
//                 const DataPoint&) -> bool)
inline constexpr internal::DataPointsWithContextIfFn<true> MoveDataPointsWithContextIf{};
inline constexpr internal::DataPointsWithContextIfFn<false> CopyDataPointsWithContextIf{};

}  // namespace kes::routingconnector::movers::pmetricutil
