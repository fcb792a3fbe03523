// The metric paths (name, description, unit, type, aggregation_temporality, is_monotonic,
// data_points, metadata) and the metric enumeration symbols.
//
// The paths are written once for every transform context K that offers GetMetric(): the metric
// context itself, and the data point and exemplar contexts, which reach the metric that holds their
// point under the context name "metric". The work is done by functions of the metric alone
// (metric_paths.cc); the template only binds them to K.
#pragma once

#include <array>
#include <concepts>
#include <initializer_list>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "collection/pkg/ktl/contexts/internal/ctxmetric/accessor_table.h"
#include "collection/pkg/ktl/contexts/internal/ctxutil/path_builders.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/pdata/pmetric/generated_wrappers.h"

namespace kes::ctxutil {
template <> struct ObjectType<pmetric::NumberDataPointSlice> : NamedObject<"pmetric.NumberDataPointSlice"> {};
template <> struct ObjectType<pmetric::HistogramDataPointSlice> : NamedObject<"pmetric.HistogramDataPointSlice"> {};
template <> struct ObjectType<pmetric::ExponentialHistogramDataPointSlice> : NamedObject<"pmetric.ExponentialHistogramDataPointSlice"> {};
template <> struct ObjectType<pmetric::SummaryDataPointSlice> : NamedObject<"pmetric.SummaryDataPointSlice"> {};
}  // namespace kes::ctxutil

namespace kes::ctxmetric {

using ktlcommon::Value;

inline constexpr std::string_view kName = "metric";
// Where the metric paths are listed (printed in path errors).
inline constexpr std::string_view kPathReference = "collection/pkg/ktl/contexts/ktlmetric/ktlmetric.h";

// What the metric paths need of a transform context.
template <class K>
concept MetricContext = requires(const K& k) {
  { k.GetMetric() } -> std::same_as<pmetric::Metric>;
};

// The metric enumeration symbols: aggregation temporalities and metric data types, with the codes
// of the data model.
using Symbol = std::pair<std::string_view, int64_t>;
inline constexpr std::array<Symbol, 9> kMetricSymbols = {{
    {"AGGREGATION_TEMPORALITY_UNSPECIFIED", 0},
    {"AGGREGATION_TEMPORALITY_DELTA", 1},
    {"AGGREGATION_TEMPORALITY_CUMULATIVE", 2},
    {"METRIC_DATA_TYPE_NONE", 0},
    {"METRIC_DATA_TYPE_GAUGE", 1},
    {"METRIC_DATA_TYPE_SUM", 2},
    {"METRIC_DATA_TYPE_HISTOGRAM", 3},
    {"METRIC_DATA_TYPE_EXPONENTIAL_HISTOGRAM", 4},
    {"METRIC_DATA_TYPE_SUMMARY", 5},
}};

// The value of a symbol of the tables, searched in order: "enum symbol not provided" without a
// symbol, "enum symbol, <symbol>, not found" for one in none of them.
Result<int64_t> LookupSymbol(std::initializer_list<std::span<const Symbol>> tables, const std::string* symbol);

// The enumeration parser over the metric symbols.
Result<int64_t> ParseEnum(const std::string* symbol);

// A write to `type` fails with this error and changes nothing: a metric's type follows the data
// it holds.
inline constexpr std::string_view kTypeNotSettable =
    "the metric type cannot be set: it is the kind of the metric's data";

// The text paths: name, description and unit.
struct StringField {
  std::string_view name;
  std::string_view (pmetric::Metric::*get)() const;
  void (pmetric::Metric::*set)(std::string_view) const;
};
inline constexpr std::array<StringField, 3> kStringFields = {{
    {"name", &pmetric::Metric::Name, &pmetric::Metric::SetName},
    {"description", &pmetric::Metric::Description, &pmetric::Metric::SetDescription},
    {"unit", &pmetric::Metric::Unit, &pmetric::Metric::SetUnit},
}};

// The paths that depend on the metric's kind: aggregation_temporality, is_monotonic and
// data_points.
std::span<const AccessorRow<pmetric::Metric>> KindPaths();

// The metric paths of K. A path name outside the table fails with the path error of the metric
// context; segments and keys the path does not use are refused by the language core.
template <MetricContext K>
Result<ktl::GetSetter<K>> PathGetSetter(ktl::Path& path) {
  const std::string_view name = path.Name();
  for (const StringField& f : kStringFields) {
    if (name != f.name) continue;
    return ctxutil::TextPath<K>([get = f.get](K& k) { return (k.GetMetric().*get)(); },
                                [set = f.set](K& k, std::string_view v) { (k.GetMetric().*set)(v); });
  }
  if (name == "type") {
    return ktl::IntPath<K>([](K& k) { return static_cast<int64_t>(k.GetMetric().Type()); },
                           [](const Context&, K&, const Value&) -> Error {
                             return NewError(std::string(kTypeNotSettable));
                           });
  }
  if (name == "metadata") {
    return ctxutil::MapPath<K>([](K& k) { return k.GetMetric().Metadata(); }, path.Keys());
  }
  return TablePath<K>(KindPaths(), path, [](K& k) { return k.GetMetric(); }, kName, kPathReference);
}

}  // namespace kes::ctxmetric
