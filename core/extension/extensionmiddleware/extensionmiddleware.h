// The contracts of middleware extensions: wrapping HTTP round trippers and handlers, and extra
// options for gRPC clients and servers. The HTTP types are those of the authentication contracts.
#pragma once

#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>

#include <functional>
#include <memory>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/extension/extensionauth/extensionauth.h"
#include "core/pdata/kesgrpc/service.h"

namespace kes::extensionmiddleware {

// Serves one incoming HTTP request (the server-side counterpart of a round tripper).
class HTTPHandler {
 public:
  virtual ~HTTPHandler() = default;
  virtual Result<extensionauth::HTTPResponse> ServeHTTP(extensionauth::HTTPRequest req) = 0;
};

// Wraps the client transport's round tripper.
using WrapRoundTripperFunc = std::function<Result<std::shared_ptr<extensionauth::RoundTripper>>(
    const Context& ctx, std::shared_ptr<extensionauth::RoundTripper> base)>;
// Wraps the server's handler.
using WrapHTTPHandlerFunc =
    std::function<Result<std::shared_ptr<HTTPHandler>>(const Context& ctx, std::shared_ptr<HTTPHandler> base)>;
// An option applied to a gRPC client's channel arguments before it dials.
using GRPCClientOption = std::function<void(grpc::ChannelArguments&)>;
// An option applied to a gRPC server's builder before it starts.
using GRPCServerOption = std::function<void(grpc::ServerBuilder&)>;

// A server option that leaves the builder as it is and carries an interceptor for the server's own
// chain, which runs before the call's handler (interceptors installed on a gRPC C++ builder run only
// once the handler is committed, too late to refuse a call). The gRPC server settings find it with
// GRPCServerOption::target<GRPCUnaryServerInterceptorOption>() and run it after the client
// information and authentication, in the order the middlewares are listed.
struct GRPCUnaryServerInterceptorOption {
  pdata::kesgrpc::UnaryServerInterceptor interceptor;
  void operator()(grpc::ServerBuilder&) const {}
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual Result<WrapRoundTripperFunc> GetHTTPRoundTripper(const Context& ctx) = 0;
};

class HTTPServer {
 public:
  virtual ~HTTPServer() = default;
  virtual Result<WrapHTTPHandlerFunc> GetHTTPHandler(const Context& ctx) = 0;
};

class GRPCClient {
 public:
  virtual ~GRPCClient() = default;
  virtual Result<std::vector<GRPCClientOption>> GetGRPCClientOptions(const Context& ctx) = 0;
};

class GRPCServer {
 public:
  virtual ~GRPCServer() = default;
  virtual Result<std::vector<GRPCServerOption>> GetGRPCServerOptions(const Context& ctx) = 0;
};

}  // namespace kes::extensionmiddleware
