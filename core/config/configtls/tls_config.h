// The loaded TLS configuration: what the TLS settings become once their files are read. Trust
// pools, the own certificate (handed out per handshake, reloaded from disk when due), protocol
// versions, cipher suites, curves, and on servers the client-CA verification. The HTTP transport
// turns it into an OpenSSL SSL_CTX (ssl_context.h); the gRPC transport takes PEM text from it
// (CertPool::PEM, Certificate::CertificatePEM / PrivateKeyPEM).
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::configtls {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct EVPKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using EVPKeyPtr = std::unique_ptr<EVP_PKEY, EVPKeyDeleter>;

// A set of trusted CA certificates. Filled once, then shared read-only; the OpenSSL store made
// from it is built on first use and kept.
class CertPool {
 public:
  CertPool() = default;
  CertPool(const CertPool& other);
  CertPool& operator=(const CertPool&) = delete;
  ~CertPool();

  // Adds every certificate of every CERTIFICATE block of the PEM text (other blocks and blocks
  // that do not parse are skipped). True when at least one certificate was added.
  bool AppendCertsFromPEM(std::string_view pem);
  // Adds a certificate (a reference is taken); duplicates are kept once.
  void AddCert(X509* cert);

  size_t size() const { return certs_.size(); }
  const std::vector<X509Ptr>& Certs() const { return certs_; }
  // Every certificate as PEM text, in the order added (the root certificates gRPC takes).
  std::string PEM() const;
  // The pool as an OpenSSL verification store, owned by the pool (built once, thread-safe).
  X509_STORE* Store() const;
  // The subject names of the pool, as a server lists them in its certificate request (owned by
  // the pool).
  const STACK_OF(X509_NAME) * SubjectNames() const;

 private:
  void Build() const;

  std::vector<X509Ptr> certs_;
  std::unordered_set<std::string> der_;  // the DER encodings held, to keep each certificate once
  mutable std::once_flag built_;
  mutable X509_STORE* store_ = nullptr;
  mutable STACK_OF(X509_NAME)* names_ = nullptr;
};

// A copy of the system's trusted CAs (read once per process from the OpenSSL default certificate
// file, or SSL_CERT_FILE / SSL_CERT_DIR when set). A system without any gives an empty pool.
Result<std::shared_ptr<CertPool>> SystemCertPool();

// An own certificate: the chain (leaf first), the private key and the PEM text they came from.
class Certificate {
 public:
  Certificate() = default;
  Certificate(std::vector<X509Ptr> chain, EVPKeyPtr key, std::string cert_pem, std::string key_pem);
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  bool empty() const { return chain_.empty(); }
  // The leaf certificate, or null when empty.
  X509* Leaf() const { return chain_.empty() ? nullptr : chain_.front().get(); }
  const std::vector<X509Ptr>& Chain() const { return chain_; }
  EVP_PKEY* PrivateKey() const { return key_.get(); }
  // The certificate chain and the private key as PEM text (for gRPC). The key text is secret.
  const std::string& CertificatePEM() const { return cert_pem_; }
  const std::string& PrivateKeyPEM() const { return key_pem_; }

  // Installs the certificate on one connection (chain, key).
  Error UseOn(SSL* ssl) const;

 private:
  std::vector<X509Ptr> chain_;
  EVPKeyPtr key_;
  std::string cert_pem_;
  std::string key_pem_;
};

// Parses a certificate chain and its private key from PEM text, as the TLS library does: every
// CERTIFICATE block becomes part of the chain, the key must match the leaf.
Result<std::shared_ptr<const Certificate>> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

enum class ClientAuthType {
  kNoClientCert,
  kRequireAndVerifyClientCert,
};

// The TLS configuration a transport builds its connections from.
struct TLSConfig {
  using CertificateFunc = std::function<Result<std::shared_ptr<const Certificate>>()>;

  // The CAs that verify the peer; null means the system's trusted CAs.
  std::shared_ptr<const CertPool> RootCAs;
  // The own certificate of a server, asked for at every handshake; unset: none.
  CertificateFunc GetCertificate;
  // The own certificate of a client, asked for when the server requests one; unset: none.
  CertificateFunc GetClientCertificate;
  // Protocol versions as the protocol numbers them (0x0303 is TLS 1.2); 0 as maximum: the
  // library's highest.
  uint16_t MinVersion = 0;
  uint16_t MaxVersion = 0;
  // IANA cipher-suite codes; empty: the library's defaults.
  std::vector<uint16_t> CipherSuites;
  // TLS named-group codes in order of preference.
  std::vector<uint16_t> CurvePreferences;
  // Client: the name sent for SNI and verified against the server's certificate; empty: the
  // host the client connects to.
  std::string ServerName;
  // Client: do not verify the server's certificate chain and name.
  bool InsecureSkipVerify = false;
  // Server: the CAs that client certificates must chain to, and whether one is required.
  std::shared_ptr<const CertPool> ClientCAs;
  ClientAuthType ClientAuth = ClientAuthType::kNoClientCert;
  // Server: when set, asked at every handshake for the configuration of that connection, given
  // the configuration in use (its client-CA pool follows the client-CA file; everything else is
  // the configuration in use).
  std::function<Result<std::shared_ptr<const TLSConfig>>(const TLSConfig& in_use)> GetConfigForClient;
  // Application protocols (ALPN) in order of preference; filled in by the transport.
  std::vector<std::string> NextProtos;
};

}  // namespace kes::configtls
