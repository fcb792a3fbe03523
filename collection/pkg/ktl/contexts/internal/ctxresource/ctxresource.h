// The resource paths, written once for every transform context whose items belong to a resource
// (the resource context itself and every context below it reach them as `resource.<path>`):
//   attributes, attributes[<key>]...   the resource's attribute map (live view) or one entry
//   dropped_attributes_count           the count as an int64 (writes keep the low 32 bits)
//   schema_url                         the schema URL of the resource-level container
// Any other name fails with the segment error naming the resource context.
#pragma once

#include <concepts>
#include <string_view>

#include "collection/pkg/ktl/contexts/internal/ctxcommon/ctxcommon.h"
#include "collection/pkg/ktl/contexts/internal/ctxerror/ctxerror.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/pdata/pcommon/generated_wrappers.h"

namespace kes::ctxresource {

inline constexpr std::string_view kName = "resource";
// Where the resource paths are listed (printed in path errors).
inline constexpr std::string_view kPathReference = "collection/pkg/ktl/contexts/ktlresource/ktlresource.h";

// What the resource paths need of a transform context.
template <class K>
concept ResourceContext = requires(const K& k) {
  { k.GetResource() } -> std::same_as<pcommon::Resource>;
  { k.GetResourceSchemaURLItem() } -> std::convertible_to<ctxcommon::SchemaURLItem>;
};

// The getter-setter of a resource path (the segment after `resource.`, or the first one in the
// resource context). Accessors are called anew on every run.
template <ResourceContext K>
Result<ktl::GetSetter<K>> PathGetSetter(ktl::Path& path) {
  auto gs = ctxcommon::AttributedItemPath<K>(
      path, [](K& k) { return k.GetResource(); },
      [](K& k) -> ctxcommon::SchemaURLItem { return k.GetResourceSchemaURLItem(); });
  if (gs) return std::move(*gs);
  return ctxerror::New(path.Name(), path.String(), kName, kPathReference);
}

}  // namespace kes::ctxresource
