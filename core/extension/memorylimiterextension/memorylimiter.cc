#include "core/extension/memorylimiterextension/memorylimiter.h"

#include <grpcpp/support/status.h>

#include <algorithm>
#include <utility>

#include "core/pdata/kesgrpc/status.h"
#include "core/pdata/rpcstatus/rpcstatus.h"

namespace kes::memorylimiterextension {

namespace {

// The plain-text error reply of an HTTP server.
class RefusingHandler final : public extensionmiddleware::HTTPHandler {
 public:
  RefusingHandler(std::shared_ptr<memorylimiter::MemoryLimiter> ml, std::shared_ptr<extensionmiddleware::HTTPHandler> next)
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

std::string RefusalStatusDetails(int32_t code, const std::string& message, std::chrono::nanoseconds retry_delay) {
  // The message is the collector's own text (valid UTF-8), so the encoding cannot fail.
  return pdata::rpcstatus::MarshalProto(pdata::rpcstatus::Status{
                                            code, message,
                                            {pdata::rpcstatus::NewRetryInfo(std::max(retry_delay, std::chrono::nanoseconds::zero()))}})
      .value();
}

MemoryLimiterExtension::MemoryLimiterExtension(std::shared_ptr<memorylimiter::MemoryLimiter> ml,
                                               std::chrono::nanoseconds retry_delay)
    : mem_limiter_(std::move(ml)),
      details_(RefusalStatusDetails(grpc::StatusCode::RESOURCE_EXHAUSTED, "RESOURCE_EXHAUSTED", retry_delay)) {}

Error MemoryLimiterExtension::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  return mem_limiter_->Start(ctx, host);
}

Error MemoryLimiterExtension::Shutdown(const Context& ctx) { return mem_limiter_->Shutdown(ctx); }

Error MemoryLimiterExtension::RefusalError() const {
  return pdata::kesgrpc::NewStatusError(grpc::StatusCode::RESOURCE_EXHAUSTED, "RESOURCE_EXHAUSTED", details_);
}

Result<extensionmiddleware::WrapHTTPHandlerFunc> MemoryLimiterExtension::GetHTTPHandler(const Context&) {
  std::shared_ptr<memorylimiter::MemoryLimiter> ml = mem_limiter_;
  return extensionmiddleware::WrapHTTPHandlerFunc(
      [ml](const Context&, std::shared_ptr<extensionmiddleware::HTTPHandler> next)
          -> Result<std::shared_ptr<extensionmiddleware::HTTPHandler>> {
        return std::shared_ptr<extensionmiddleware::HTTPHandler>(std::make_shared<RefusingHandler>(ml, std::move(next)));
      });
}

pdata::kesgrpc::UnaryServerInterceptor MemoryLimiterExtension::UnaryServerInterceptor() const {
  std::shared_ptr<memorylimiter::MemoryLimiter> ml = mem_limiter_;
  Error refusal = RefusalError();
  return [ml, refusal](const Context& ctx, std::any req, const pdata::kesgrpc::UnaryServerInfo&,
                       const pdata::kesgrpc::UnaryHandler& handler) -> Result<std::any> {
    if (ml->MustRefuse()) return refusal;
    return handler(ctx, std::move(req));
  };
}

StreamServerInterceptor MemoryLimiterExtension::StreamServerInterceptor() const {
  std::shared_ptr<memorylimiter::MemoryLimiter> ml = mem_limiter_;
  Error refusal = RefusalError();
  return [ml, refusal](const Context& ctx, const StreamHandler& handler) -> Error {
    if (ml->MustRefuse()) return refusal;
    return handler(ctx);
  };
}

Result<std::vector<extensionmiddleware::GRPCServerOption>> MemoryLimiterExtension::GetGRPCServerOptions(
    const Context&) {
  return std::vector<extensionmiddleware::GRPCServerOption>{
      ChainUnaryInterceptor{UnaryServerInterceptor()},
      ChainStreamInterceptor{StreamServerInterceptor()},
  };
}

Result<std::shared_ptr<MemoryLimiterExtension>> NewMemoryLimiterExtension(const memorylimiter::Config& cfg,
                                                                 const log::Logger& logger,
                                                                 memorylimiter::Hooks hooks) {
  auto ml = memorylimiter::NewMemoryLimiter(cfg, logger, std::move(hooks));
  if (!ml.ok()) return ml.error();
  return std::make_shared<MemoryLimiterExtension>(std::move(ml).value(), cfg.CheckInterval);
}

}  // namespace kes::memorylimiterextension
