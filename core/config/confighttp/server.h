// The settings block of every HTTP server (ServerConfig), the listener it opens (ToListener) and
// the server it builds around a component's handler (ToServer).
//
// A request passes, outermost first: client information, telemetry instrumentation, response
// headers, CORS, authentication, raw-body limit, body decoding with the decoded-body limit,
// middlewares in list order, the component's handler.
//
// The server speaks HTTP/1.1 (with keep-alive), over TLS when the listener has it. It owns a fixed
// pool of threads: Serve's own thread and one more run the network I/O (accepting, TLS handshakes,
// reading headers and bodies, writing replies); a fixed set of request threads run the handlers,
// which may block. Memory per request is bounded: headers by kMaxHeaderBytes; a body of known
// length up to 1 MiB (and within the body limit) is read before the handler runs, unless an
// authenticator is configured (it sees the request before the body is read), with a server-wide
// bound on the memory such bodies hold; other bodies are streamed to the handler and bounded by
// max_request_body_size.
//
//   auto srv = cfg.ToServer(ctx, &extensions, telemetry, mux);      // in Start
//   auto ln = cfg.ToListener(ctx);
//   thread = std::jthread([&] { Error e = (*srv)->Serve(std::move(*ln)); ... });
//   (*srv)->Shutdown(ctx) or Close();                                // in Shutdown, then join
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/component/telemetry.h"
#include "core/config/configauth/configauth.h"
#include "core/config/configmiddleware/configmiddleware.h"
#include "core/config/confignet/confignet.h"
#include "core/config/configopaque/opaque.h"
#include "core/config/configoptional/optional.h"
#include "core/config/configtls/configtls.h"
#include "core/config/confighttp/handler.h"
#include "core/config/confighttp/internal/options.h"

namespace kes::confighttp {

// The running extensions by ID, as the host gives them.
using Extensions = std::map<component::ID, std::shared_ptr<component::Component>>;

// The body limit of a server whose settings give none (20 MiB).
inline constexpr int64_t kDefaultMaxRequestBodySize = 20 * 1024 * 1024;
// The limit on the request line and headers of one request.
inline constexpr size_t kMaxHeaderBytes = 1 << 20;

// "http: Server closed": what Serve returns after Shutdown or Close.
const Error& ErrServerClosed();

struct CORSConfig {
  // Origins allowed to make cross-origin requests; an entry may hold one "*" wildcard, a lone
  // "*" allows every origin (then without credentials).
  std::vector<std::string> AllowedOrigins;
  // Headers allowed in cross-origin requests; a lone "*" allows every header.
  std::vector<std::string> AllowedHeaders;
  // Headers exposed to the caller's script.
  std::vector<std::string> ExposedHeaders;
  // How long a preflight answer may be cached, in seconds (0: not sent).
  int MaxAge = 0;

  template <class V>
  void Visit(V& v) {
    v("allowed_origins", AllowedOrigins, confmap::kOmitEmpty);
    v("allowed_headers", AllowedHeaders, confmap::kOmitEmpty);
    v("exposed_headers", ExposedHeaders, confmap::kOmitEmpty);
    v("max_age", MaxAge, confmap::kOmitEmpty);
  }
};

struct AuthConfig {
  // The authenticator (key "authenticator" at this level).
  configauth::Config Config;
  // URL query parameters handed to the authenticator as headers of the same name.
  std::vector<std::string> RequestParameters;

  template <class V>
  void Visit(V& v) {
    v.Squash("config", Config);
    v("request_params", RequestParameters, confmap::kOmitEmpty);
  }

  Result<std::shared_ptr<extensionauth::Server>> GetServerAuthenticator(const Context& ctx,
                                                                        const Extensions* extensions) const {
    return Config.GetServerAuthenticator(ctx, extensions);
  }
  Result<std::shared_ptr<extensionauth::HTTPClient>> GetHTTPClientAuthenticator(const Context& ctx,
                                                                                const Extensions* extensions) const {
    return Config.GetHTTPClientAuthenticator(ctx, extensions);
  }
  Result<std::shared_ptr<extensionauth::GRPCClient>> GetGRPCClientAuthenticator(const Context& ctx,
                                                                                const Extensions* extensions) const {
    return Config.GetGRPCClientAuthenticator(ctx, extensions);
  }
};

// An option of ToServer.
class ToServerOption {
 public:
  using Fn = std::function<void(internal::ToServerOptions&)>;
  explicit ToServerOption(Fn fn) : fn_(std::move(fn)) {}
  void apply(internal::ToServerOptions& o) const {
    if (fn_) fn_(o);
  }

 private:
  Fn fn_;
};

// Error replies (decoding failures, authentication failures) are written by eh.
ToServerOption WithErrorHandler(ErrorHandler eh);

// An open listening socket, with the TLS configuration of its connections when TLS is on.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address: "127.0.0.1:4318", "[::1]:4318", or the socket path.
  std::string Addr() const;
  // The bound port (0 for Unix sockets).
  int Port() const;
  bool TLS() const { return ssl_ctx_ != nullptr; }
  // Closes the socket (a listener handed to Serve is closed by the server).
  void Close();

  // For the server: the socket and the TLS context of its connections (null without TLS).
  confignet::Socket TakeSocket() { return std::move(sock_); }
  const std::shared_ptr<SSL_CTX>& SSLContext() const { return ssl_ctx_; }

  Listener(confignet::Socket sock, std::shared_ptr<SSL_CTX> ssl_ctx) : sock_(std::move(sock)), ssl_ctx_(std::move(ssl_ctx)) {}

 private:
  confignet::Socket sock_;
  std::shared_ptr<SSL_CTX> ssl_ctx_;
};

class Server {
 public:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on ln until Shutdown or Close: returns ErrServerClosed then (at once when the server
  // was already shut down). A server serves one listener once.
  Error Serve(std::unique_ptr<Listener> ln);
  // Stops accepting, closes idle connections and waits for requests in flight until they finish
  // or ctx is done (then ctx's error is returned and the remaining connections are closed). Serve
  // returns once every request thread is idle.
  Error Shutdown(const Context& ctx);
  // Closes the listener and every connection at once.
  Error Close();

  // The handler chain (for tests and for components that dispatch requests themselves).
  const std::shared_ptr<Handler>& handler() const;

 private:
  std::unique_ptr<Impl> impl_;
};

struct ServerConfig {
  // Where to listen (endpoint, transport, dialer at this level).
  confignet::AddrConfig NetAddr;
  configoptional::Optional<configtls::ServerConfig> TLS;
  configoptional::Optional<CORSConfig> CORS;
  configoptional::Optional<AuthConfig> Auth;
  // Limit of the request body, before and after decoding; 0 or less: 20 MiB.
  int64_t MaxRequestBodySize = 0;
  // Copy the request headers into the client information's metadata.
  bool IncludeMetadata = false;
  // Headers set on every response.
  configopaque::MapList ResponseHeaders;
  // Allowed content codings of request bodies ("" admits requests without Content-Encoding);
  // absent: DefaultCompressionAlgorithms(). A present empty list decodes nothing.
  std::optional<std::vector<std::string>> CompressionAlgorithms;
  // Reading a whole request, body included (0: no limit).
  std::chrono::nanoseconds ReadTimeout{};
  // Reading the request line and headers (0: ReadTimeout).
  std::chrono::nanoseconds ReadHeaderTimeout{};
  // From the end of the request headers to the end of the reply (0: no limit).
  std::chrono::nanoseconds WriteTimeout{};
  // How long an idle keep-alive connection stays open (0: ReadTimeout).
  std::chrono::nanoseconds IdleTimeout{};
  std::vector<configmiddleware::Config> Middlewares;
  bool KeepAlivesEnabled = true;

  template <class V>
  void Visit(V& v) {
    v.Squash("netaddr", NetAddr);
    v("tls", TLS);
    v("cors", CORS);
    v("auth", Auth);
    v("max_request_body_size", MaxRequestBodySize, confmap::kOmitEmpty);
    v("include_metadata", IncludeMetadata, confmap::kOmitEmpty);
    v("response_headers", ResponseHeaders, confmap::kOmitEmpty);
    v("compression_algorithms", CompressionAlgorithms, confmap::kOmitEmpty);
    v("read_timeout", ReadTimeout, confmap::kOmitEmpty);
    v("read_header_timeout", ReadHeaderTimeout, confmap::kOmitEmpty);
    v("write_timeout", WriteTimeout, confmap::kOmitEmpty);
    v("idle_timeout", IdleTimeout, confmap::kOmitEmpty);
    v("middlewares", Middlewares, confmap::kOmitEmpty);
    v("keep_alives_enabled", KeepAlivesEnabled);
  }

  // Opens the listening socket, with TLS when configured (HTTP/1.1 is offered in the protocol
  // negotiation).
  Result<std::unique_ptr<Listener>> ToListener(const Context& ctx) const;

  // Builds the server around handler. extensions may be null (the host has none). Writes the
  // defaults of MaxRequestBodySize and CompressionAlgorithms back into this configuration.
  Result<std::unique_ptr<Server>> ToServer(const Context& ctx, const Extensions* extensions,
                                           const component::TelemetrySettings& settings,
                                           std::shared_ptr<Handler> handler,
                                           const std::vector<ToServerOption>& opts = {});
};

// The context of a request with its client information: the information already in r.ctx, its
// address set from the remote address when that is an IP literal (16-byte form, no zone), and
// with include_metadata the request headers (plus "Host") as metadata.
Context ContextWithClient(const Request& r, bool include_metadata);
// An IP literal in its 16-byte form (IPv4 as IPv4-mapped); nullopt for anything else, zones
// included.
std::optional<std::string> ParseIP(std::string_view text);
// The server span's name: the method in upper case (or "HTTP" for a method outside GET, PUT,
// HEAD, POST, PATCH, TRACE, DELETE, CONNECT, OPTIONS), then a blank and the matched pattern.
std::string DefaultServerSpanName(const Request& r);

// The defaults: transport "tcp", read-header timeout 1 min, write timeout 30 s, idle timeout
// 1 min, keep-alives on.
ServerConfig NewDefaultServerConfig();

}  // namespace kes::confighttp
