// The kind accessors of Metric and the names of the enumerations.
#include "core/pdata/pmetric/generated_wrappers.h"

namespace kes::pmetric {

namespace internal = pdata::internal;

// The index of the variant in Data is the only record of the kind, so replacing the data changes
// the type too. An index without a case here, such as that of a metric with no data yet, reads as
// MetricTypeEmpty.
MetricType Metric::Type() const {
  switch (orig_->Data.index()) {
    case internal::Metric::kDataGauge: return MetricTypeGauge;
    case internal::Metric::kDataSum: return MetricTypeSum;
    case internal::Metric::kDataHistogram: return MetricTypeHistogram;
    case internal::Metric::kDataExponentialHistogram: return MetricTypeExponentialHistogram;
    case internal::Metric::kDataSummary: return MetricTypeSummary;
    default: return MetricTypeEmpty;
  }
}

// When the metric holds another kind the getter gives a default view, whose orig() and state() are
// null, so check Type() before using the result. The pmetric:: prefix is needed because inside
// Metric the plain name Gauge finds this method, not the view type.
pmetric::Gauge Metric::Gauge() const {
  auto* r = orig_->GetGauge();
  return r ? pmetric::Gauge(r, state_) : pmetric::Gauge();
}
pmetric::Sum Metric::Sum() const {
  auto* r = orig_->GetSum();
  return r ? pmetric::Sum(r, state_) : pmetric::Sum();
}
pmetric::Histogram Metric::Histogram() const {
  auto* r = orig_->GetHistogram();
  return r ? pmetric::Histogram(r, state_) : pmetric::Histogram();
}
pmetric::ExponentialHistogram Metric::ExponentialHistogram() const {
  auto* r = orig_->GetExponentialHistogram();
  return r ? pmetric::ExponentialHistogram(r, state_) : pmetric::ExponentialHistogram();
}
pmetric::Summary Metric::Summary() const {
  auto* r = orig_->GetSummary();
  return r ? pmetric::Summary(r, state_) : pmetric::Summary();
}

// The data held before is dropped with the case it sat in (freed, not pooled); views taken from
// it earlier no longer reach the metric and must not be used.
pmetric::Gauge Metric::SetEmptyGauge() const {
  // The check comes before the emplace so that a read-only tree is refused while its old data is
  // still in place.
  state_->AssertMutable();
  // emplace destroys the held alternative even if it is already a gauge, so a second call starts
  // from an empty record. The variant owns the new record; the returned view only borrows the
  // pointer and shares the metric's state.
  auto& r = orig_->Data.emplace<internal::Metric::kDataGauge>(internal::NewGauge());
  return pmetric::Gauge(r.get(), state_);
}
pmetric::Sum Metric::SetEmptySum() const {
  state_->AssertMutable();
  auto& r = orig_->Data.emplace<internal::Metric::kDataSum>(internal::NewSum());
  return pmetric::Sum(r.get(), state_);
}
pmetric::Histogram Metric::SetEmptyHistogram() const {
  state_->AssertMutable();
  auto& r = orig_->Data.emplace<internal::Metric::kDataHistogram>(internal::NewHistogram());
  return pmetric::Histogram(r.get(), state_);
}
pmetric::ExponentialHistogram Metric::SetEmptyExponentialHistogram() const {
  state_->AssertMutable();
  auto& r = orig_->Data.emplace<internal::Metric::kDataExponentialHistogram>(internal::NewExponentialHistogram());
  return pmetric::ExponentialHistogram(r.get(), state_);
}
pmetric::Summary Metric::SetEmptySummary() const {
  state_->AssertMutable();
  auto& r = orig_->Data.emplace<internal::Metric::kDataSummary>(internal::NewSummary());
  return pmetric::Summary(r.get(), state_);
}

std::string_view String(MetricType t) {
  switch (t) {
    case MetricTypeEmpty: return "Empty";
    case MetricTypeGauge: return "Gauge";
    case MetricTypeSum: return "Sum";
    case MetricTypeHistogram: return "Histogram";
    case MetricTypeExponentialHistogram: return "ExponentialHistogram";
    case MetricTypeSummary: return "Summary";
  }
  // The enum has a fixed int32_t base, so a cast such as static_cast<MetricType>(9) is a valid
  // value that matches no case and ends here.
  return "";
}

std::string_view String(AggregationTemporality t) {
  switch (t) {
    case AggregationTemporalityUnspecified: return "Unspecified";
    case AggregationTemporalityDelta: return "Delta";
    case AggregationTemporalityCumulative: return "Cumulative";
  }
  // Reached by stored values outside the three names, for example 7.
  return "";
}

std::string_view String(NumberDataPointValueType t) {
  switch (t) {
    case NumberDataPointValueTypeEmpty: return "Empty";
    case NumberDataPointValueTypeInt: return "Int";
    case NumberDataPointValueTypeDouble: return "Double";
  }
  return "";
}

std::string_view String(ExemplarValueType t) {
  switch (t) {
    case ExemplarValueTypeEmpty: return "Empty";
    case ExemplarValueTypeInt: return "Int";
    case ExemplarValueTypeDouble: return "Double";
  }
  return "";
}

}  // namespace kes::pmetric
