// The gRPC side of the Jaeger remote-sampling extension: the jaeger.api_v2.SamplingManager
// service, the standard health service (grpc.health.v1.Health: the server and
// "jaeger.api_v2.SamplingManager" serving) and server reflection, all three behind the server's
// interceptor chain, so the configured authentication applies to each.
//
// Threads: unary calls and reflection streams run on the gRPC server's synchronous threads; a
// health Watch holds no thread (callback API) and ends when the server shuts down.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "collection/extension/jaegerremotesampling/internal/source/source.h"
#include "core/component/component.h"
#include "core/component/telemetry.h"
#include "core/config/configgrpc/configgrpc.h"

namespace kes::jaegerremotesampling {

// The full name of the sampling-manager service.
inline constexpr const char* kSamplingManagerService = "jaeger.api_v2.SamplingManager";

class HealthServer;
namespace reflection {
class StreamCanceller;
}

class SamplingGRPCServer {
 public:
  SamplingGRPCServer(const component::TelemetrySettings& telemetry, const configgrpc::ServerConfig& settings,
                     std::shared_ptr<source::Source> strategy_store);
  ~SamplingGRPCServer();

  // Builds the server (its error unchanged), registers the services and listens ("failed to
  // listen on gRPC port: <cause>"). Serving runs on gRPC's own threads.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host);
  // "gRPC server is not running" when the server was never built; otherwise stops it gracefully
  // within ctx (the remaining calls are cancelled at its end) and succeeds.
  Error Shutdown(const Context& ctx);

  // The address listened on; empty before Start.
  std::string Addr() const;

 private:
  const component::TelemetrySettings telemetry_;
  const configgrpc::ServerConfig settings_;
  const std::shared_ptr<source::Source> strategy_store_;
  std::shared_ptr<HealthServer> health_;
  std::unique_ptr<reflection::StreamCanceller> reflection_;
  mutable std::mutex mu_;
  std::unique_ptr<configgrpc::Server> grpc_server_;
  bool built_ = false;
};

// Fails with "the strategy store has not been provided" without a store.
Result<std::unique_ptr<SamplingGRPCServer>> NewGRPC(const component::TelemetrySettings& telemetry,
                                                    const configgrpc::ServerConfig& settings,
                                                    std::shared_ptr<source::Source> strategy_store);

}  // namespace kes::jaegerremotesampling
