/*
 * Turns a TLSConfig into settings and callbacks on an SSL_CTX. ConfigureSSLContext applies what
 * both sides share, then the server's or the client's part, and last attaches a heap-allocated
 * shared_ptr to the configuration in an ex-data slot of the context. The callbacks get no argument
 * of their own: they find the configuration through that slot, going from the SSL to its SSL_CTX.
 * Errors while building are returned, while errors inside a handshake can only be queued and
 * signalled by the callback's return value.
 */
#include "core/config/configtls/ssl_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "core/config/configtls/internal.h"

namespace kes::configtls {
namespace {

using Holder = std::shared_ptr<const TLSConfig>;

// OpenSSL calls this when the context is freed. A context that never got a configuration passes a
// null ptr, on which delete does nothing.
void FreeHolder(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Holder*>(ptr); }

// The slot is registered once per process, on first use, and the same index then serves for
// storing and for looking up on every context.
int ConfigIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeHolder);
  return index;
}

// The result is borrowed: it stays valid while the context keeps its holder. It is null for a
// context without an attached configuration.
const TLSConfig* ConfigOf(SSL* ssl) {
  auto* holder = static_cast<Holder*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ConfigIndex()));
  return holder ? holder->get() : nullptr;
}

// Puts the error on the thread's OpenSSL error queue, where the handshake's caller finds it.
void RaiseError(const Error& err) {
  std::string msg = err.Message();
  // The "%s" keeps percent signs in the message, for instance from a file name, from being read as
  // format directives.
  ERR_raise_data(ERR_LIB_USER, ERR_R_OPERATION_FAIL, "%s", msg.c_str());
}

// Installs the own certificate of the connection's side (asked for at every handshake).
int CertCallback(SSL* ssl, void*) {
  const TLSConfig* cfg = ConfigOf(ssl);
  // Returning 1 lets the handshake go on with the connection's certificate untouched; returning 0
  // ends it.
  if (cfg == nullptr) return 1;
  const auto& get = SSL_is_server(ssl) ? cfg->GetCertificate : cfg->GetClientCertificate;
  if (!get) return 1;
  auto cert = get();
  if (!cert.ok()) {
    RaiseError(cert.error());
    return 0;
  }
  // Having no certificate is no error here. A client then answers the server's request with an
  // empty list, and the server decides whether that is enough.
  if (*cert == nullptr || (*cert)->empty()) return 1;
  if (Error e = (*cert)->UseOn(ssl)) {
    RaiseError(e);
    return 0;
  }
  return 1;
}

// For every other ClientAuth value the server does not even ask the client for a certificate.
int VerifyMode(const TLSConfig& cfg) {
  return cfg.ClientAuth == ClientAuthType::kRequireAndVerifyClientCert
             ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
             : SSL_VERIFY_NONE;
}

// Applies the connection's own configuration (its client-CA pool) on servers with client-CA
// reloading. Versions, suites and curves stay those of the context.
int ClientHelloCallback(SSL* ssl, int* alert, void*) {
  const TLSConfig* cfg = ConfigOf(ssl);
  if (cfg == nullptr || !cfg->GetConfigForClient) return SSL_CLIENT_HELLO_SUCCESS;
  auto conn = cfg->GetConfigForClient(*cfg);
  if (!conn.ok()) {
    RaiseError(conn.error());
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  // The reference lives as long as conn, so what must outlast this function has to be copied or
  // referenced by the SSL, as the two calls below do.
  const TLSConfig& c = **conn;
  if (c.ClientCAs) {
    if (SSL_set1_verify_cert_store(ssl, c.ClientCAs->Store()) != 1) {
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    // The SSL takes ownership of the list it is given, so it gets a duplicate and the pool keeps
    // its own.
    SSL_set_client_CA_list(ssl, SSL_dup_CA_list(c.ClientCAs->SubjectNames()));
  }
  SSL_set_verify(ssl, VerifyMode(c), nullptr);
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Server protocol negotiation: the first of the server's protocols that the client offers. A
// client that offers only http/1.1 to an h2 server continues without a protocol; any other
// mismatch ends the handshake.
int ALPNSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  const TLSConfig* cfg = ConfigOf(ssl);
  if (cfg == nullptr || cfg->NextProtos.empty()) return SSL_TLSEXT_ERR_NOACK;
  std::vector<std::pair<const unsigned char*, unsigned char>> offered;
  // The client's list is a run of length-prefixed names: "h2" and "http/1.1" take 3 + 9 = 12
  // bytes, so i goes 0, 3, 12. A length that reaches past inlen ends the handshake before the name
  // is read.
  for (unsigned int i = 0; i < inlen;) {
    unsigned char len = in[i];
    if (i + 1 + len > inlen) return SSL_TLSEXT_ERR_ALERT_FATAL;
    offered.emplace_back(in + i + 1, len);
    i += 1 + len;
  }
  if (offered.empty()) return SSL_TLSEXT_ERR_NOACK;
  bool http11_fallback = false;
  // The server's list is the outer loop, so its order wins: h2, http/1.1 against a client's
  // http/1.1, h2 gives h2.
  for (const auto& s : cfg->NextProtos) {
    for (const auto& [p, len] : offered) {
      std::string_view c(reinterpret_cast<const char*>(p), len);
      // The chosen name is handed back as a pointer into the client's list, which OpenSSL allows,
      // so nothing is copied.
      if (s == c) {
        *out = p;
        *outlen = len;
        return SSL_TLSEXT_ERR_OK;
      }
      // Only noted, not returned, because a later server protocol may still match: a server with
      // h2 and http/1.1 picks http/1.1 in the next round.
      if (s == "h2" && c == "http/1.1") http11_fallback = true;
    }
  }
  return http11_fallback ? SSL_TLSEXT_ERR_NOACK : SSL_TLSEXT_ERR_ALERT_FATAL;
}

std::string JoinNames(const std::vector<std::string_view>& names) {
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out += ':';
    out += n;
  }
  return out;
}

Error ApplyCommon(SSL_CTX* ctx, const TLSConfig& cfg) {
  // A MinVersion of 0 means unset and becomes TLS 1.2. A MaxVersion of 0 is passed on as it is,
  // which OpenSSL takes as the highest version it supports.
  const int min = cfg.MinVersion != 0 ? cfg.MinVersion : TLS1_2_VERSION;
  if (SSL_CTX_set_min_proto_version(ctx, min) != 1) return internal::OpenSSLError("tls: invalid minimum version");
  if (SSL_CTX_set_max_proto_version(ctx, cfg.MaxVersion) != 1) {
    return internal::OpenSSLError("tls: invalid maximum version");
  }
  // Protocol versions below 1.2 sign their handshakes with SHA-1, which the library's default
  // security level refuses; a configuration that names them explicitly gets them.
  if (min < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);

  if (!cfg.CipherSuites.empty()) {
    std::vector<std::string_view> tls12, tls13;
    // The high byte tells the two kinds apart: 0x1302 goes to the TLS 1.3 list, 0xC02C to the
    // other. Codes without a library name are dropped.
    for (uint16_t code : cfg.CipherSuites) {
      std::string_view name = internal::CipherSuiteLibraryName(code);
      if (name.empty()) continue;
      ((code >> 8) == 0x13 ? tls13 : tls12).push_back(name);
    }
    // The suites of TLS 1.2 and below are exactly the ones named. TLS 1.3 suites are restricted
    // when the list names any, and keep the library's defaults otherwise.
    std::string list12 = tls12.empty() ? std::string("-ALL") : JoinNames(tls12);
    // OpenSSL reports failure when no TLS 1.2 suite is left, which is just what "-ALL" asks for,
    // so failure counts only if such suites were named.
    if (SSL_CTX_set_cipher_list(ctx, list12.c_str()) != 1 && !tls12.empty()) {
      return internal::OpenSSLError("tls: none of the configured cipher suites is available");
    }
    // Drops the entry left by that tolerated failure, which a later OpenSSLError would otherwise
    // report as its cause.
    ERR_clear_error();
    if (!tls13.empty() && SSL_CTX_set_ciphersuites(ctx, JoinNames(tls13).c_str()) != 1) {
      return internal::OpenSSLError("tls: none of the configured TLS 1.3 cipher suites is available");
    }
  }

  if (!cfg.CurvePreferences.empty()) {
    std::vector<std::string_view> groups;
    // One unknown group name makes OpenSSL refuse the whole list, so unsupported groups are left
    // out first, and only an empty remainder is an error.
    for (uint16_t code : cfg.CurvePreferences) {
      std::string_view name = internal::CurveLibraryName(code);
      if (!name.empty() && internal::CurveSupported(code)) groups.push_back(name);
    }
    if (groups.empty()) return NewError("tls: none of the configured curves is available");
    if (SSL_CTX_set1_groups_list(ctx, JoinNames(groups).c_str()) != 1) {
      return internal::OpenSSLError("tls: failed to set the curve preferences");
    }
  }

  if (cfg.GetCertificate || cfg.GetClientCertificate) SSL_CTX_set_cert_cb(ctx, CertCallback, nullptr);
  return Error();
}

Error ApplyServer(SSL_CTX* ctx, const TLSConfig& cfg) {
  SSL_CTX_set_verify(ctx, VerifyMode(cfg), nullptr);
  if (cfg.ClientAuth == ClientAuthType::kRequireAndVerifyClientCert) {
    if (cfg.ClientCAs) {
      if (SSL_CTX_set1_verify_cert_store(ctx, cfg.ClientCAs->Store()) != 1) {
        return internal::OpenSSLError("tls: failed to set the client CAs");
      }
      // As on the connection, the context owns the list it is given, hence the duplicate.
      SSL_CTX_set_client_CA_list(ctx, SSL_dup_CA_list(cfg.ClientCAs->SubjectNames()));
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return internal::OpenSSLError("tls: failed to load the system CAs");
    }
    // Sessions of verified clients may be resumed only within this context.
    static constexpr unsigned char kSessionContext[] = "kescol";
    // The size less one leaves out the terminating zero, so the id is 6 bytes long.
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof(kSessionContext) - 1);
  }
  if (cfg.GetConfigForClient) SSL_CTX_set_client_hello_cb(ctx, ClientHelloCallback, nullptr);
  if (!cfg.NextProtos.empty()) SSL_CTX_set_alpn_select_cb(ctx, ALPNSelect, nullptr);
  return Error();
}

Error ApplyClient(SSL_CTX* ctx, const TLSConfig& cfg) {
  if (cfg.RootCAs) {
    if (SSL_CTX_set1_verify_cert_store(ctx, cfg.RootCAs->Store()) != 1) {
      return internal::OpenSSLError("tls: failed to set the root CAs");
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return internal::OpenSSLError("tls: failed to load the system CAs");
  }
  SSL_CTX_set_verify(ctx, cfg.InsecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (!cfg.NextProtos.empty()) {
    std::string wire;
    for (const auto& p : cfg.NextProtos) {
      // The length must fit the single prefix byte, and the protocol forbids empty names. "h2" is
      // written as the byte 2 followed by its two letters.
      if (p.empty() || p.size() > 255) return Errorf("tls: invalid application protocol {}", p);
      wire += static_cast<char>(p.size());
      wire += p;
    }
    // SSL_CTX_set_alpn_protos returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned int>(wire.size())) != 0) {
      return internal::OpenSSLError("tls: failed to set the application protocols");
    }
  }
  return Error();
}

}  // namespace

// Settings are applied step by step, so after an error the earlier ones remain on ctx.
Error ConfigureSSLContext(SSL_CTX* ctx, std::shared_ptr<const TLSConfig> cfg, Side side) {
  if (ctx == nullptr) return NewError("tls: no SSL context");
  if (cfg == nullptr) return NewError("tls: no TLS configuration");
  const TLSConfig& c = *cfg;
  if (Error e = ApplyCommon(ctx, c)) return e;
  if (Error e = side == Side::kServer ? ApplyServer(ctx, c) : ApplyClient(ctx, c)) return e;
  // Storing a new value does not run FreeHolder on the previous one, so a context configured twice
  // needs its old holder deleted by hand, and only once the new one is in place.
  auto* old = static_cast<Holder*>(SSL_CTX_get_ex_data(ctx, ConfigIndex()));
  if (SSL_CTX_set_ex_data(ctx, ConfigIndex(), new Holder(std::move(cfg))) != 1) {
    return internal::OpenSSLError("tls: failed to attach the TLS configuration");
  }
  delete old;
  return Error();
}

Result<SSLCtxPtr> NewServerSSLContext(std::shared_ptr<const TLSConfig> cfg) {
  SSLCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return internal::OpenSSLError("tls: failed to create an SSL context");
  if (Error e = ConfigureSSLContext(ctx.get(), std::move(cfg), Side::kServer)) return e;
  return ctx;
}

Result<SSLCtxPtr> NewClientSSLContext(std::shared_ptr<const TLSConfig> cfg) {
  SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return internal::OpenSSLError("tls: failed to create an SSL context");
  if (Error e = ConfigureSSLContext(ctx.get(), std::move(cfg), Side::kClient)) return e;
  return ctx;
}

Error ConfigureClientConnection(SSL* ssl, const TLSConfig& cfg, std::string_view host) {
  std::string name(cfg.ServerName.empty() ? host : std::string_view(cfg.ServerName));
  // "[::1]" becomes "::1", the form that inet_pton and the address check accept.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty() && !cfg.InsecureSkipVerify) {
    return NewError("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  }
  unsigned char addr[16];
  // addr is only scratch space, sized for the 16 bytes of an IPv6 address; the result matters just
  // as a yes or no.
  const bool is_ip = inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1;
  // SNI carries host names only, so addresses are not sent. This comes before the
  // InsecureSkipVerify return, so unverified connections still send their name.
  if (!is_ip && !name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return internal::OpenSSLError("tls: invalid server name");
  }
  if (cfg.InsecureSkipVerify) return Error();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Addresses are matched against the certificate's IP entries and names against its DNS names, so
  // each needs its own setter.
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      return internal::OpenSSLError("tls: invalid server address");
    }
  } else if (SSL_set1_host(ssl, name.c_str()) != 1) {
    return internal::OpenSSLError("tls: invalid server name");
  }
  return Error();
}

}  // namespace kes::configtls
