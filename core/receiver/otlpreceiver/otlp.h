// The OTLP receiver instance: one per configured receiver, serving every signal it was created
// for over at most one gRPC server and one HTTP server.
#pragma once

#include <memory>
#include <thread>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/config/configgrpc/configgrpc.h"
#include "core/config/confighttp/server.h"
#include "core/consumer/consumer.h"
#include "core/consumer/xconsumer.h"
#include "core/receiver/otlpreceiver/config.h"
#include "core/receiver/receiver.h"
#include "core/receiver/receiverhelper/obsreport.h"

namespace kes::otlpreceiver {

// Consumers are attached by the create calls before Start and only read afterwards; a consumer
// attached after Start gets no service or route. Start and Shutdown are called once each, by the
// shared component wrapper.
class otlpReceiver final : public component::Component {
 public:
  // cfg holds a Config; it is kept for the life of the instance.
  static Result<std::shared_ptr<otlpReceiver>> newOtlpReceiver(component::ConfigPtr cfg, receiver::Settings set);

  ~otlpReceiver() override;

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  Error Shutdown(const Context& ctx) override;

  // Each replaces the consumer attached before for its signal.
  void registerTraceConsumer(std::shared_ptr<consumer::Traces> tc) { nextTraces_ = std::move(tc); }
  void registerMetricsConsumer(std::shared_ptr<consumer::Metrics> mc) { nextMetrics_ = std::move(mc); }
  void registerLogsConsumer(std::shared_ptr<consumer::Logs> lc) { nextLogs_ = std::move(lc); }
  void registerProfilesConsumer(std::shared_ptr<xconsumer::Profiles> pc) { nextProfiles_ = std::move(pc); }

  // The address each server listens on once started (empty before, or without that transport).
  std::string GRPCAddr() const;
  std::string HTTPAddr() const { return httpAddr_; }

 private:
  otlpReceiver() = default;

  Error startGRPCServer(const Context& ctx, const std::shared_ptr<component::Host>& host);
  Error startHTTPServer(const Context& ctx, const std::shared_ptr<component::Host>& host);

  component::ConfigPtr cfgHolder_;
  const Config* cfg_ = nullptr;
  std::unique_ptr<configgrpc::Server> serverGRPC_;
  std::unique_ptr<confighttp::Server> serverHTTP_;
  std::shared_ptr<consumer::Traces> nextTraces_;
  std::shared_ptr<consumer::Metrics> nextMetrics_;
  std::shared_ptr<consumer::Logs> nextLogs_;
  std::shared_ptr<xconsumer::Profiles> nextProfiles_;
  // The HTTP serving thread (the gRPC server serves on threads of its own).
  std::jthread httpServeThread_;
  std::string httpAddr_;
  std::shared_ptr<receiverhelper::ObsReport> obsrepGRPC_;
  std::shared_ptr<receiverhelper::ObsReport> obsrepHTTP_;
  receiver::Settings settings_;
};

}  // namespace kes::otlpreceiver
