#include "core/extension/memorylimiterextension/memorylimiter.h"

#include <grpcpp/support/status.h>

#include <utility>

#include "core/pdata/internal/kesgrpc/status.h"

namespace kes::memorylimiterextension {

namespace {

constexpr const char* kRetryInfoTypeURL = "type.googleapis.com/google.rpc.RetryInfo";

void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A varint field; zero values are left out, as proto3 does.
void appendVarintField(std::string& out, uint32_t field, uint64_t v) {
  if (v == 0) return;
  appendVarint(out, static_cast<uint64_t>(field) << 3);
  appendVarint(out, v);
}

void appendBytesField(std::string& out, uint32_t field, const std::string& v) {
  appendVarint(out, (static_cast<uint64_t>(field) << 3) | 2);
  appendVarint(out, v.size());
  out.append(v);
}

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
  const int64_t total = retry_delay.count() < 0 ? 0 : retry_delay.count();
  std::string duration;  // google.protobuf.Duration
  appendVarintField(duration, 1, static_cast<uint64_t>(total / 1'000'000'000));
  appendVarintField(duration, 2, static_cast<uint64_t>(total % 1'000'000'000));
  std::string retry_info;  // google.rpc.RetryInfo
  appendBytesField(retry_info, 1, duration);
  std::string any;  // google.protobuf.Any
  appendBytesField(any, 1, kRetryInfoTypeURL);
  appendBytesField(any, 2, retry_info);
  std::string status;  // google.rpc.Status
  appendVarintField(status, 1, static_cast<uint64_t>(static_cast<uint32_t>(code)));
  if (!message.empty()) appendBytesField(status, 2, message);
  appendBytesField(status, 3, any);
  return status;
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
