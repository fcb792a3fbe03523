// OpenSSL contexts built from a loaded TLSConfig, for the transports that run TLS through
// OpenSSL (the HTTP server on Asio wraps the SSL_CTX in an ssl::context; the HTTP client applies
// the settings to its library's own context).
//
// The context keeps the TLSConfig alive and asks it at every handshake: a server for its own
// certificate (reloaded when due) and, with client-CA reloading, for the client-CA pool of that
// connection; a client for its certificate when the server requests one. Versions, cipher suites
// and curves are set on the context and hold for every connection (with TLS 1.2 the library also
// requires ECDSA certificates, the peer's included, to use one of the curves). A handshake whose
// certificate cannot be loaded fails; the reason is on the OpenSSL error queue of the handshaking
// thread.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/config/configtls/tls_config.h"

namespace kes::configtls {

struct SSLCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxDeleter>;

enum class Side { kClient, kServer };

// A server context (TLS_server_method) for cfg.
Result<SSLCtxPtr> NewServerSSLContext(std::shared_ptr<const TLSConfig> cfg);
// A client context (TLS_client_method) for cfg. Each connection needs ConfigureClientConnection.
Result<SSLCtxPtr> NewClientSSLContext(std::shared_ptr<const TLSConfig> cfg);
// Applies cfg to a context made elsewhere, for one side; the context keeps cfg alive.
Error ConfigureSSLContext(SSL_CTX* ctx, std::shared_ptr<const TLSConfig> cfg, Side side);

// Prepares one client connection to host (a name or an IP address, IPv6 with or without
// brackets): SNI with cfg.ServerName or else host, and, unless cfg.InsecureSkipVerify, the name or
// address the server's certificate must be valid for. Fails when there is no name to verify.
Error ConfigureClientConnection(SSL* ssl, const TLSConfig& cfg, std::string_view host);

}  // namespace kes::configtls
