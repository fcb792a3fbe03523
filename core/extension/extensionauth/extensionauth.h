// The authentication contracts that extensions offer: server-side checking of incoming requests,
// client-side credentials for outgoing HTTP requests and gRPC calls. The transports reach an
// extension through these contracts and adapt them to their own libraries.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::extensionauth {

// Request headers or gRPC metadata: each name with its values.
using Headers = std::map<std::string, std::vector<std::string>>;

// Checks an incoming request. The returned context may carry what the check established (the
// client information of the request); an error refuses the request.
class Server {
 public:
  virtual ~Server() = default;
  virtual Result<Context> Authenticate(const Context& ctx, const Headers& headers) = 0;
};

// An outgoing HTTP request as the client transport sends it.
struct HTTPRequest {
  Context ctx;
  std::string method;
  std::string url;
  Headers headers;
  std::string body;
};

struct HTTPResponse {
  int status_code = 0;
  Headers headers;
  std::string body;
};

// Sends one request and returns its response. An authenticating round tripper changes the
// request (usually its headers) and passes it to the one it wraps.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<HTTPResponse> RoundTrip(HTTPRequest req) = 0;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // A round tripper that adds the credentials and then calls base.
  virtual Result<std::shared_ptr<extensionauth::RoundTripper>> RoundTripper(
      std::shared_ptr<extensionauth::RoundTripper> base) = 0;
};

// Credentials attached to every gRPC call.
class PerRPCCredentials {
 public:
  virtual ~PerRPCCredentials() = default;
  // The metadata to add to a call to the given service URI.
  virtual Result<std::map<std::string, std::string>> GetRequestMetadata(const Context& ctx,
                                                                        std::string_view service_uri) = 0;
  // Whether the credentials may only travel over a secure channel.
  virtual bool RequireTransportSecurity() const = 0;
};

class GRPCClient {
 public:
  virtual ~GRPCClient() = default;
  virtual Result<std::shared_ptr<extensionauth::PerRPCCredentials>> PerRPCCredentials() = 0;
};

}  // namespace kes::extensionauth
