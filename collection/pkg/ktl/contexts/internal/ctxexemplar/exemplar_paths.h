// The exemplar paths: time_unix_nano, time, double_value, int_value, filtered_attributes,
// trace_id and span_id (each also as .string).
//
// Written once for every transform context K that offers GetExemplar(); the accessors work on the
// exemplar alone (exemplar_paths.cc) and the template binds them to K.
#pragma once

#include <concepts>
#include <span>
#include <string_view>

#include "collection/pkg/ktl/contexts/internal/ctxmetric/accessor_table.h"
#include "collection/pkg/ktl/contexts/internal/ctxutil/path_builders.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/pdata/pmetric/generated_wrappers.h"

namespace kes::ctxexemplar {

using ktlcommon::Value;

inline constexpr std::string_view kName = "exemplar";
// Where the exemplar paths are listed (printed in path errors).
inline constexpr std::string_view kPathReference = "collection/pkg/ktl/contexts/ktlexemplar/ktlexemplar.h";

// What the exemplar paths need of a transform context.
template <class K>
concept ExemplarContext = requires(const K& k) {
  { k.GetExemplar() } -> std::same_as<pmetric::Exemplar>;
};

// Every path but filtered_attributes and time_unix_nano.
std::span<const ctxmetric::AccessorRow<pmetric::Exemplar>> ExemplarPaths();

// The exemplar paths of K. Names outside the table, and segments after trace_id and span_id other
// than string, fail with the path error of the exemplar context.
template <ExemplarContext K>
Result<ktl::GetSetter<K>> PathGetSetter(ktl::Path& path) {
  const std::string_view name = path.Name();
  if (name == "filtered_attributes") {
    return ctxutil::MapPath<K>([](K& k) { return k.GetExemplar().FilteredAttributes(); }, path.Keys());
  }
  if (name == "time_unix_nano") {
    return ktl::IntPath<K>([](K& k) { return static_cast<int64_t>(k.GetExemplar().Timestamp().AsUint64()); },
                           ctxutil::TypedSetter<int64_t, K>([](K& k, int64_t v) {
                             k.GetExemplar().SetTimestamp(pcommon::Timestamp(static_cast<uint64_t>(v)));
                           }));
  }
  return ctxmetric::TablePath<K>(ExemplarPaths(), path, [](K& k) { return k.GetExemplar(); }, kName, kPathReference);
}

}  // namespace kes::ctxexemplar
