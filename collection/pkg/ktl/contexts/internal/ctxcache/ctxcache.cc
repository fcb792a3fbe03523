/*
 * Builds the error for a `cache` path written under a foreign context, with the corrected path as
 * a suggestion.
 */
#include "collection/pkg/ktl/contexts/internal/ctxcache/ctxcache.h"

#include <string>

#include "core/base/text.h"

namespace kes::ctxcache {

Error NewError(std::string_view own_context, std::string_view path_context, std::string_view full_path) {
  std::string suggestion(full_path);
  const std::string from = std::string(path_context) + ".";
  // With own context span, resource.cache becomes span.cache; a path without the prefix is
  // suggested unchanged.
  if (size_t at = suggestion.find(from); at != std::string::npos) {
    suggestion.replace(at, from.size(), std::string(own_context) + ".");
  }
  return kes::NewError("access to cache must be performed using the same context, please replace " +
                       text::Quote(full_path) + " with " + text::Quote(suggestion));
}

}  // namespace kes::ctxcache
