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
class OtlpReceiver final : public component::Component {
 public:
  // cfg holds a Config; it is kept for the life of the instance.
  static Result<std::shared_ptr<OtlpReceiver>> NewOtlpReceiver(component::ConfigPtr cfg, receiver::Settings set);

  ~OtlpReceiver() override;

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  Error Shutdown(const Context& ctx) override;

  // Each replaces the consumer attached before for its signal.
  void RegisterTraceConsumer(std::shared_ptr<consumer::Traces> tc) { next_traces_ = std::move(tc); }
  void RegisterMetricsConsumer(std::shared_ptr<consumer::Metrics> mc) { next_metrics_ = std::move(mc); }
  void RegisterLogsConsumer(std::shared_ptr<consumer::Logs> lc) { next_logs_ = std::move(lc); }
  void RegisterProfilesConsumer(std::shared_ptr<xconsumer::Profiles> pc) { next_profiles_ = std::move(pc); }

  // The address each server listens on once started (empty before, or without that transport).
  std::string GRPCAddr() const;
  std::string HTTPAddr() const { return http_addr_; }

 private:
  OtlpReceiver() = default;

  Error StartGRPCServer(const Context& ctx, const std::shared_ptr<component::Host>& host);
  Error StartHTTPServer(const Context& ctx, const std::shared_ptr<component::Host>& host);

  component::ConfigPtr cfg_holder_;
  const Config* cfg_ = nullptr;
  std::unique_ptr<configgrpc::Server> server_grpc_;
  std::unique_ptr<confighttp::Server> server_http_;
  std::shared_ptr<consumer::Traces> next_traces_;
  std::shared_ptr<consumer::Metrics> next_metrics_;
  std::shared_ptr<consumer::Logs> next_logs_;
  std::shared_ptr<xconsumer::Profiles> next_profiles_;
  // The HTTP serving thread (the gRPC server serves on threads of its own).
  std::jthread http_serve_thread_;
  std::string http_addr_;
  std::shared_ptr<receiverhelper::ObsReport> obsrep_grpc_;
  std::shared_ptr<receiverhelper::ObsReport> obsrep_http_;
  receiver::Settings settings_;
};

}  // namespace kes::otlpreceiver
