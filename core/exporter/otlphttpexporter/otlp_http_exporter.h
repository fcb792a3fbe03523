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
#include "core/exporter/exporterhelper/user_agent.h"
#include "core/pdata/rpcstatus/rpcstatus.h"
#include "core/exporter/otlphttpexporter/config.h"
#include "core/exporter/otlphttpexporter/settings.h"
#include "core/exporter/otlphttpexporter/url.h"
#include "core/log/logger.h"
#include "core/telemetryapi/attribute.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::otlphttpexporter {

// The most bytes of a response body that are looked at.
inline constexpr size_t kMaxHTTPResponseReadBytes = 64 * 1024;

// Reads the partial-success part of a 2xx body with the response's content type.
using PartialSuccessHandler = std::function<Error(std::string_view body, std::string_view content_type)>;

// One instance per created signal exporter. After start the fields are only read, so pushes from
// the queue's consumers run concurrently.
class BaseExporter {
 public:
  // cfg is kept alive by owner (the configuration handle of the create call); signal is what
  // the configuration gave for the signal the instance is created for.
  BaseExporter(std::shared_ptr<const void> owner, const Config* cfg, SignalSettings signal,
               const exporter::Settings& set);

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host);

  Error PushTraces(const Context& ctx, const ptrace::Traces& td) const;
  Error PushMetrics(const Context& ctx, const pmetric::Metrics& md) const;
  Error PushLogs(const Context& ctx, const plog::Logs& ld) const;
  Error PushProfiles(const Context& ctx, const pprofile::Profiles& pd) const;

  Error Export(const Context& ctx, const URL& url, std::string body, const PartialSuccessHandler& handler) const;

  Error TracesPartialSuccessHandler(std::string_view body, std::string_view content_type) const;
  Error MetricsPartialSuccessHandler(std::string_view body, std::string_view content_type) const;
  Error LogsPartialSuccessHandler(std::string_view body, std::string_view content_type) const;
  Error ProfilesPartialSuccessHandler(std::string_view body, std::string_view content_type) const;

  const std::string& user_agent() const { return user_agent_; }
  const SignalSettings& signal() const { return signal_; }

 private:
  std::shared_ptr<const void> owner_;
  const Config* config_;
  const SignalSettings signal_;
  std::shared_ptr<confighttp::Client> client_;
  log::Logger logger_;
  component::TelemetrySettings settings_;
  std::string user_agent_;
};

// The first `limit` bytes at most of the body, fewer when the response declares a shorter length.
std::string_view ReadResponseBody(const confighttp::ClientResponse& resp);
// The google.rpc.Status of a 4xx or 5xx body, or none.
std::optional<pdata::rpcstatus::Status> ReadResponseStatus(const confighttp::ClientResponse& resp);
// The delay a 429 or 503 answer asks for in Retry-After (seconds or an HTTP date), or none.
std::optional<std::chrono::nanoseconds> RetryAfterDelay(const confighttp::ClientResponse& resp,
                                                        std::chrono::system_clock::time_point now);

// "<description>/<version> (<os>/<arch>)".
using exporterhelper::UserAgent;

}  // namespace kes::otlphttpexporter
