// The settings block of every HTTP client (ClientConfig) and the client it builds (ToClient).
//
// A request passes, outermost first: telemetry instrumentation, compression, fixed headers, the
// authenticator, middlewares in list order, then the transport (libcurl: connection reuse, TLS
// from the TLS settings, proxy, HTTP/2 over TLS when offered).
//
// Redirects are followed by Client::Do (at most 10). A redirect to another origin (scheme, host or
// port) carries neither the credentials of the authenticator nor the fixed headers (their values
// are secrets) nor the request's own Authorization, Proxy-Authorization and Cookie headers.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/config/configauth/configauth.h"
#include "core/config/configcompression/compression.h"
#include "core/config/confighttp/compression.h"
#include "core/config/confighttp/server.h"
#include "core/config/configmiddleware/configmiddleware.h"
#include "core/config/configopaque/opaque.h"
#include "core/config/configoptional/optional.h"
#include "core/config/configtls/configtls.h"
#include "core/extension/extensionauth/extensionauth.h"

namespace kes::confighttp {

using RoundTripper = extensionauth::RoundTripper;
using ClientRequest = extensionauth::HTTPRequest;
using ClientResponse = extensionauth::HTTPResponse;

// An empty section: its presence turns the cookie jar on.
struct CookiesConfig {
  template <class V>
  void Visit(V&) {}
};

// An option of ToClient.
class ToClientOption {
 public:
  virtual ~ToClientOption() = default;

 private:
  virtual void PrivateToClientOption() = 0;
};

// Refuses response bodies longer than limit bytes (0: no limit): the exchange fails with
// "response body larger than <limit> bytes" (Do adds its method and URL prefix) and nothing
// of the body is kept.
std::shared_ptr<ToClientOption> WithMaxResponseBodySize(int64_t limit);

// The client a component keeps for its lifetime. Safe for concurrent requests.
class Client {
 public:
  Client(std::shared_ptr<RoundTripper> transport, std::chrono::nanoseconds timeout);

  // Sends req through the round trippers and follows redirects. The whole exchange, redirects
  // and body included, is bounded by the client's timeout and by req.ctx. A response of any
  // status is a result; failures to exchange are errors.
  Result<ClientResponse> Do(ClientRequest req) const;

  // The outermost round tripper.
  const std::shared_ptr<RoundTripper>& Transport() const { return transport_; }
  std::chrono::nanoseconds Timeout() const { return timeout_; }

 private:
  std::shared_ptr<RoundTripper> transport_;
  std::chrono::nanoseconds timeout_;
};

struct ClientConfig {
  // The component's target; not read by ToClient.
  std::string Endpoint;
  // A fixed proxy for every request; empty: the proxy environment variables.
  std::string ProxyURL;
  configtls::ClientConfig TLS;
  // Receive and send buffer sizes in bytes; 0 or less: the transport's own.
  int ReadBufferSize = 0;
  int WriteBufferSize = 0;
  // The limit of each exchange, reading of the response body included; 0: none.
  std::chrono::nanoseconds Timeout{};
  // Headers set on every request.
  configopaque::MapList Headers;
  configoptional::Optional<configauth::Config> Auth;
  // Content coding of request bodies.
  configcompression::Type Compression;
  configcompression::CompressionParams CompressionParams;
  // Idle connections kept over all hosts; 0: no limit.
  int MaxIdleConns = 100;
  // Idle connections kept per host; 0: only MaxIdleConns bounds them (libcurl has no per-host
  // default of its own).
  int MaxIdleConnsPerHost = 0;
  // Connections per host including active ones; 0: no limit.
  int MaxConnsPerHost = 0;
  // How long an idle connection stays usable; 0: no limit.
  std::chrono::nanoseconds IdleConnTimeout = std::chrono::seconds(90);
  // One request per connection.
  bool DisableKeepAlives = false;
  // Health checks of idle connections: above 0, a connection without traffic for this long is
  // probed, and closed when the probe is not answered within HTTP2PingTimeout (0: 15 s). libcurl
  // sends no HTTP/2 PING of its own, so the probes are TCP keep-alive probes (see curl_transport.h).
  std::chrono::nanoseconds HTTP2ReadIdleTimeout{};
  std::chrono::nanoseconds HTTP2PingTimeout{};
  configoptional::Optional<CookiesConfig> Cookies;
  // Offer HTTP/2 in the TLS negotiation.
  bool ForceAttemptHTTP2 = true;
  std::vector<configmiddleware::Config> Middlewares;

  template <class V>
  void Visit(V& v) {
    v("endpoint", Endpoint, confmap::kOmitEmpty);
    v("proxy_url", ProxyURL, confmap::kOmitEmpty);
    v("tls", TLS, confmap::kOmitEmpty);
    v("read_buffer_size", ReadBufferSize, confmap::kOmitEmpty);
    v("write_buffer_size", WriteBufferSize, confmap::kOmitEmpty);
    v("timeout", Timeout, confmap::kOmitEmpty);
    v("headers", Headers, confmap::kOmitEmpty);
    v("auth", Auth, confmap::kOmitEmpty);
    v("compression", Compression, confmap::kOmitEmpty);
    v("compression_params", CompressionParams, confmap::kOmitEmpty);
    v("max_idle_conns", MaxIdleConns);
    v("max_idle_conns_per_host", MaxIdleConnsPerHost, confmap::kOmitEmpty);
    v("max_conns_per_host", MaxConnsPerHost, confmap::kOmitEmpty);
    v("idle_conn_timeout", IdleConnTimeout);
    v("disable_keep_alives", DisableKeepAlives, confmap::kOmitEmpty);
    v("http2_read_idle_timeout", HTTP2ReadIdleTimeout, confmap::kOmitEmpty);
    v("http2_ping_timeout", HTTP2PingTimeout, confmap::kOmitEmpty);
    v("cookies", Cookies, confmap::kOmitEmpty);
    v("force_attempt_http2", ForceAttemptHTTP2);
    v("middlewares", Middlewares, confmap::kOmitEmpty);
  }

  // The compression level must suit the compression type.
  Error Validate() const;

  // Builds the client. extensions may be null (the host has none). With a compression type and
  // level 0, writes the codec's default level (-1) back into this configuration.
  Result<std::shared_ptr<Client>> ToClient(const Context& ctx, const Extensions* extensions,
                                           const component::TelemetrySettings& settings,
                                           const std::vector<std::shared_ptr<ToClientOption>>& opts = {});
};

ClientConfig NewDefaultClientConfig();

// Sets the fixed headers on every request (a "Host" entry sets the request's host).
class HeaderRoundTripper final : public RoundTripper {
 public:
  HeaderRoundTripper(std::shared_ptr<RoundTripper> next, configopaque::MapList headers)
      : next_(std::move(next)), headers_(std::move(headers)) {}
  Result<ClientResponse> RoundTrip(ClientRequest req) override;

 private:
  std::shared_ptr<RoundTripper> next_;
  configopaque::MapList headers_;
};

// Compresses request bodies (newCompressRoundTripper): a request that already has a
// Content-Encoding passes unchanged.
class CompressRoundTripper final : public RoundTripper {
 public:
  static Result<std::shared_ptr<CompressRoundTripper>> New(std::shared_ptr<RoundTripper> next,
                                                           const configcompression::Type& type,
                                                           const configcompression::CompressionParams& params);
  CompressRoundTripper(std::shared_ptr<RoundTripper> next, std::string type, std::shared_ptr<Compressor> c)
      : next_(std::move(next)), type_(std::move(type)), compressor_(std::move(c)) {}
  Result<ClientResponse> RoundTrip(ClientRequest req) override;

 private:
  std::shared_ptr<RoundTripper> next_;
  std::string type_;
  std::shared_ptr<Compressor> compressor_;
};

// Whether ctx belongs to a redirected request bound for another origin than the first request
// (round trippers that add credentials leave them out then).
bool IsCrossOriginRedirect(const Context& ctx);

}  // namespace kes::confighttp
