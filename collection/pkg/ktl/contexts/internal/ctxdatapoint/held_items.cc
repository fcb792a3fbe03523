#include <functional>
#include <type_traits>
#include <utility>

#include "collection/pkg/ktl/contexts/internal/ctxdatapoint/data_point.h"

namespace kes::ctxdatapoint {

namespace {

// The owner's point list of the point's kind (a number point: a gauge's or a sum's); null when
// the owner holds another kind.
template <class P>
auto ListOf(pmetric::Metric owner) -> const std::vector<std::unique_ptr<std::remove_pointer_t<decltype(P().orig())>>>* {
  const auto type = owner.Type();
  if constexpr (std::is_same_v<P, pmetric::NumberDataPoint>) {
    if (type == pmetric::MetricTypeGauge) return owner.Gauge().DataPoints().orig();
    if (type == pmetric::MetricTypeSum) return owner.Sum().DataPoints().orig();
  } else if constexpr (std::is_same_v<P, pmetric::HistogramDataPoint>) {
    if (type == pmetric::MetricTypeHistogram) return owner.Histogram().DataPoints().orig();
  } else if constexpr (std::is_same_v<P, pmetric::ExponentialHistogramDataPoint>) {
    if (type == pmetric::MetricTypeExponentialHistogram) return owner.ExponentialHistogram().DataPoints().orig();
  } else {
    if (type == pmetric::MetricTypeSummary) return owner.Summary().DataPoints().orig();
  }
  return nullptr;
}

// A standalone copy of p.
template <class P>
auto Copy(const P& p) {
  if constexpr (std::is_same_v<P, pmetric::NumberDataPoint>) {
    auto c = pmetric::NewNumberDataPoint();
    p.CopyTo(c.view());
    return c;
  } else if constexpr (std::is_same_v<P, pmetric::HistogramDataPoint>) {
    auto c = pmetric::NewHistogramDataPoint();
    p.CopyTo(c.view());
    return c;
  } else if constexpr (std::is_same_v<P, pmetric::ExponentialHistogramDataPoint>) {
    auto c = pmetric::NewExponentialHistogramDataPoint();
    p.CopyTo(c.view());
    return c;
  } else {
    auto c = pmetric::NewSummaryDataPoint();
    p.CopyTo(c.view());
    return c;
  }
}

}  // namespace

void HeldPoint::Hold(DataPoint p) {
  point_ = p;
  detached_ = Detached();
  pending_ = Detached();
}

void HeldPoint::Snapshot() {
  pending_ = std::visit(
      [](const auto& p) -> Detached {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) {
          return Detached();
        } else {
          return Copy(p);
        }
      },
      point_);
}

void HeldPoint::Revalidate(pmetric::Metric owner) {
  const bool kept = std::visit(
      [&](const auto& p) -> bool {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate>) {
          return true;
        } else {
          const auto* list = ListOf<P>(owner);
          if (list == nullptr) return false;
          for (const auto& r : *list) {
            if (r.get() == p.orig()) return true;
          }
          return false;
        }
      },
      point_);
  if (!kept) {
    detached_ = std::move(pending_);
    point_ = std::visit(
        [](const auto& d) -> DataPoint {
          if constexpr (std::is_same_v<std::decay_t<decltype(d)>, std::monostate>) {
            return DataPoint();
          } else {
            return d.view();
          }
        },
        detached_);
  }
  pending_ = Detached();
}

void HeldExemplar::Hold(pmetric::Exemplar e) {
  exemplar_ = e;
  detached_.reset();
  pending_.reset();
}

void HeldExemplar::Snapshot() {
  if (exemplar_.orig() == nullptr) return;
  pending_ = pmetric::NewExemplarSlice();
  exemplar_.CopyTo(pending_->AppendEmpty());
}

void HeldExemplar::Revalidate(const DataPoint& owner) {
  if (!pending_) return;
  const auto* list = std::visit(
      [](const auto& p) -> const std::vector<pdata::internal::Exemplar>* {
        if constexpr (requires { p.Exemplars(); }) {
          return p.Exemplars().orig();
        } else {
          return nullptr;
        }
      },
      owner);
  const std::less<const void*> before;
  const bool kept = list != nullptr && !list->empty() && !before(exemplar_.orig(), list->data()) &&
                    before(exemplar_.orig(), list->data() + list->size());
  if (!kept) {
    detached_ = std::move(pending_);
    exemplar_ = detached_->At(0);
  }
  pending_.reset();
}

}  // namespace kes::ctxdatapoint
