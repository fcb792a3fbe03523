// The health check over the standard gRPC health-checking protocol (grpc.health.v1.Health): the
// service name selects a node of the status tree ("" the collector, "extensions", or a pipeline
// ID); Check answers once, Watch streams every change of the serving status, List is not offered.
//
// Every call first passes the server's interceptor chain (client information, authentication):
// a Watch is admitted by it once, before its stream starts.
//
// Threads: calls run on the gRPC server's threads. Each Watch owns its subscription and waits on
// it in slices, so that a caller going away or the recovery time running out is noticed within a
// tenth of a second; it is the only sender on its stream.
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

// The serving status of an event: NOT_SERVING for a recoverable error older than the recovery
// duration (when those count) and for a permanent error (when those count); else SERVING for OK
// and the two lesser errors, NOT_SERVING for the rest.
ServingStatus ToServingStatus(const ComponentHealthConfig& cfg, const collection::status::Event& ev,
                              std::chrono::system_clock::time_point now);

class GRPCServer final : public ::grpc::health::v1::Health::Service, public component::Component {
 public:
  GRPCServer(const GRPCConfig& cfg, const ComponentHealthConfig& component_health,
             const component::TelemetrySettings& telemetry,
             std::shared_ptr<collection::status::Aggregator> aggregator);
  ~GRPCServer() override;

  grpc::Status Check(grpc::ServerContext* ctx, const ::grpc::health::v1::HealthCheckRequest* req,
                     ::grpc::health::v1::HealthCheckResponse* rsp) override;
  grpc::Status Watch(grpc::ServerContext* ctx, const ::grpc::health::v1::HealthCheckRequest* req,
                     grpc::ServerWriter<::grpc::health::v1::HealthCheckResponse>* writer) override;
  grpc::Status List(grpc::ServerContext* ctx, const ::grpc::health::v1::HealthListRequest* req,
                    ::grpc::health::v1::HealthListResponse* rsp) override;

  // Builds the server, registers the service behind the server's interceptor chain and starts
  // listening; the transport's failure is returned unchanged.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  // Stops accepting calls and waits for the running ones until the context's deadline.
  Error Shutdown(const Context& ctx) override;

  // The address listened on; empty before Start.
  std::string Addr() const;

 private:
  GRPCConfig config_;
  ComponentHealthConfig component_health_;
  component::TelemetrySettings telemetry_;
  std::shared_ptr<collection::status::Aggregator> aggregator_;
  mutable std::mutex mu_;
  std::unique_ptr<configgrpc::Server> grpc_server_;
};

// The service as the gRPC server sees it: admits each call through the interceptor chain, then
// hands it to the GRPCServer it was made for (which must outlive the gRPC server).
std::unique_ptr<grpc::Service> NewInterceptedService(GRPCServer* server,
                                                    pdata::kesgrpc::UnaryServerInterceptor interceptor);

}  // namespace kes::healthcheck
