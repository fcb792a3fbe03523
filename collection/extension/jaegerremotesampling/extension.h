// The Jaeger remote-sampling extension: answers the sampling-strategy requests of Jaeger-protocol
// tracing clients over HTTP ("/sampling?service=<name>", JSON) and gRPC
// (jaeger.api_v2.SamplingManager, with health and reflection), from one store: a strategies
// document (file or URL, optionally reloaded) or another sampling service (optionally cached).
//
// Lifecycle: the store and the servers are built by Start, in that order; a failed Start leaves
// what it started running for Shutdown, which stops the servers, then closes the connection, the
// cache and the store, logging failures and returning none.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collection/extension/jaegerremotesampling/config.h"
#include "collection/extension/jaegerremotesampling/grpc_server.h"
#include "collection/extension/jaegerremotesampling/http_server.h"
#include "collection/extension/jaegerremotesampling/internal/source/source.h"
#include "core/base/clock.h"
#include "core/component/telemetry.h"
#include "core/extension/extension.h"

namespace kes::jaegerremotesampling {

class JRSExtension final : public extension::Extension {
 public:
  JRSExtension(const Config& cfg, const component::TelemetrySettings& telemetry, std::shared_ptr<const Clock> clock);
  ~JRSExtension() override;

  // "failed to create the local file strategy store: <cause>", "failed to create the remote
  // strategy store: <cause>", "error while creating|starting the HTTP|gRPC server: <cause>".
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  // Always succeeds; failures are logged.
  Error Shutdown(const Context& ctx) override;

  // The addresses listened on; empty while not serving.
  std::string HTTPAddr() const { return http_server_ ? http_server_->Addr() : std::string(); }
  std::string GRPCAddr() const { return grpc_server_ ? grpc_server_->Addr() : std::string(); }

 private:
  const Config cfg_;
  const component::TelemetrySettings telemetry_;
  const std::shared_ptr<const Clock> clock_;
  std::unique_ptr<SamplingHTTPServer> http_server_;
  std::unique_ptr<SamplingGRPCServer> grpc_server_;
  std::shared_ptr<source::Source> sampling_store_;
  // Run at shutdown, in order, after the servers stopped.
  std::vector<std::function<Error()>> closers_;
  bool file_store_ = false;
};

std::shared_ptr<JRSExtension> NewExtension(const Config& cfg, const component::TelemetrySettings& telemetry,
                                           std::shared_ptr<const Clock> clock = SystemClock());

}  // namespace kes::jaegerremotesampling
