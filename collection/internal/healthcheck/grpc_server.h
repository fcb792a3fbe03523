// The health check over the standard gRPC health-checking protocol (grpc.health.v1.Health): the
// service name selects a node of the status tree ("" the collector, "extensions", or a pipeline
// ID); Check answers once, Watch streams every change of the serving status, List is not offered.
//
// Every call first passes the server's interceptor chain (instrumentation, client information,
// authentication, middlewares; pdata::kesgrpc::AdmitCall): a Watch is admitted once, before its
// stream starts.
//
// Threads: Check and List run on the server's synchronous threads. Watch uses gRPC's callback API
// and holds no thread while it waits: the aggregator calls it back after each change (on the
// recording thread), a gRPC alarm after the recovery time, gRPC after each write and at the
// caller's cancellation. One mutex per watch orders these; the watch is the only writer on its
// stream and has at most one write in flight, the newest serving status waiting behind it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "collection/internal/healthcheck/config.h"
#include "collection/internal/healthcheck/proto/health.grpc.pb.h"
#include "collection/pkg/status/aggregator.h"
#include "core/component/component.h"
#include "core/component/telemetry.h"
#include "core/config/configgrpc/configgrpc.h"
#include "core/pdata/kesgrpc/service.h"

namespace kes::healthcheck {

using ServingStatus = ::grpc::health::v1::HealthCheckResponse::ServingStatus;

// The serving status of an event: NOT_SERVING for a recoverable error from its recovery deadline
// on (when those count, ComponentHealthConfig::RecoveryElapsed) and for a permanent error (when
// those count); else SERVING for OK and the two lesser errors, NOT_SERVING for the rest.
ServingStatus ToServingStatus(const ComponentHealthConfig& cfg, const collection::status::Event& ev,
                              std::chrono::system_clock::time_point now);

class GRPCServer final : public component::Component {
 public:
  GRPCServer(const GRPCConfig& cfg, const ComponentHealthConfig& component_health,
             const component::TelemetrySettings& telemetry,
             std::shared_ptr<collection::status::Aggregator> aggregator);
  ~GRPCServer() override;

  // Builds the server, registers the service behind the server's interceptor chain and starts
  // listening; the transport's failure is returned unchanged.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  // Stops accepting calls and waits for the running ones until the context's deadline.
  Error Shutdown(const Context& ctx) override;

  // The address listened on; empty before Start.
  std::string Addr() const;

  // The answer of Check for one service name (NOT_FOUND "Service not found." for no node).
  grpc::Status Check(const std::string& service, ::grpc::health::v1::HealthCheckResponse* rsp) const;
  const ComponentHealthConfig& component_health() const { return component_health_; }
  const std::shared_ptr<collection::status::Aggregator>& aggregator() const { return aggregator_; }

 private:
  GRPCConfig config_;
  ComponentHealthConfig component_health_;
  component::TelemetrySettings telemetry_;
  std::shared_ptr<collection::status::Aggregator> aggregator_;
  mutable std::mutex mu_;
  std::unique_ptr<configgrpc::Server> grpc_server_;
};

// The service as the gRPC server sees it (Check and List synchronous, Watch on the callback API):
// admits each call through the interceptor chain, then answers for server, which must outlive the
// gRPC server.
std::unique_ptr<grpc::Service> NewHealthService(GRPCServer* server, pdata::kesgrpc::UnaryServerInterceptor interceptor);

}  // namespace kes::healthcheck
