// The data point paths and the data point enumeration symbols.
//
// The paths are written once for every transform context K that offers GetDataPoint(): the data
// point context, and the exemplar context for its "datapoint." paths. Which kind of point a path
// meets is known only when it runs, so every accessor dispatches on the held point: a read of a
// path the point's kind does not have yields no value; a write fails and changes nothing. The
// accessors work on the point alone (data_point_paths.cc); the template only binds them to K.
#pragma once

#include <array>
#include <concepts>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "collection/pkg/ktl/contexts/internal/ctxdatapoint/data_point.h"
#include "collection/pkg/ktl/contexts/internal/ctxmetric/metric_paths.h"
#include "collection/pkg/ktl/ktl.h"

namespace kes::ctxdatapoint {

using ktlcommon::Value;

inline constexpr std::string_view kName = "datapoint";
// Where the data point paths are listed (printed in path errors).
inline constexpr std::string_view kPathReference = "collection/pkg/ktl/contexts/ktldatapoint/ktldatapoint.h";

// The flag symbols; the data point context also knows every metric symbol.
inline constexpr std::array<ctxmetric::Symbol, 2> kFlagSymbols = {{
    {"FLAG_NONE", 0},
    {"FLAG_NO_RECORDED_VALUE", 1},
}};

// The enumeration parser over the flag symbols and the metric symbols.
Result<int64_t> ParseEnum(const std::string* symbol);

// Every path but attributes.
std::span<const ctxmetric::AccessorRow<const DataPoint&>> PointPaths();

// The point's attributes; none when the context holds no point.
std::optional<pcommon::Map> AttributesOf(const DataPoint& dp);
// "unsupported data point type: <type of the held point>".
Error UnsupportedPointError(const DataPoint& dp);

// attributes and attributes[...]: the kind of point is checked before the value.
template <class K>
ktl::GetSetter<K> AttributesPath(const ktl::KeyList& keys) {
  return ktl::StandardGetSetter<K>{
      [keys](const Context& ctx, K& k) -> Result<Value> {
        const auto m = AttributesOf(k.GetDataPoint());
        if (!m) return Value();
        if (keys.empty()) return Value::PMap(*m);
        return ctxutil::GetMapValue(ctx, ktl::Handle(k), *m, keys);
      },
      [keys](const Context& ctx, K& k, const Value& v) -> Error {
        const auto m = AttributesOf(k.GetDataPoint());
        if (!m) return UnsupportedPointError(k.GetDataPoint());
        if (keys.empty()) return ctxutil::SetMap(*m, v);
        return ctxutil::SetMapValue(ctx, ktl::Handle(k), *m, keys, v);
      }};
}

// What the data point paths need of a transform context.
template <class K>
concept DataPointContext = requires(const K& k) {
  { k.GetDataPoint() } -> std::convertible_to<const DataPoint&>;
};

// The data point paths of K. Names outside the table, and sub-fields of positive and negative
// other than offset and bucket_counts, fail with the path error of the data point context.
template <DataPointContext K>
Result<ktl::GetSetter<K>> PathGetSetter(ktl::Path& path) {
  if (path.Name() == "attributes") return AttributesPath<K>(path.Keys());
  return ctxmetric::TablePath<K>(PointPaths(), path, [](K& k) -> const DataPoint& { return k.GetDataPoint(); }, kName,
                                 kPathReference);
}

}  // namespace kes::ctxdatapoint
