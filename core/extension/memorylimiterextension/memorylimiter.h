// The memory limiter extension: refuses whole requests at the servers' door while its memory
// limiter core says memory use is at or above the soft limit. HTTP and gRPC servers whose settings
// name it as a middleware wrap their handlers with it: a refused HTTP request is answered 429, a
// refused gRPC call or stream gets RESOURCE_EXHAUSTED with a google.rpc.RetryInfo detail, so that
// a client retries after the delay.
//
// Each extension owns one core with its own checking thread; every wrapper's test is one atomic
// read, safe from any number of request threads.
#pragma once

#include <grpcpp/server_builder.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/extension/extension.h"
#include "core/extension/extensionmiddleware/extensionmiddleware.h"
#include "core/log/logger.h"
#include "core/internal/memorylimiter/memorylimiter.h"
#include "core/pdata/kesgrpc/service.h"

namespace kes::memorylimiterextension {

// The rest of a streaming call: runs the stream to its end and returns its final error.
using StreamHandler = std::function<Error(const Context& ctx)>;
// Runs around every new stream; returns what handler returns, or its own error without calling
// handler.
using StreamServerInterceptor = std::function<Error(const Context& ctx, const StreamHandler& handler)>;

// The server options the extension hands to a gRPC server: they leave the builder as it is and
// carry interceptors for the server's own chain, which runs before the handler (see
// extensionmiddleware::GRPCUnaryServerInterceptorOption).
using ChainUnaryInterceptor = extensionmiddleware::GRPCUnaryServerInterceptorOption;
struct ChainStreamInterceptor {
  StreamServerInterceptor interceptor;
  void operator()(grpc::ServerBuilder&) const {}
};

// The serialised google.rpc.Status {code, message, details: [google.rpc.RetryInfo{retry_delay}]}
// sent beside a refusal; retry_delay is written as a google.protobuf.Duration.
std::string RefusalStatusDetails(int32_t code, const std::string& message, std::chrono::nanoseconds retry_delay);

class MemoryLimiterExtension final : public extension::Extension,
                                     public extensionmiddleware::HTTPServer,
                                     public extensionmiddleware::GRPCServer {
 public:
  // retry_delay: the delay a refused gRPC client is told to wait (the core's check interval: the
  // soonest the answer can change).
  MemoryLimiterExtension(std::shared_ptr<memorylimiter::MemoryLimiter> ml, std::chrono::nanoseconds retry_delay);

  // The core's Start and Shutdown; they never fail.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  Error Shutdown(const Context& ctx) override;

  bool MustRefuse() const { return mem_limiter_->MustRefuse(); }

  // A wrapper that answers 429 with the plain-text reason phrase while refusing and otherwise
  // hands the request to the wrapped handler unchanged. Never fails.
  Result<extensionmiddleware::WrapHTTPHandlerFunc> GetHTTPHandler(const Context& ctx) override;

  // Two options: a ChainUnaryInterceptor, then a ChainStreamInterceptor. Never fails.
  Result<std::vector<extensionmiddleware::GRPCServerOption>> GetGRPCServerOptions(const Context& ctx) override;

  // The interceptors the options carry.
  pdata::kesgrpc::UnaryServerInterceptor UnaryServerInterceptor() const;
  memorylimiterextension::StreamServerInterceptor StreamServerInterceptor() const;

  // The error of a refused call: RESOURCE_EXHAUSTED, message "RESOURCE_EXHAUSTED", with the
  // RetryInfo detail.
  Error RefusalError() const;

 private:
  std::shared_ptr<memorylimiter::MemoryLimiter> mem_limiter_;
  const std::string details_;
};

// Builds the core (configuration, logger, hooks) and wraps it; the core's error is returned.
Result<std::shared_ptr<MemoryLimiterExtension>> NewMemoryLimiterExtension(const memorylimiter::Config& cfg,
                                                                 const log::Logger& logger,
                                                                 memorylimiter::Hooks hooks = {});

}  // namespace kes::memorylimiterextension
