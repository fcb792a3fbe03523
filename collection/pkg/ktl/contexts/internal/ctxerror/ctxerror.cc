/*
 * Builds the error text for a path segment that no context accepts, quoting the segment and the
 * full path but inserting the context name and the reference as they are.
 */
#include "collection/pkg/ktl/contexts/internal/ctxerror/ctxerror.h"

#include <fmt/format.h>

#include "core/base/text.h"

namespace kes::ctxerror {

Error New(std::string_view segment, std::string_view full_path, std::string_view context_name,
          std::string_view path_reference) {
  return NewError(fmt::format(
      "segment {} from path {} is not a valid path nor a valid KTL keyword for the {} context - review {} to see "
      "all valid paths",
      text::Quote(segment), text::Quote(full_path), context_name, path_reference));
}

}  // namespace kes::ctxerror
