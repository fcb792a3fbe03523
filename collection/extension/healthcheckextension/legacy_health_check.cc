/*
 * Answers HTTP health probes from a state that the pipeline notifications flip between ready and
 * unavailable. Start binds the listener, builds the handler and server, then hands both to a
 * serving thread; Ready and NotReady change the state the handler was made from. Shutdown closes
 * the server, which makes the thread's Serve call return, and then joins it.
 */
#include "collection/extension/healthcheckextension/legacy_health_check.h"

#include "core/confmap/log_value.h"
#include "core/component/componentstatus/componentstatus.h"

namespace kes::healthcheckextension {

LegacyHealthCheckExtension::LegacyHealthCheckExtension(const healthcheck::Config& cfg,
                                                       const component::TelemetrySettings& telemetry)
    : config_(cfg), telemetry_(telemetry) {
  state_.SetLogger(telemetry.Logger);
}

LegacyHealthCheckExtension::~LegacyHealthCheckExtension() {
  // serving_ is declared after server_, so it is destroyed and joined first; closing here lets
  // Serve return and that join finish.
  if (server_) server_->Close().IgnoreError();
}

Error LegacyHealthCheckExtension::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  telemetry_.Logger.Info("Starting health_check extension", log::Any("config", confmap::ConfigLogValue(config_)));
  confighttp::ServerConfig& sc = config_.Legacy.ServerConfig;
  auto ln = sc.ToListener(ctx);
  if (!ln.ok()) {
    return WithCause("failed to bind to address " + sc.NetAddr.Endpoint + ": " + ln.error().Message(), ln.error());
  }
  auto mux = std::make_shared<confighttp::ServeMux>();
  if (const healthcheck::ResponseBodyConfig* body = config_.Legacy.ResponseBody.Get()) {
    mux->Handle(config_.Legacy.Path, state_.FixedBodyHandler(*body));
  } else {
    mux->Handle(config_.Legacy.Path, state_.Handler());
  }
  confighttp::Extensions extensions;
  if (host) extensions = host->GetExtensions();
  auto srv = sc.ToServer(ctx, host ? &extensions : nullptr, telemetry_, mux);
  if (!srv.ok()) return srv.error();
  server_ = std::move(srv).value();
  {
    // Addr may be called from another thread while Start runs, hence the lock. The address is
    // taken from the listener before that is moved into the thread.
    std::lock_guard lock(addr_mu_);
    addr_ = (*ln)->Addr();
  }
  // The thread holds a raw server pointer, so server_ must outlive it; capturing host by value
  // keeps the host alive for the failure report.
  serving_ = std::jthread([srv = server_.get(), ln = std::move(ln).value(), host]() mutable {
    Error err = srv->Serve(std::move(ln));
    if (err && !errors::Is(err, confighttp::ErrServerClosed())) {
      componentstatus::ReportStatus(host, componentstatus::NewFatalErrorEvent(err));
    }
  });
  return Error();
}

Error LegacyHealthCheckExtension::Shutdown(const Context&) {
  if (!server_) return Error();
  Error err = server_->Close();
  // Close comes first, since a join while Serve still runs would block.
  if (serving_.joinable()) serving_.join();
  return errors::Is(err, confighttp::ErrServerClosed()) ? Error() : err;
}

Error LegacyHealthCheckExtension::Ready() {
  state_.Set(healthcheck::HealthCheck::Status::kReady);
  return Error();
}

Error LegacyHealthCheckExtension::NotReady() {
  state_.Set(healthcheck::HealthCheck::Status::kUnavailable);
  return Error();
}

std::string LegacyHealthCheckExtension::Addr() const {
  std::lock_guard lock(addr_mu_);
  return addr_;
}

}  // namespace kes::healthcheckextension
