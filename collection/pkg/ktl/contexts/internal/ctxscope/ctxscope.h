// The instrumentation scope paths, written once for every transform context below a scope (the
// scope context itself and the span, span event, log, metric, data point, exemplar and profile
// contexts reach them as `scope.<path>` or `instrumentation_scope.<path>`):
//   name, version                      texts of the scope
//   attributes, attributes[<key>]...   the scope's attribute map (live view) or one entry
//   dropped_attributes_count           the count as an int64 (writes keep the low 32 bits)
//   schema_url                         the schema URL of the scope-level container
// Any other name fails with the segment error naming the scope context.
#pragma once

#include <concepts>
#include <string_view>

#include "collection/pkg/ktl/contexts/internal/ctxcommon/ctxcommon.h"
#include "collection/pkg/ktl/contexts/internal/ctxerror/ctxerror.h"
#include "collection/pkg/ktl/contexts/internal/ctxutil/path_builders.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/pdata/pcommon/generated_wrappers.h"

namespace kes::ctxscope {

inline constexpr std::string_view kName = "scope";
// The second name under which lower contexts reach the scope paths.
inline constexpr std::string_view kLegacyName = "instrumentation_scope";
// Where the scope paths are listed (printed in path errors).
inline constexpr std::string_view kPathReference = "collection/pkg/ktl/contexts/ktlscope/ktlscope.h";

// What the scope paths need of a transform context.
template <class K>
concept ScopeContext = requires(const K& k) {
  { k.GetInstrumentationScope() } -> std::same_as<pcommon::InstrumentationScope>;
  { k.GetScopeSchemaURLItem() } -> std::convertible_to<ctxcommon::SchemaURLItem>;
};

// The getter-setter of a scope path (the segment after `scope.` or `instrumentation_scope.`, or
// the first one in the scope context). Accessors are called anew on every run.
template <ScopeContext K>
Result<ktl::GetSetter<K>> PathGetSetter(ktl::Path& path) {
  constexpr auto scope_of = [](K& k) { return k.GetInstrumentationScope(); };
  const std::string_view name = path.Name();
  if (name == "name") {
    return ctxutil::TextPath<K>([](K& k) { return k.GetInstrumentationScope().Name(); },
                                [](K& k, std::string_view v) { k.GetInstrumentationScope().SetName(v); });
  }
  if (name == "version") {
    return ctxutil::TextPath<K>([](K& k) { return k.GetInstrumentationScope().Version(); },
                                [](K& k, std::string_view v) { k.GetInstrumentationScope().SetVersion(v); });
  }
  auto gs = ctxcommon::AttributedItemPath<K>(
      path, scope_of, [](K& k) -> ctxcommon::SchemaURLItem { return k.GetScopeSchemaURLItem(); });
  if (gs) return std::move(*gs);
  return ctxerror::New(name, path.String(), kName, kPathReference);
}

}  // namespace kes::ctxscope
