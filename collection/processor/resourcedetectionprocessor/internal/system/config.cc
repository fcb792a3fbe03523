/*
 * Checks the configured host-name sources against the four accepted names and stops at the first
 * unknown one, so an empty list passes.
 */
#include "collection/processor/resourcedetectionprocessor/internal/system/config.h"

#include "core/base/text.h"

namespace kes::resourcedetectionprocessor::internal::system {

Error Config::Validate() const {
  for (const std::string& s : HostnameSources) {
    if (s != "os" && s != "dns" && s != "cname" && s != "lookup") {
      return NewError("hostname_sources contains invalid value: " + text::Quote(s));
    }
  }
  return Error();
}

}  // namespace kes::resourcedetectionprocessor::internal::system
