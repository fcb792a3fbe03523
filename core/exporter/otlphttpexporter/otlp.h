// The OTLP/HTTP exporter of one signal: one POST of the encoded batch per push to the signal's
// URL, and the reading of the answer into success, a logged partial success, or a permanent,
// throttled or retryable error for the exporter helper.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/component/telemetry.h"
#include "core/config/confighttp/client.h"
#include "core/exporter/exporter.h"
#include "core/exporter/exporterhelper/internal/user_agent.h"
#include "core/pdata/rpcstatus/rpcstatus.h"
#include "core/exporter/otlphttpexporter/config.h"
#include "core/exporter/otlphttpexporter/url.h"
#include "core/internal/log/logger.h"
#include "core/internal/telemetryapi/attribute.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::otlphttpexporter {

// The most bytes of a response body that are looked at.
inline constexpr size_t kMaxHTTPResponseReadBytes = 64 * 1024;

// Reads the partial-success part of a 2xx body with the response's content type.
using partialSuccessHandler = std::function<Error(std::string_view body, std::string_view contentType)>;

// One instance per created signal exporter. After start the fields are only read, so pushes from
// the queue's consumers run concurrently.
class baseExporter {
 public:
  // cfg is kept alive by owner (the configuration handle of the create call).
  baseExporter(std::shared_ptr<const void> owner, const Config* cfg, const exporter::Settings& set);

  Error start(const Context& ctx, const std::shared_ptr<component::Host>& host);

  Error pushTraces(const Context& ctx, const ptrace::Traces& td) const;
  Error pushMetrics(const Context& ctx, const pmetric::Metrics& md) const;
  Error pushLogs(const Context& ctx, const plog::Logs& ld) const;
  Error pushProfiles(const Context& ctx, const pprofile::Profiles& pd) const;

  Error export_(const Context& ctx, const URL& url, std::string body, const partialSuccessHandler& handler) const;

  Error tracesPartialSuccessHandler(std::string_view body, std::string_view contentType) const;
  Error metricsPartialSuccessHandler(std::string_view body, std::string_view contentType) const;
  Error logsPartialSuccessHandler(std::string_view body, std::string_view contentType) const;
  Error profilesPartialSuccessHandler(std::string_view body, std::string_view contentType) const;

  const std::string& userAgent() const { return userAgent_; }

  // The signal URLs; only the one of the signal the instance was created for is set.
  std::optional<URL> tracesURL, metricsURL, logsURL, profilesURL;

 private:
  std::shared_ptr<const void> owner_;
  const Config* config_;
  std::shared_ptr<confighttp::Client> client_;
  log::Logger logger_;
  component::TelemetrySettings settings_;
  std::string userAgent_;
};

// The exporter, or "endpoint must be a valid URL" for an endpoint that does not parse.
Result<std::unique_ptr<baseExporter>> newExporter(std::shared_ptr<const void> owner, const Config* cfg,
                                                  const exporter::Settings& set);

// The signal's own endpoint when set, else `endpoint` + "/" + version + "/" + signal.
Result<URL> composeSignalURL(const Config& cfg, const std::string& signalOverride, std::string_view signalName,
                             std::string_view signalVersion);

// server.address, url.path when the path is not empty, server.port when the port is decimal.
std::vector<telemetry::attribute::KeyValue> endpointAttributes(const URL& url);

// The first `limit` bytes at most of the body, fewer when the response declares a shorter length.
std::string_view readResponseBody(const confighttp::ClientResponse& resp);
// The google.rpc.Status of a 4xx or 5xx body, or none.
std::optional<pdata::rpcstatus::Status> readResponseStatus(const confighttp::ClientResponse& resp);
// The delay a 429 or 503 answer asks for in Retry-After (seconds or an HTTP date), or none.
std::optional<std::chrono::nanoseconds> retryAfterDelay(const confighttp::ClientResponse& resp,
                                                        std::chrono::system_clock::time_point now);

// "<description>/<version> (<os>/<arch>)".
using exporterhelper::internal::UserAgent;

}  // namespace kes::otlphttpexporter
