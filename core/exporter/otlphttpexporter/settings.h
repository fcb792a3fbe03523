// What one signal's exporter runs on, interpreted once from the configuration when the exporter
// is created: the signal's URL and the attributes it gives the exporter's telemetry. The pushes
// read only this.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/exporter/otlphttpexporter/config.h"
#include "core/exporter/otlphttpexporter/url.h"
#include "core/telemetryapi/attribute.h"

namespace kes::otlphttpexporter {

struct SignalSettings {
  // The signal's own endpoint when set, else `endpoint` + "/" + version + "/" + signal.
  URL url;
  // server.address, url.path when the path is not empty, server.port when the port is decimal.
  std::vector<telemetry::attribute::KeyValue> endpoint_attributes;
};

// The settings of the signal whose own endpoint is signal_override. Fails with "endpoint must be
// a valid URL" for an `endpoint` that does not parse (checked first), then as ComposeSignalURL.
Result<SignalSettings> NewSignalSettings(const Config& cfg, const std::string& signal_override,
                                         std::string_view signal_name, std::string_view signal_version);

// The signal's URL: its own endpoint when set ("<signal>_endpoint must be a valid URL" when it does
// not parse), else `endpoint` + "/" + version + "/" + signal ("either endpoint or <signal>_endpoint
// must be specified" when `endpoint` is empty).
Result<URL> ComposeSignalURL(const Config& cfg, const std::string& signal_override, std::string_view signal_name,
                             std::string_view signal_version);

// server.address, url.path when the path is not empty, server.port when the port is decimal.
std::vector<telemetry::attribute::KeyValue> EndpointAttributes(const URL& url);

}  // namespace kes::otlphttpexporter
