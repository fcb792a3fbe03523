// The health check over HTTP.
//
// HTTPServer (component-status implementation): a status path that serves the aggregated status
// tree as JSON, for the whole collector or one pipeline (?pipeline=traces, ?verbose), with the
// HTTP status derived from the aggregate status; and an optional path serving the collector's
// effective configuration as JSON. Requests run on the HTTP server's threads and work on private
// copies of the tree; the configuration bytes are replaced atomically.
//
// HealthCheck (legacy): a readiness record switched between unavailable and ready by the
// service's pipeline notifications, and the handlers that answer from it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "collection/internal/healthcheck/config.h"
#include "collection/pkg/status/aggregator.h"
#include "core/component/telemetry.h"
#include "core/config/confighttp/handler.h"
#include "core/config/confighttp/server.h"
#include "core/extension/extensioncapabilities/extensioncapabilities.h"

namespace kes::healthcheck {

namespace status = collection::status;

// The HTTP status of an aggregate status: OK and the two lesser errors 200, FatalError 500, the
// others 503.
int HTTPStatusCode(componentstatus::Status s);

// RFC 3339 with nanoseconds (trailing zeros dropped) in the local zone ("Z" at offset 0).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// Whether a node's event counts as healthy under the component-health settings at now.
bool Healthy(const ComponentHealthConfig& cfg, const status::Event& ev, std::chrono::system_clock::time_point now);

struct SerializeOptions {
  bool include_start_time = true;
  std::chrono::system_clock::time_point start_time;
  std::function<bool(const status::Event&)> healthy;  // empty: always healthy
  bool include_attributes = false;
};
// The JSON of a copy: start_time on the top node only, healthy, status, error, status_time,
// attributes and the children under "components".
nlohmann::ordered_json ToSerializableStatus(const status::AggregateStatus& st, SerializeOptions& opts);
// The compact JSON text with "<", ">" and "&" escaped as \u003c, \u003e and \u0026.
std::string EncodeJSON(const nlohmann::ordered_json& j);

class HTTPServer final : public component::Component, public extensioncapabilities::ConfigWatcher {
 public:
  // Fails when status and config are both enabled on one path.
  static Result<std::unique_ptr<HTTPServer>> New(const HTTPConfig& cfg, const LegacyConfig& legacy,
                                                 const ComponentHealthConfig* component_health,
                                                 const component::TelemetrySettings& telemetry,
                                                 std::shared_ptr<status::Aggregator> aggregator);
  ~HTTPServer() override;

  // Builds the server, binds ("failed to bind to address <endpoint>: <cause>") and serves on a
  // thread of its own; a serving failure is reported as PermanentError.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  // Closes the server at once and joins the serving thread.
  Error Shutdown(const Context& ctx) override;
  // Keeps the configuration's JSON for the config path.
  Error NotifyConfig(const Context& ctx, const confmap::Conf& conf) override;

  // The address listened on (with the port chosen for port 0); empty before Start.
  std::string Addr() const;

 private:
  HTTPServer(const HTTPConfig& cfg, const component::TelemetrySettings& telemetry,
             std::shared_ptr<status::Aggregator> aggregator);
  void ServeStatus(confighttp::ResponseWriter& w, confighttp::Request& r);
  void ServeConfig(confighttp::ResponseWriter& w, confighttp::Request& r);
  void Respond(const status::AggregateStatus& st, confighttp::ResponseWriter& w);

  component::TelemetrySettings telemetry_;
  HTTPConfig config_;
  std::unique_ptr<confighttp::Server> http_server_;
  std::shared_ptr<confighttp::ServeMux> mux_;
  std::optional<ComponentHealthConfig> component_health_;
  bool include_attributes_ = false;
  std::atomic<std::shared_ptr<const std::string>> colconf_;
  std::shared_ptr<status::Aggregator> aggregator_;
  std::chrono::system_clock::time_point start_time_;
  mutable std::mutex addr_mu_;
  std::string addr_;
  std::jthread serving_;
};

// The legacy readiness record.
class HealthCheck {
 public:
  enum class Status { kUnavailable, kReady };

  HealthCheck();
  void SetLogger(log::Logger logger);
  // Ready from not ready sets upSince to now; unavailable resets it. Logs "Health Check state
  // change" with the field status ("ready" or "unavailable").
  void Set(Status s);
  Status Get() const;
  void Ready() { Set(Status::kReady); }

  // The handlers read this record: it must outlive them.
  // 200 {"status":"Server available","upSince":...,"uptime":...} when ready, else 503
  // {"status":"Server not available","upSince":"0001-01-01T00:00:00Z","uptime":""}.
  std::shared_ptr<confighttp::Handler> Handler() const;
  // 200 with body.Healthy when ready, else 503 with body.Unhealthy.
  std::shared_ptr<confighttp::Handler> FixedBodyHandler(const ResponseBodyConfig& body) const;

 private:
  struct State {
    Status status = Status::kUnavailable;
    std::chrono::system_clock::time_point up_since{};
  };
  std::shared_ptr<const State> Load() const { return state_.load(); }

  std::atomic<std::shared_ptr<const State>> state_;
  mutable std::mutex logger_mu_;
  log::Logger logger_;
};

}  // namespace kes::healthcheck
