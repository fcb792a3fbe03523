/*
 * Implements the metric paths whose meaning depends on the kind of data a metric holds, and the
 * lookup of enumeration symbols. Each getter and setter switches on the metric's type on every
 * call and takes only the metric, so the table at the end can serve any transform context through
 * TablePath. Where a kind lacks the field, reads give nil and writes leave the metric unchanged.
 */
#include "collection/pkg/ktl/contexts/internal/ctxmetric/metric_paths.h"

namespace kes::ctxmetric {

namespace {

// Gauges, summaries and metrics without data give nil rather than 0, which is the code of the
// unspecified temporality.
Value GetAggregationTemporality(pmetric::Metric m) {
  switch (m.Type()) {
    case pmetric::MetricTypeSum: return Value::Int(m.Sum().AggregationTemporality());
    case pmetric::MetricTypeHistogram: return Value::Int(m.Histogram().AggregationTemporality());
    case pmetric::MetricTypeExponentialHistogram: return Value::Int(m.ExponentialHistogram().AggregationTemporality());
    default: return Value();
  }
}

// The value is checked whatever the kind; a kind without a temporality is left as it is.
Error SetAggregationTemporality(pmetric::Metric m, const Value& v) {
  auto i = ctxutil::ExpectType<int64_t>(v);
  if (!i.ok()) return i.error();
  // The low 32 bits, without a range check.
  const auto t = static_cast<pmetric::AggregationTemporality>(static_cast<int32_t>(static_cast<uint32_t>(*i)));
  // The value has already been cut to 32 bits: 4294967297 (2^32 + 1) is stored as 1, the delta
  // temporality.
  switch (m.Type()) {
    case pmetric::MetricTypeSum: m.Sum().SetAggregationTemporality(t); break;
    case pmetric::MetricTypeHistogram: m.Histogram().SetAggregationTemporality(t); break;
    case pmetric::MetricTypeExponentialHistogram: m.ExponentialHistogram().SetAggregationTemporality(t); break;
    default: break;
  }
  return Error();
}

Value GetIsMonotonic(pmetric::Metric m) {
  if (m.Type() != pmetric::MetricTypeSum) return Value();
  return Value::Bool(m.Sum().IsMonotonic());
}

// The type check comes first, so a text value fails even on a gauge, while a bool on a gauge
// succeeds without effect.
Error SetIsMonotonic(pmetric::Metric m, const Value& v) {
  auto b = ctxutil::ExpectType<bool>(v);
  if (!b.ok()) return b.error();
  if (m.Type() == pmetric::MetricTypeSum) m.Sum().SetIsMonotonic(*b);
  return Error();
}

Value GetDataPoints(pmetric::Metric m) {
  switch (m.Type()) {
    case pmetric::MetricTypeGauge: return ctxutil::NewObject(m.Gauge().DataPoints());
    case pmetric::MetricTypeSum: return ctxutil::NewObject(m.Sum().DataPoints());
    case pmetric::MetricTypeHistogram: return ctxutil::NewObject(m.Histogram().DataPoints());
    case pmetric::MetricTypeExponentialHistogram: return ctxutil::NewObject(m.ExponentialHistogram().DataPoints());
    case pmetric::MetricTypeSummary: return ctxutil::NewObject(m.Summary().DataPoints());
    default: return Value();
  }
}

// The list type of the metric's kind; a metric without data takes every write and stays as it is.
Error SetDataPoints(pmetric::Metric m, const Value& v) {
  // The constructor passed along must match the list type of the case. Gauge and sum share the
  // number data point list.
  switch (m.Type()) {
    case pmetric::MetricTypeGauge:
      return ctxutil::SetPSliceValue(m.Gauge().DataPoints(), &pmetric::NewNumberDataPointSlice, v);
    case pmetric::MetricTypeSum:
      return ctxutil::SetPSliceValue(m.Sum().DataPoints(), &pmetric::NewNumberDataPointSlice, v);
    case pmetric::MetricTypeHistogram:
      return ctxutil::SetPSliceValue(m.Histogram().DataPoints(), &pmetric::NewHistogramDataPointSlice, v);
    case pmetric::MetricTypeExponentialHistogram:
      return ctxutil::SetPSliceValue(m.ExponentialHistogram().DataPoints(),
                                     &pmetric::NewExponentialHistogramDataPointSlice, v);
    case pmetric::MetricTypeSummary:
      return ctxutil::SetPSliceValue(m.Summary().DataPoints(), &pmetric::NewSummaryDataPointSlice, v);
    default: return Error();
  }
}

// The kDataPoints mark makes TablePath call BeforeListWrite and AfterListWrite around the write,
// for contexts that have them. Without it, a record holding a data point would not learn that its
// list was replaced.
constexpr AccessorRow<pmetric::Metric> kKindPaths[] = {
    {"aggregation_temporality", {}, {&GetAggregationTemporality, &SetAggregationTemporality}},
    {"is_monotonic", {}, {&GetIsMonotonic, &SetIsMonotonic}},
    {"data_points", {}, {&GetDataPoints, &SetDataPoints}, Replaces::kDataPoints},
};

}  // namespace

std::span<const AccessorRow<pmetric::Metric>> KindPaths() { return kKindPaths; }

// The first match wins, so a symbol in an earlier table hides the same one in a later table. Codes
// may repeat: METRIC_DATA_TYPE_GAUGE and AGGREGATION_TEMPORALITY_DELTA both give 1.
Result<int64_t> LookupSymbol(std::initializer_list<std::span<const Symbol>> tables, const std::string* symbol) {
  if (symbol == nullptr) return NewError("enum symbol not provided");
  for (const auto& table : tables) {
    for (const auto& [s, v] : table) {
      if (s == *symbol) return v;
    }
  }
  return NewError("enum symbol, " + *symbol + ", not found");
}

Result<int64_t> ParseEnum(const std::string* symbol) { return LookupSymbol({kMetricSymbols}, symbol); }

}  // namespace kes::ctxmetric
