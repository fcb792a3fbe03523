// The component-status health check: watches every component status event, records it into its
// aggregator and serves the aggregate over gRPC (grpc_server.h) and HTTP (http_server.h).
//
// Threads: one recording thread per instance, from creation until Shutdown, the only caller of
// RecordStatus. ComponentStatusChanged hands each event over and returns once the recording
// thread has taken it. Until Ready, only Starting events are recorded; the others wait in arrival
// order and are recorded when Ready comes, so aggregates never show OK or an error before the
// pipelines are ready.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "collection/internal/healthcheck/config.h"
#include "collection/internal/healthcheck/grpc_server.h"
#include "collection/internal/healthcheck/http_server.h"
#include "collection/pkg/status/aggregator.h"
#include "core/component/componentstatus/componentstatus.h"
#include "core/extension/extension.h"
#include "core/extension/extensioncapabilities/extensioncapabilities.h"

namespace kes::healthcheck {

class HealthCheckExtension final : public extension::Extension,
                                   public extensioncapabilities::PipelineWatcher,
                                   public extensioncapabilities::ConfigWatcher,
                                   public componentstatus::Watcher {
 public:
  // Builds the aggregator and the configured services and starts the recording thread.
  static Result<std::shared_ptr<HealthCheckExtension>> New(const Context& ctx, const Config& cfg,
                                                           const extension::Settings& set);
  ~HealthCheckExtension() override;

  // Starts the gRPC service, then the HTTP service; the first failure is returned.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  // Once: reports itself Stopped, ends the event queue, closes the aggregator (ending every
  // Watch), then shuts the services down; their failures joined.
  Error Shutdown(const Context& ctx) override;
  void ComponentStatusChanged(const componentstatus::InstanceIDPtr& source,
                              const componentstatus::EventPtr& event) override;
  Error NotifyConfig(const Context& ctx, const confmap::Conf& conf) override;
  Error Ready() override;
  Error NotReady() override { return Error(); }

  const std::shared_ptr<collection::status::Aggregator>& aggregator() const { return aggregator_; }
  // The services' addresses (empty when not configured or not started).
  std::string HTTPAddr() const { return http_ ? http_->Addr() : std::string(); }
  std::string GRPCAddr() const { return grpc_ ? grpc_->Addr() : std::string(); }

 private:
  struct EventSourcePair {
    componentstatus::InstanceIDPtr source;
    componentstatus::EventPtr event;
  };
  HealthCheckExtension(const Config& cfg, const component::TelemetrySettings& telemetry);
  void RecordLoop();
  void CloseEvents();

  Config config_;
  component::TelemetrySettings telemetry_;
  std::shared_ptr<collection::status::Aggregator> aggregator_;
  std::unique_ptr<GRPCServer> grpc_;
  std::unique_ptr<HTTPServer> http_;
  std::vector<component::Component*> subcomponents_;

  // The event hand-over (a queue without buffer) and the ready signal.
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<EventSourcePair> slot_;
  uint64_t put_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
  bool ready_ = false;
  std::shared_ptr<component::Host> host_;
  bool shut_down_ = false;
  std::jthread recorder_;
};

}  // namespace kes::healthcheck
