// The options of ToServer, kept apart from the public settings.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/config/confighttp/compression.h"
#include "core/config/confighttp/handler.h"

namespace kes::confighttp {

// The settings of the server's telemetry instrumentation that options may change.
struct InstrumentationConfig {
  // The span name of a request; the default follows the method and the matched pattern.
  std::function<std::string(const Request&)> SpanNameFormatter;
};

namespace internal {

struct ToServerOptions {
  // Writes error replies; plain text when unset.
  ErrorHandler ErrHandler;
  // Extra decoders by content-coding name; they replace the built-in ones of the same name.
  std::map<std::string, Decoder> Decoders;
  // Extra settings of the telemetry instrumentation, applied in order.
  std::vector<std::function<void(InstrumentationConfig&)>> KeshttpOpts;
};

}  // namespace internal
}  // namespace kes::confighttp
