/*
 * Strips the scheme from the configured endpoint, and rejects a configuration in which nothing
 * follows it.
 */
#include "core/exporter/otlpexporter/config.h"

#include <string_view>

namespace kes::otlpexporter {

std::string Config::SanitizedEndpoint() const {
  std::string_view ep = ClientConfig.Endpoint;
  if (ep.starts_with("http://")) return std::string(ep.substr(7));
  if (ep.starts_with("https://")) return std::string(ep.substr(8));
  if (ep.starts_with("dns://")) {
    ep.remove_prefix(6);
    if (ep.starts_with("/")) ep.remove_prefix(1);
    return std::string(ep);
  }
  return std::string(ep);
}

Error Config::Validate() const {
  if (SanitizedEndpoint().empty()) return NewError("requires a non-empty \"endpoint\"");
  return Error();
}

}  // namespace kes::otlpexporter
