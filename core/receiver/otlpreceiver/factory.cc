/*
 * Creates the OTLP receiver for each signal and supplies its default configuration. The four
 * create functions go through CreateShared, which finds or builds the one OtlpReceiver kept for a
 * configuration object, registers the signal's consumer on it and returns a handle typed for that
 * signal. Pipelines of different signals therefore share one receiver, provided they pass the same
 * configuration object. Consumers are registered during creation, before the returned handle can
 * be used to start the receiver.
 */
#include "core/receiver/otlpreceiver/factory.h"

#include <utility>

#include "core/confmap/config_interface.h"
#include "core/internal/sharedcomponent/sharedcomponent.h"
#include "core/receiver/otlpreceiver/config.h"
#include "core/receiver/otlpreceiver/otlp_receiver.h"
#include "core/receiver/otlpreceiver/otlphttp.h"

namespace kes::otlpreceiver {
namespace {

constexpr int64_t kReadBufferSize = 512 * 1024;

using SharedReceiver = sharedcomponent::Component<OtlpReceiver>;
using ReceiverMap = sharedcomponent::Map<sharedcomponent::IdentityKey, OtlpReceiver>;

// The instances of the process, one per configuration object.
ReceiverMap& Receivers() {
  // Initialised on the first call, which the language makes thread-safe, and shared by all signals
  // afterwards.
  static const std::shared_ptr<ReceiverMap> kMap = ReceiverMap::NewMap();
  return *kMap;
}

// The receiver of one signal as the service sees it: the shared component, started and shut down
// once whatever the number of signals.
template <class Kind>
class SharedHandle final : public Kind {
 public:
  explicit SharedHandle(std::shared_ptr<SharedReceiver> shared) : shared_(std::move(shared)) {}
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    return shared_->Start(ctx, host);
  }
  Error Shutdown(const Context& ctx) override { return shared_->Shutdown(ctx); }

 private:
  // Shared ownership: the receiver component stays alive while any signal's handle still holds it.
  std::shared_ptr<SharedReceiver> shared_;
};

// Kind is the signal's receiver interface and Attach registers that signal's consumer. For
// example, creating traces and then logs with the same cfg gives two handles over one receiver
// that has both consumers; an equal configuration in another object gets its own receiver.
template <class Kind, class Attach>
Result<std::shared_ptr<Kind>> CreateShared(const receiver::Settings& set, const component::ConfigPtr& cfg, Attach attach) {
  // The settings are copied for the instance; the caller's stay as they are.
  receiver::Settings own = set;
  // The key is the configuration object's identity, not its contents. The lambda moves own out
  // only when a new receiver has to be built, so an existing one keeps the settings of the signal
  // that created it.
  auto shared = Receivers().LoadOrStore(sharedcomponent::IdentityKey(cfg),
                                        [&] { return OtlpReceiver::NewOtlpReceiver(cfg, std::move(own)); });
  // A receiver that could not be built gets no consumer, and the caller receives the constructor's
  // error.
  if (!shared.ok()) return shared.error();
  attach(*(*shared)->Unwrap());
  // The pointer is moved into the handle last, because the line above still reaches the receiver
  // through it.
  return std::shared_ptr<Kind>(std::make_shared<SharedHandle<Kind>>(std::move(shared).value()));
}

}  // namespace

// Both transports carry complete defaults but stay off, so this configuration does not pass
// Validate until a section is written. Writing "grpc:" alone yields a server on localhost:4317
// with a 524288-byte read buffer.
component::ConfigPtr CreateDefaultConfig() {
  configgrpc::ServerConfig grpcCfg = configgrpc::NewDefaultServerConfig();
  grpcCfg.NetAddr.Endpoint = "localhost:4317";
  grpcCfg.ReadBufferSize = kReadBufferSize;

  confighttp::ServerConfig httpServer = confighttp::NewDefaultServerConfig();
  httpServer.NetAddr.Endpoint = "localhost:4318";
  httpServer.NetAddr.Transport = confignet::TransportTypeTCP;
  // TLS and the three timeouts are reset over whatever the HTTP server package supplies: TLS
  // becomes unset and each timeout zero.
  httpServer.TLS = {};
  httpServer.ReadHeaderTimeout = {};
  httpServer.WriteTimeout = {};
  httpServer.IdleTimeout = {};

  HTTPConfig httpCfg;
  httpCfg.ServerConfig = std::move(httpServer);
  // This constructor stores the text as given, without the parsing and slash handling of
  // UnmarshalText, so the constants must already be decoded paths that begin with "/".
  httpCfg.TracesURLPath = SanitizedURLPath(std::string(kDefaultTracesURLPath));
  httpCfg.MetricsURLPath = SanitizedURLPath(std::string(kDefaultMetricsURLPath));
  httpCfg.LogsURLPath = SanitizedURLPath(std::string(kDefaultLogsURLPath));

  Config cfg;
  // Default() keeps the values aside without switching the section on: HasValue() stays false
  // until the configuration names the section, and decoding then starts from these values.
  cfg.Protocols.GRPC = configoptional::Optional<configgrpc::ServerConfig>::Default(std::move(grpcCfg));
  cfg.Protocols.HTTP = configoptional::Optional<HTTPConfig>::Default(std::move(httpCfg));
  return confmap::NewConfig(std::move(cfg));
}

Result<std::shared_ptr<receiver::Traces>> CreateTraces(const Context&, const receiver::Settings& set,
                                                       const component::ConfigPtr& cfg,
                                                       std::shared_ptr<consumer::Traces> next) {
  // The lambda takes next by reference and moves it out. That holds because CreateShared calls it
  // at most once and before returning.
  return CreateShared<receiver::Traces>(set, cfg, [&](OtlpReceiver& r) { r.RegisterTraceConsumer(std::move(next)); });
}

Result<std::shared_ptr<receiver::Metrics>> CreateMetrics(const Context&, const receiver::Settings& set,
                                                         const component::ConfigPtr& cfg,
                                                         std::shared_ptr<consumer::Metrics> next) {
  return CreateShared<receiver::Metrics>(set, cfg, [&](OtlpReceiver& r) { r.RegisterMetricsConsumer(std::move(next)); });
}

Result<std::shared_ptr<receiver::Logs>> CreateLogs(const Context&, const receiver::Settings& set,
                                                  const component::ConfigPtr& cfg, std::shared_ptr<consumer::Logs> next) {
  return CreateShared<receiver::Logs>(set, cfg, [&](OtlpReceiver& r) { r.RegisterLogsConsumer(std::move(next)); });
}

// Profiles attach to the same shared receiver as the other signals; only the handle's interface
// and the registered consumer differ.
Result<std::shared_ptr<xreceiver::Profiles>> CreateProfiles(const Context&, const receiver::Settings& set,
                                                            const component::ConfigPtr& cfg,
                                                            std::shared_ptr<xconsumer::Profiles> next) {
  return CreateShared<xreceiver::Profiles>(set, cfg, [&](OtlpReceiver& r) { r.RegisterProfilesConsumer(std::move(next)); });
}

// Profiles are offered at alpha stability while the other three signals are stable.
// CreateDefaultConfig is passed as a function, so the factory can make a fresh record when asked.
std::shared_ptr<xreceiver::Factory> NewFactory() {
  return xreceiver::NewFactory(component::MustNewType("otlp"), CreateDefaultConfig,
                               {xreceiver::WithTraces(CreateTraces, component::StabilityLevelStable),
                                xreceiver::WithMetrics(CreateMetrics, component::StabilityLevelStable),
                                xreceiver::WithLogs(CreateLogs, component::StabilityLevelStable),
                                xreceiver::WithProfiles(CreateProfiles, component::StabilityLevelAlpha)});
}

}  // namespace kes::otlpreceiver
