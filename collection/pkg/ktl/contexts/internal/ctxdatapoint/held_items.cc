/*
 * Keeps a held data point or exemplar readable after the list it points into has changed. The
 * order is Hold, then Snapshot before a change that could drop the item, then Revalidate after it.
 * Snapshot puts a copy in pending_; Revalidate looks for the held record by address in the owner's
 * current list. If the record is still there the copy is dropped, otherwise the copy moves to
 * detached_ and the held wrapper is pointed at it. The search compares addresses alone and does
 * not read the held record, which may be gone by then.
 */
#include "collection/pkg/ktl/contexts/internal/ctxdatapoint/data_point.h"

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace kes::ctxdatapoint {

namespace {

// The record type behind a point wrapper, and the standalone point that owns one
// (pmetric::OwnedNumberDataPoint, ...).
template <class P>
using RecordOf = std::remove_pointer_t<decltype(P().orig())>;
template <class P>
using OwnedOf = pdata::internal::Owned<P, RecordOf<P>>;

// The owner's point list of the point's kind (a number point: a gauge's or a sum's); null when
// the owner holds another kind.
template <class P>
const std::vector<std::unique_ptr<RecordOf<P>>>* ListOf(pmetric::Metric owner) {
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
  // Reached when the metric's type does not fit the point's kind, such as a histogram point whose
  // metric is now a sum; Revalidate then takes the point as dropped.
  return nullptr;
}

}  // namespace

// Releases both copies, so p must not be a view into detached_.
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
          OwnedOf<std::decay_t<decltype(p)>> copy;
          p.CopyTo(copy.view());
          return copy;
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
  // The copy has to reach detached_ before point_ takes its view, because pending_ is cleared
  // below. Without an earlier Snapshot the copy is the monostate and the held point becomes empty.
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
  // A point kind without Exemplars(), the monostate included, gives null and counts as not kept.
  const auto* list = std::visit(
      [](const auto& p) -> const std::vector<pdata::internal::Exemplar>* {
        if constexpr (requires { p.Exemplars(); }) {
          return p.Exemplars().orig();
        } else {
          return nullptr;
        }
      },
      owner);
  // Exemplars lie by value in one vector, so a range check replaces a search: with 3 elements,
  // addresses from data() up to but not including data() + 3 are kept. std::less orders unrelated
  // pointers too, which the built-in < does not promise.
  const std::less<const void*> before;
  const bool kept = list != nullptr && !list->empty() && !before(exemplar_.orig(), list->data()) &&
                    before(exemplar_.orig(), list->data() + list->size());
  if (!kept) {
    detached_ = std::move(pending_);
    // Snapshot appended exactly one exemplar, hence index 0.
    exemplar_ = detached_->At(0);
  }
  pending_.reset();
}

}  // namespace kes::ctxdatapoint
