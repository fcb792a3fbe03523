/*
 * Turns PEM text into certificate pools and certificate-key pairs that OpenSSL can use. Both paths
 * split the text with DecodePEMBlocks and parse certificates with ParseDER, but a pool skips what
 * it cannot parse while X509KeyPair fails on it. A pool first collects certificates, then builds
 * its X509_STORE and name list once, on the first request for either, so certificates must be
 * added before that. The system roots are loaded once per process and handed out as copies.
 * Handled failures clear OpenSSL's per-thread error queue, so that old entries are not taken for
 * the cause of a later error.
 */
#include "core/config/configtls/tls_config.h"

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <cstring>

#include "core/config/configtls/internal.h"

namespace kes::configtls {

using internal::OpenSSLError;
using internal::DecodePEMBlocks;
using internal::ParseDER;
using internal::ReadFile;

namespace {

struct BIODeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BIOPtr = std::unique_ptr<BIO, BIODeleter>;

// The BIO reads the text in place, without a copy, so the text must outlive it.
BIOPtr MemBIO(std::string_view text) { return BIOPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// A file that cannot be read, or that holds no certificate, adds nothing and is no error.
void AppendFile(CertPool& pool, const std::string& path) {
  auto text = ReadFile(path);
  if (text.ok()) pool.AppendCertsFromPEM(*text);
}

std::shared_ptr<const CertPool> LoadSystemPool() {
  auto pool = std::make_shared<CertPool>();
  const char* env_file = std::getenv(X509_get_default_cert_file_env());
  const char* env_dir = std::getenv(X509_get_default_cert_dir_env());
  std::string file = env_file ? env_file : X509_get_default_cert_file();
  AppendFile(*pool, file);
  // The directory is read when it is named explicitly, or when the bundle file gave nothing.
  if (env_dir != nullptr || pool->size() == 0) {
    std::string dirs = env_dir ? env_dir : X509_get_default_cert_dir();
    // Splits on colons and skips empty elements: "/a::/b" opens /a and /b. For "a:b", start goes
    // 0, 2, 4 and the loop stops since 4 > 3.
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string dir = dirs.substr(start, end - start);
      if (DIR* d = dir.empty() ? nullptr : opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
          if (e->d_name[0] == '.') continue;
          AppendFile(*pool, dir + "/" + e->d_name);
        }
        closedir(d);
      }
      start = end + 1;
    }
  }
  return pool;
}

}  // namespace

namespace internal {

// Every PEM block of the text, in order. Text between blocks is skipped.
std::vector<PEMBlock> DecodePEMBlocks(std::string_view text) {
  std::vector<PEMBlock> out;
  BIOPtr bio = MemBIO(text);
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The end of the text is itself reported as an error (no start line), so the queue is not empty
  // even after a good read.
  ERR_clear_error();
  return out;
}

X509Ptr ParseDER(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it parsed; bytes left over after the certificate make the input
  // malformed.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    ERR_clear_error();
    return nullptr;
  }
  return cert;
}

}  // namespace internal

// The certificates are shared by reference count. The store and the name list are not copied: the
// new pool builds its own, so it can still take more certificates.
CertPool::CertPool(const CertPool& other) : der_(other.der_) {
  certs_.reserve(other.certs_.size());
  for (const auto& c : other.certs_) {
    X509_up_ref(c.get());
    certs_.emplace_back(c.get());
  }
}

CertPool::~CertPool() {
  X509_STORE_free(store_);
  sk_X509_NAME_pop_free(names_, X509_NAME_free);
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  bool added = false;
  for (const auto& block : DecodePEMBlocks(pem)) {
    if (block.type != "CERTIFICATE") continue;
    X509Ptr cert = ParseDER(block.der);
    if (!cert) continue;
    AddCert(cert.get());
    // Set for duplicates too: true means that a certificate was parsed, not that the pool grew.
    added = true;
  }
  return added;
}

void CertPool::AddCert(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) {
    ERR_clear_error();
    return;
  }
  // The DER bytes are the identity of a certificate, so one reached through several files or links
  // is kept once.
  bool added = der_.emplace(reinterpret_cast<char*>(der), static_cast<size_t>(len)).second;
  OPENSSL_free(der);
  if (!added) return;
  // The caller keeps its own reference; this one belongs to the pool.
  X509_up_ref(cert);
  certs_.emplace_back(cert);
}

std::string CertPool::PEM() const {
  std::string out;
  BIOPtr bio(BIO_new(BIO_s_mem()));
  for (const auto& c : certs_) PEM_write_bio_X509(bio.get(), c.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  if (len > 0) out.assign(data, static_cast<size_t>(len));
  return out;
}

void CertPool::Build() const {
  // Makes the first call safe from several threads on a const pool. A certificate added later
  // would not reach the store or the names.
  std::call_once(built_, [this] {
    store_ = X509_STORE_new();
    names_ = sk_X509_NAME_new_null();
    for (const auto& c : certs_) {
      X509_STORE_add_cert(store_, c.get());
      // Copied, because names_ frees its elements while the subject name belongs to the
      // certificate.
      if (X509_NAME* n = X509_NAME_dup(X509_get_subject_name(c.get()))) sk_X509_NAME_push(names_, n);
    }
    ERR_clear_error();
  });
}

X509_STORE* CertPool::Store() const {
  Build();
  return store_;
}

const STACK_OF(X509_NAME) * CertPool::SubjectNames() const {
  Build();
  return names_;
}

Result<std::shared_ptr<CertPool>> SystemCertPool() {
  static const std::shared_ptr<const CertPool> system = LoadSystemPool();
  // A copy, so that a caller can add certificates without changing the shared roots.
  return std::make_shared<CertPool>(*system);
}

Certificate::Certificate(std::vector<X509Ptr> chain, EVPKeyPtr key, std::string cert_pem, std::string key_pem)
    : chain_(std::move(chain)), key_(std::move(key)), cert_pem_(std::move(cert_pem)), key_pem_(std::move(key_pem)) {}

Certificate::~Certificate() {
  // Wipes the key text before its memory goes back to the allocator.
  if (!key_pem_.empty()) OPENSSL_cleanse(key_pem_.data(), key_pem_.size());
}

Error Certificate::UseOn(SSL* ssl) const {
  // Without a chain the connection is left as it was, which counts as success.
  if (chain_.empty()) return Error();
  STACK_OF(X509)* extra = sk_X509_new_null();
  // Starts at 1 because the leaf is passed separately. The stack only borrows the certificates,
  // hence sk_X509_free and not a pop_free below.
  for (size_t i = 1; i < chain_.size(); ++i) sk_X509_push(extra, chain_[i].get());
  // The final 1 lets this replace a certificate and key already set on the connection.
  int ok = SSL_use_cert_and_key(ssl, chain_.front().get(), key_.get(), extra, 1);
  sk_X509_free(extra);
  if (ok != 1) return OpenSSLError("tls: failed to use the certificate");
  return Error();
}

Result<std::shared_ptr<const Certificate>> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  std::vector<X509Ptr> chain;
  bool any_block = false;
  for (const auto& block : DecodePEMBlocks(cert_pem)) {
    any_block = true;
    if (block.type != "CERTIFICATE") continue;
    X509Ptr cert = ParseDER(block.der);
    if (!cert) return NewError("x509: malformed certificate");
    chain.push_back(std::move(cert));
  }
  if (chain.empty()) {
    if (!any_block) return NewError("tls: failed to find any PEM data in certificate input");
    return NewError("tls: failed to find \"CERTIFICATE\" PEM block in certificate input");
  }

  EVPKeyPtr key;
  bool any_key_block = false;
  for (const auto& block : DecodePEMBlocks(key_pem)) {
    any_key_block = true;
    // The suffix has 12 characters with its leading space: "EC PRIVATE KEY" (14) matches from
    // index 2, while plain "PRIVATE KEY" (11) needs its own test. Blocks such as "EC PARAMETERS"
    // are passed over.
    if (block.type != "PRIVATE KEY" && (block.type.size() < 12 || block.type.substr(block.type.size() - 12) != " PRIVATE KEY")) {
      continue;
    }
    BIOPtr bio = MemBIO(key_pem);
    // With no callback, the last argument serves as the passphrase; a null there would make
    // OpenSSL prompt on the terminal for an encrypted key.
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
    ERR_clear_error();
    if (!key) return NewError("tls: failed to parse private key");
    break;
  }
  if (!key) {
    if (!any_key_block) return NewError("tls: failed to find any PEM data in key input");
    return NewError("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input");
  }
  // The key must belong to the first certificate, so the leaf has to come first in the input.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return NewError("tls: private key does not match public key");
  }
  return std::shared_ptr<const Certificate>(
      std::make_shared<Certificate>(std::move(chain), std::move(key), std::string(cert_pem), std::string(key_pem)));
}

}  // namespace kes::configtls
