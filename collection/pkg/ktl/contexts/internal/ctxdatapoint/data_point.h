// The data point a data point or exemplar context holds, and the data-model types of the data
// point paths as values of the language.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "collection/pkg/ktl/contexts/internal/ctxutil/ctxutil.h"
#include "collection/pkg/ktl/debug_encoding.h"
#include "core/log/field.h"
#include "core/pdata/pmetric/generated_wrappers.h"

namespace kes::ctxdatapoint {

// One point of any of the four kinds, or none.
using DataPoint = std::variant<std::monostate, pmetric::NumberDataPoint, pmetric::HistogramDataPoint,
                               pmetric::ExponentialHistogramDataPoint, pmetric::SummaryDataPoint>;

// The point a data point or exemplar record holds, kept valid across a write of the owning
// metric's `data_points` (see ctxmetric::Replaces): Snapshot copies the point aside before the
// write; Revalidate, after it, keeps the point when its record is still in the metric's list and
// otherwise switches to the copy, which stands apart from the telemetry like an element the list
// dropped (later writes through the context change only the copy).
class HeldPoint {
 public:
  const DataPoint& Get() const { return point_; }
  void Hold(DataPoint p);
  void Snapshot();
  void Revalidate(pmetric::Metric owner);

 private:
  using Detached = std::variant<std::monostate, pmetric::OwnedNumberDataPoint, pmetric::OwnedHistogramDataPoint,
                                pmetric::OwnedExponentialHistogramDataPoint, pmetric::OwnedSummaryDataPoint>;
  DataPoint point_;
  Detached detached_;  // what point_ views once its record left the list
  Detached pending_;   // the copy taken before a write
};

// The same for the exemplar an exemplar record holds, across writes of the owning point's
// `exemplars` or the metric's `data_points`: it stays while it is still an element of the owning
// point's list.
class HeldExemplar {
 public:
  pmetric::Exemplar Get() const { return exemplar_; }
  void Hold(pmetric::Exemplar e);
  void Snapshot();
  void Revalidate(const DataPoint& owner);

 private:
  pmetric::Exemplar exemplar_;
  std::optional<pmetric::OwnedExemplarSlice> detached_;
  std::optional<pmetric::OwnedExemplarSlice> pending_;
};

// The %T name of the held point ("pmetric.SummaryDataPoint"), "<nil>" for none.
std::string_view PointTypeName(const DataPoint& dp);

// The held point in a debug object, written by the encoder of its kind; no point writes an object
// without entries. The point must outlive the marshaler.
class PointMarshaler final : public log::ObjectMarshaler, public ktl::PDataView {
 public:
  explicit PointMarshaler(const DataPoint& dp) : dp_(dp) {}
  Error MarshalLogObject(log::ObjectEncoder& enc) const override;
  bool IsGone() const override;

 private:
  const DataPoint& dp_;
};

}  // namespace kes::ctxdatapoint

namespace kes::ctxutil {
template <> struct ObjectType<pmetric::NumberDataPoint> : NamedObject<"pmetric.NumberDataPoint"> {};
template <> struct ObjectType<pmetric::HistogramDataPoint> : NamedObject<"pmetric.HistogramDataPoint"> {};
template <> struct ObjectType<pmetric::ExponentialHistogramDataPoint> : NamedObject<"pmetric.ExponentialHistogramDataPoint"> {};
template <> struct ObjectType<pmetric::SummaryDataPoint> : NamedObject<"pmetric.SummaryDataPoint"> {};
template <> struct ObjectType<pmetric::ExponentialHistogramDataPointBuckets> : NamedObject<"pmetric.ExponentialHistogramDataPointBuckets"> {};
template <> struct ObjectType<pmetric::ExemplarSlice> : NamedObject<"pmetric.ExemplarSlice"> {};
template <> struct ObjectType<pmetric::SummaryDataPointValueAtQuantileSlice> : NamedObject<"pmetric.SummaryDataPointValueAtQuantileSlice"> {};
}  // namespace kes::ctxutil
