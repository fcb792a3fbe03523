/*
 * Holds the two rules a configuration has to meet: the encoding text must match a known name
 * exactly, and one non-empty endpoint among the five is enough.
 */
#include "core/exporter/otlphttpexporter/config.h"

#include <fmt/format.h>

namespace kes::otlphttpexporter {

const EncodingType& EncodingType::Proto() {
  static const EncodingType e("proto");
  return e;
}

const EncodingType& EncodingType::JSON() {
  static const EncodingType e("json");
  return e;
}

Error EncodingType::UnmarshalText(std::string_view text) {
  if (text == "proto" || text == "json") {
    // Assigned only on a match, so a refused text leaves the earlier encoding in place.
    value_ = std::string(text);
    return Error();
  }
  return NewError(fmt::format("invalid encoding type: {}", text));
}

Error Config::Validate() const {
  if (ClientConfig.Endpoint.empty() && TracesEndpoint.empty() && MetricsEndpoint.empty() && LogsEndpoint.empty() &&
      ProfilesEndpoint.empty()) {
    return NewError("at least one endpoint must be specified");
  }
  return Error();
}

}  // namespace kes::otlphttpexporter
