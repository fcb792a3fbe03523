#include "core/extension/memorylimiterextension/memorylimiter.h"

#include <grpcpp/support/status.h>

#include <algorithm>
#include <utility>

#include "core/pdata/kesgrpc/status.h"
#include "core/pdata/rpcstatus/rpcstatus.h"

namespace kes::memorylimiterextension {

namespace {

// The plain-text error reply of an HTTP server.
class refusingHandler final : public extensionmiddleware::HTTPHandler {
 public:
  refusingHandler(std::shared_ptr<memorylimiter::MemoryLimiter> ml, std::shared_ptr<extensionmiddleware::HTTPHandler> next)
      : ml_(std::move(ml)), next_(std::move(next)) {}

  Result<extensionauth::HTTPResponse> ServeHTTP(extensionauth::HTTPRequest req) override {
    if (ml_->MustRefuse()) {
      extensionauth::HTTPResponse resp;
      resp.status_code = 429;
      resp.headers["Content-Type"] = {"text/plain; charset=utf-8"};
      resp.headers["X-Content-Type-Options"] = {"nosniff"};
      resp.body = "Too Many Requests\n";
      return resp;
    }
    return next_->ServeHTTP(std::move(req));
  }

 private:
  std::shared_ptr<memorylimiter::MemoryLimiter> ml_;
  std::shared_ptr<extensionmiddleware::HTTPHandler> next_;
};

}  // namespace

std::string refusalStatusDetails(int32_t code, const std::string& message, std::chrono::nanoseconds retry_delay) {
  // The message is the collector's own text (valid UTF-8), so the encoding cannot fail.
  return pdata::rpcstatus::MarshalProto(pdata::rpcstatus::Status{
                                            code, message,
                                            {pdata::rpcstatus::NewRetryInfo(std::max(retry_delay, std::chrono::nanoseconds::zero()))}})
      .value();
}

memoryLimiterExtension::memoryLimiterExtension(std::shared_ptr<memorylimiter::MemoryLimiter> ml,
                                               std::chrono::nanoseconds retry_delay)
    : memLimiter_(std::move(ml)),
      details_(refusalStatusDetails(grpc::StatusCode::RESOURCE_EXHAUSTED, "RESOURCE_EXHAUSTED", retry_delay)) {}

Error memoryLimiterExtension::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  return memLimiter_->Start(ctx, host);
}

Error memoryLimiterExtension::Shutdown(const Context& ctx) { return memLimiter_->Shutdown(ctx); }

Error memoryLimiterExtension::RefusalError() const {
  return pdata::kesgrpc::NewStatusError(grpc::StatusCode::RESOURCE_EXHAUSTED, "RESOURCE_EXHAUSTED", details_);
}

Result<extensionmiddleware::WrapHTTPHandlerFunc> memoryLimiterExtension::GetHTTPHandler(const Context&) {
  std::shared_ptr<memorylimiter::MemoryLimiter> ml = memLimiter_;
  return extensionmiddleware::WrapHTTPHandlerFunc(
      [ml](const Context&, std::shared_ptr<extensionmiddleware::HTTPHandler> next)
          -> Result<std::shared_ptr<extensionmiddleware::HTTPHandler>> {
        return std::shared_ptr<extensionmiddleware::HTTPHandler>(std::make_shared<refusingHandler>(ml, std::move(next)));
      });
}

pdata::kesgrpc::UnaryServerInterceptor memoryLimiterExtension::UnaryServerInterceptor() const {
  std::shared_ptr<memorylimiter::MemoryLimiter> ml = memLimiter_;
  Error refusal = RefusalError();
  return [ml, refusal](const Context& ctx, std::any req, const pdata::kesgrpc::UnaryServerInfo&,
                       const pdata::kesgrpc::UnaryHandler& handler) -> Result<std::any> {
    if (ml->MustRefuse()) return refusal;
    return handler(ctx, std::move(req));
  };
}

StreamServerInterceptor memoryLimiterExtension::StreamServerInterceptor() const {
  std::shared_ptr<memorylimiter::MemoryLimiter> ml = memLimiter_;
  Error refusal = RefusalError();
  return [ml, refusal](const Context& ctx, const StreamHandler& handler) -> Error {
    if (ml->MustRefuse()) return refusal;
    return handler(ctx);
  };
}

Result<std::vector<extensionmiddleware::GRPCServerOption>> memoryLimiterExtension::GetGRPCServerOptions(
    const Context&) {
  return std::vector<extensionmiddleware::GRPCServerOption>{
      ChainUnaryInterceptor{UnaryServerInterceptor()},
      ChainStreamInterceptor{StreamServerInterceptor()},
  };
}

Result<std::shared_ptr<memoryLimiterExtension>> newMemoryLimiter(const memorylimiter::Config& cfg,
                                                                 const log::Logger& logger,
                                                                 memorylimiter::Hooks hooks) {
  auto ml = memorylimiter::NewMemoryLimiter(cfg, logger, std::move(hooks));
  if (!ml.ok()) return ml.error();
  return std::make_shared<memoryLimiterExtension>(std::move(ml).value(), cfg.CheckInterval);
}

}  // namespace kes::memorylimiterextension
