// The legacy health check: one HTTP endpoint at the configured path whose answer follows the
// service's pipeline notifications only (503 until Ready, 200 until NotReady). The serving thread
// is owned by the extension, started in Start and joined in Shutdown; a serving failure other than
// the close is reported as FatalError.
#pragma once

#include <memory>
#include <thread>

#include "collection/internal/healthcheck/config.h"
#include "collection/internal/healthcheck/http_server.h"
#include "core/extension/extension.h"
#include "core/extension/extensioncapabilities/extensioncapabilities.h"

namespace kes::healthcheckextension {

class LegacyHealthCheckExtension final : public extension::Extension, public extensioncapabilities::PipelineWatcher {
 public:
  LegacyHealthCheckExtension(const healthcheck::Config& cfg, const component::TelemetrySettings& telemetry);
  ~LegacyHealthCheckExtension() override;

  // Binds ("failed to bind to address <endpoint>: <cause>") and serves the path.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  // Closes the server at once and joins the serving thread.
  Error Shutdown(const Context& ctx) override;
  Error Ready() override;
  Error NotReady() override;

  // The address listened on; empty before Start.
  std::string Addr() const;

 private:
  healthcheck::Config config_;
  component::TelemetrySettings telemetry_;
  healthcheck::HealthCheck state_;
  std::unique_ptr<confighttp::Server> server_;
  mutable std::mutex addr_mu_;
  std::string addr_;
  std::jthread serving_;
};

}  // namespace kes::healthcheckextension
