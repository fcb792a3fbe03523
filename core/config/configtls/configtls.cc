/*
 * Turns TLS settings into a TLSConfig for client or server use. Config::LoadTLSConfig builds the
 * CA pool, wires certificate loading through a CertReloader, and converts version, suite and curve
 * names to their protocol codes; ClientConfig and ServerConfig call it and add their own parts.
 * The reloaders are held by shared pointer inside callbacks of the TLSConfig, so they live as long
 * as the config does and can refresh certificates and client CAs during use. Errors travel upward
 * as Result values, often wrapped with the context of the step that failed. The tables at the top
 * decide which names are accepted.
 */
#include "core/config/configtls/configtls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "core/base/text.h"
#include "core/config/configtls/internal.h"
#include "core/config/configtls/tpm_key.h"

namespace kes::configtls {

namespace internal {
namespace {

struct VersionEntry {
  std::string_view name;
  uint16_t code;
};
constexpr VersionEntry kVersions[] = {{"1.0", 0x0301}, {"1.1", 0x0302}, {"1.2", 0x0303}, {"1.3", 0x0304}};

// name is the form written in the configuration, code the number carried in TLSConfig, and library
// the name handed back by CipherSuiteLibraryName. The secure and insecure tables share no name or
// code, so the order in which they are searched cannot change the result.
struct SuiteEntry {
  std::string_view name;
  uint16_t code;
  std::string_view library;  // the TLS library's name of the suite
};

// The suites accepted always, in the library's default order.
constexpr SuiteEntry kSecureSuites[] = {
    {"TLS_AES_128_GCM_SHA256", 0x1301, "TLS_AES_128_GCM_SHA256"},
    {"TLS_AES_256_GCM_SHA384", 0x1302, "TLS_AES_256_GCM_SHA384"},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009, "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A, "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013, "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014, "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
};

// The suites accepted with include_insecure_cipher_suites.
constexpr SuiteEntry kInsecureSuites[] = {
    {"TLS_RSA_WITH_RC4_128_SHA", 0x0005, "RC4-SHA"},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000A, "DES-CBC3-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F, "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035, "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C, "AES128-SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C, "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D, "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xC007, "ECDHE-ECDSA-RC4-SHA"},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xC011, "ECDHE-RSA-RC4-SHA"},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xC012, "ECDHE-RSA-DES-CBC3-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023, "ECDHE-ECDSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027, "ECDHE-RSA-AES128-SHA256"},
};

// Here name and library can differ: "P256" is configured, "P-256" is what the TLS library reads.
struct CurveEntry {
  std::string_view name;
  uint16_t code;
  std::string_view library;
};

// The supported curves, in the default order of preference.
constexpr CurveEntry kCurves[] = {
    {"X25519MLKEM768", 4588, "X25519MLKEM768"}, {"X25519", 29, "X25519"}, {"P256", 23, "P-256"},
    {"P384", 24, "P-384"},                      {"P521", 25, "P-521"},
};

std::string CurveNames() {
  std::string out = "[";
  for (const auto& c : kCurves) {
    if (out.size() > 1) out += ' ';
    out += c.name;
  }
  return out + "]";
}

// Tries the group on a throwaway context, since acceptance depends on the TLS library in use. The
// view is copied into a std::string because the library call needs a terminated C string.
bool ProbeCurve(std::string_view library) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) return false;
  bool ok = SSL_CTX_set1_groups_list(ctx, std::string(library).c_str()) == 1;
  SSL_CTX_free(ctx);
  // A refused group can leave entries in the thread's error queue; without this a later
  // OpenSSLError call could report them.
  ERR_clear_error();
  return ok;
}

}  // namespace

std::string ErrnoText(int err) {
  std::string m = std::strerror(err);
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

// Reads until end of file in 16 KiB pieces, so it needs no size in advance and works for inputs
// that cannot report one. An empty file gives an empty string, not an error.
Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, ErrnoText(errno));
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      return Errorf("read {}: {}", path, ErrnoText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Normalises by text alone, without touching the file system or resolving links: "a/./b/../c"
// becomes "a/c", "/../x" becomes "/x", "../x" stays, and an empty path or one that cancels out,
// such as "a/..", becomes ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skipped
    } else if (elem == "..") {
      // A ".." removes the element before it, unless that is itself an unresolved ".."; at the
      // root it is dropped, since the root has no parent, and at the start of a relative path it
      // is kept.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// Reports the oldest queued library error and clears the rest, so they cannot show up in a later,
// unrelated message. With an empty queue the message stands alone.
Error OpenSSLError(std::string_view message) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return NewError(std::string(message));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return Errorf("{}: {}", message, buf);
}

// An empty name means not configured and gives def, which the callers set to 0x0303 (TLS 1.2) for
// the minimum and to 0, no set limit, for the maximum.
Result<uint16_t> ConvertVersion(std::string_view v, uint16_t def) {
  if (v.empty()) return def;
  for (const auto& e : kVersions) {
    if (e.name == v) return e.code;
  }
  return Errorf("unsupported TLS version: {}", text::Quote(v));
}

// Collects each unknown name before failing, so the user sees all of them in one error. Order and
// duplicates are kept, and an empty list gives an empty list.
Result<std::vector<uint16_t>> ConvertCipherSuites(const std::vector<std::string>& names, bool insecure) {
  std::vector<uint16_t> codes;
  std::vector<Error> errs;
  for (const auto& name : names) {
    const SuiteEntry* found = nullptr;
    for (const auto& s : kSecureSuites) {
      if (s.name == name) found = &s;
    }
    if (found == nullptr && insecure) {
      for (const auto& s : kInsecureSuites) {
        if (s.name == name) found = &s;
      }
    }
    if (found == nullptr) {
      errs.push_back(Errorf("invalid TLS cipher suite: {}", text::Quote(name)));
      continue;
    }
    codes.push_back(found->code);
  }
  if (!errs.empty()) return JoinAlways(errs, "\n");
  return codes;
}

// Stops at the first bad name, unlike ConvertCipherSuites, and tells a name missing from the table
// from one that the TLS library in use lacks.
Result<std::vector<uint16_t>> ConvertCurves(const std::vector<std::string>& names) {
  std::vector<uint16_t> codes;
  for (const auto& name : names) {
    const CurveEntry* found = nullptr;
    for (const auto& c : kCurves) {
      if (c.name == name) found = &c;
    }
    if (found == nullptr) return Errorf("invalid curve type: {}. Expected values are {}", name, CurveNames());
    if (!CurveSupported(found->code)) return Errorf("curve {} is not supported by the TLS library", name);
    codes.push_back(found->code);
  }
  if (codes.empty()) {
    // The default list holds every curve of the table that the TLS library offers.
    for (const auto& c : kCurves) {
      if (CurveSupported(c.code)) codes.push_back(c.code);
    }
  }
  return codes;
}

std::string_view CipherSuiteLibraryName(uint16_t code) {
  for (const auto& s : kSecureSuites) {
    if (s.code == code) return s.library;
  }
  for (const auto& s : kInsecureSuites) {
    if (s.code == code) return s.library;
  }
  return {};
}

std::string_view CurveLibraryName(uint16_t code) {
  for (const auto& c : kCurves) {
    if (c.code == code) return c.library;
  }
  return {};
}

// The curves are probed once, on the first call; initialisation of a function-local static is
// thread-safe and the map is only read afterwards, so no lock is needed.
bool CurveSupported(uint16_t code) {
  static const std::map<uint16_t, bool> supported = [] {
    std::map<uint16_t, bool> m;
    for (const auto& c : kCurves) m[c.code] = ProbeCurve(c.library);
    return m;
  }();
  auto it = supported.find(code);
  return it != supported.end() && it->second;
}

// --- certReloader ---

Result<std::shared_ptr<CertReloader>> CertReloader::New(const Config& tls) {
  std::shared_ptr<CertReloader> r(new CertReloader(tls));
  auto cert = tls.LoadCertificate();
  if (!cert.ok()) return cert.error();
  r->cert_ = std::move(*cert);
  r->next_reload_ = Clock::now() + tls.ReloadInterval;
  return r;
}

// Returns the cached certificate under a shared lock, so concurrent callers do not block each
// other until a reload is due. A reload needs a non-zero interval, a passed deadline and a file
// source: PEM text in the settings cannot change.
Result<std::shared_ptr<const Certificate>> CertReloader::GetCertificate() {
  const auto now = Clock::now();
  {
    std::shared_lock read(lock_);
    const bool due = tls_.ReloadInterval.count() != 0 && next_reload_ < now &&
                     (!tls_.CertFile.empty() || !tls_.KeyFile.empty());
    if (!due) return cert_;
  }
  std::unique_lock write(lock_);
  auto cert = tls_.LoadCertificate();
  // cert_ and next_reload_ stay as they were, so the next call tries again; this call returns the
  // error and not the old certificate.
  if (!cert.ok()) return Wrap(cert.error(), "failed to load TLS cert and key");
  cert_ = std::move(*cert);
  next_reload_ = now + tls_.ReloadInterval;
  return cert_;
}

// --- client-CA reloading ---

FileIdentity IdentifyFile(const std::string& path) {
  // The identity is a SHA-256 of the content, so a rewrite with the same bytes counts as no
  // change. A file that cannot be read gives a default identity, in which exists has not been set,
  // rather than an error.
  FileIdentity id;
  auto content = ReadFile(CleanPath(path));
  if (!content.ok()) return id;
  unsigned int len = 0;
  if (EVP_Digest(content->data(), content->size(), id.sum.data(), &len, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return FileIdentity{};
  }
  id.exists = true;
  return id;
}

Result<std::shared_ptr<ClientCAsReloader>> ClientCAsReloader::New(const ServerConfig& loader, log::Logger logger) {
  std::shared_ptr<ClientCAsReloader> r(new ClientCAsReloader(loader, std::move(logger)));
  // Taken before the load: if the file changes between the two steps, a later check sees a
  // different identity and loads again. The other order could record the new content while keeping
  // the old pool.
  r->file_id_ = IdentifyFile(loader.ClientCAFile);
  auto pool = loader.LoadClientCAFile();
  if (!pool.ok()) return Wrap(pool.error(), "failed to load client CA CertPool");
  r->pool_ = std::move(*pool);
  r->last_check_ = Clock::now();
  return r;
}

std::shared_ptr<const CertPool> ClientCAsReloader::Pool() {
  std::lock_guard l(lock_);
  return pool_;
}

void ClientCAsReloader::ReloadIfModified(Clock::time_point now) {
  std::lock_guard l(lock_);
  ReloadIfModifiedLocked(now);
}

// The caller must hold lock_, which guards last_check_, file_id_ and pool_. The file is read at
// most once per kReloadInterval, however many callers ask.
void ClientCAsReloader::ReloadIfModifiedLocked(Clock::time_point now) {
  if (now - last_check_ < kReloadInterval) return;
  last_check_ = now;
  FileIdentity id = IdentifyFile(loader_.ClientCAFile);
  if (id == file_id_) return;
  // Recorded before loading, so content that fails to load is logged once and not tried again
  // until the file changes.
  file_id_ = id;
  auto pool = loader_.LoadClientCAFile();
  if (!pool.ok()) {
    logger_.Error("Failed to reload the client CA file; the previous client CAs stay in use",
                  log::String("client_ca_file", loader_.ClientCAFile), log::Err(pool.error()));
    return;
  }
  // Only the pointer is replaced; configs handed out earlier keep their old pool alive through
  // their own shared pointer.
  pool_ = std::move(*pool);
}

Result<std::shared_ptr<const TLSConfig>> ClientCAsReloader::GetClientConfig(const TLSConfig& base,
                                                                            Clock::time_point now) {
  std::lock_guard l(lock_);
  ReloadIfModifiedLocked(now);
  auto cfg = std::make_shared<TLSConfig>(base);
  // The copy must not carry the callback that led here, or using it could ask for a client config
  // again.
  cfg->GetConfigForClient = nullptr;
  cfg->ClientCAs = pool_;
  cfg->ClientAuth = ClientAuthType::kRequireAndVerifyClientCert;
  return std::shared_ptr<const TLSConfig>(std::move(cfg));
}

}  // namespace internal

namespace {

using internal::CleanPath;
using internal::ReadFile;

bool HasCert(const Config& c) { return !c.CertFile.empty() || !c.CertPem.empty(); }
bool HasKey(const Config& c) { return !c.KeyFile.empty() || !c.KeyPem.empty(); }

// tpmCertificate: the own certificate with its private key held in a TPM. Only the first PEM
// block of the certificate text is used (the chain is that one certificate).
Result<std::shared_ptr<const Certificate>> TPMCertificate(const TPMConfig& tpm, std::string_view key_text,
                                                          std::string_view cert_text) {
  if (tpm.Path.empty()) return NewError("TPM path is not set");
  auto device = internal::OpenTPM(tpm.Path);
  if (!device.ok()) return device.error();
  auto key_file = internal::DecodeTPMKeyFile(key_text);
  if (!key_file.ok()) return Wrap(key_file.error(), "failed to load TPM key");
  auto signer = internal::NewTPMSigner(*device, *key_file, tpm.OwnerAuth.value(), tpm.Auth.value());
  // The key material is wiped on success and on failure alike, hence before the signer's result is
  // checked.
  OPENSSL_cleanse(key_file->private_area.data(), key_file->private_area.size());
  if (!signer.ok()) return Wrap(signer.error(), "failed to load TPM signer");
  auto blocks = internal::DecodePEMBlocks(cert_text);
  if (blocks.empty()) return NewError("failed to parse certificate: no PEM data in the certificate input");
  X509Ptr leaf = internal::ParseDER(blocks.front().der);
  if (!leaf) return NewError("failed to parse certificate: x509: malformed certificate");
  std::vector<X509Ptr> chain;
  chain.push_back(std::move(leaf));
  return std::shared_ptr<const Certificate>(
      std::make_shared<Certificate>(std::move(chain), std::move(*signer), std::string(cert_text), std::string()));
}

}  // namespace

// --- Config ---

Error Config::Validate() const {
  if (!CAFile.empty() && !CAPem.empty()) {
    return NewError("provide either a CA file or the PEM-encoded string, but not both");
  }
  if (!CertFile.empty() && !CertPem.empty()) return NewError("provide either certificate file or PEM, but not both");
  if (!KeyFile.empty() && !KeyPem.empty()) return NewError("provide either key file or PEM, but not both");
  // Unequal means exactly one of the two is present; having neither is allowed here, and
  // ServerConfig::Validate adds the stricter rule for servers.
  if (HasCert(*this) != HasKey(*this)) {
    return NewError(
        "TLS configuration must include both certificate and key (CertFile/CertPem and KeyFile/KeyPem)");
  }
  auto min = internal::ConvertVersion(MinVersion, 0x0303);
  if (!min.ok()) return Wrap(min.error(), "invalid TLS min_version");
  auto max = internal::ConvertVersion(MaxVersion, 0);
  if (!max.ok()) return Wrap(max.error(), "invalid TLS max_version");
  // 0 means no maximum was set and is not compared. An empty min_version counts as 1.2, so
  // max_version "1.1" alone gives 0x0302 < 0x0303 and fails.
  if (*max != 0 && *max < *min) {
    return NewError("invalid TLS configuration: min_version cannot be greater than max_version");
  }
  return Error();
}

namespace {

// loadCertPem: a pool (from the system's CAs when asked) with every certificate of the text.
Result<std::shared_ptr<CertPool>> LoadCertPem(std::string_view pem, bool include_system) {
  std::shared_ptr<CertPool> pool;
  if (include_system) {
    auto sys = SystemCertPool();
    if (!sys.ok()) return sys.error();
    pool = std::move(*sys);
  } else {
    pool = std::make_shared<CertPool>();
  }
  if (!pool->AppendCertsFromPEM(pem)) return NewError("failed to parse cert");
  return pool;
}

// loadCertFile: the file at the normalised path, then loadCertPem.
Result<std::shared_ptr<CertPool>> LoadCertFile(const std::string& path, bool include_system) {
  auto content = ReadFile(CleanPath(path));
  if (!content.ok()) return Wrap(content.error(), "failed to load cert " + path);
  return LoadCertPem(*content, include_system);
}

}  // namespace

// File and PEM text exclude each other; with neither, the result is a null pool and no error,
// which LoadTLSConfig stores as RootCAs.
Result<std::shared_ptr<CertPool>> Config::LoadCACertPool() const {
  if (!CAFile.empty() && !CAPem.empty()) {
    return NewError("failed to load CA CertPool: provide either a CA file or the PEM-encoded string, but not both");
  }
  if (!CAFile.empty()) {
    auto pool = LoadCertFile(CAFile, IncludeSystemCACertsPool);
    if (!pool.ok()) return Wrap(pool.error(), "failed to load CA CertPool File");
    return pool;
  }
  if (!CAPem.empty()) {
    auto pool = LoadCertPem(CAPem.value(), IncludeSystemCACertsPool);
    if (!pool.ok()) return Wrap(pool.error(), "failed to load CA CertPool PEM");
    return pool;
  }
  return std::shared_ptr<CertPool>();
}

// Certificate and key each come from their own source, so a certificate file may go with a PEM
// key. With neither configured the result is an empty Certificate. The checks repeat those of
// Validate because loading does not call it.
Result<std::shared_ptr<const Certificate>> Config::LoadCertificate() const {
  if (HasCert(*this) != HasKey(*this)) return NewError("for auth via TLS, provide both certificate and key, or neither");
  if (!HasCert(*this)) return std::shared_ptr<const Certificate>(std::make_shared<Certificate>());
  if (!CertFile.empty() && !CertPem.empty()) {
    return NewError("for auth via TLS, provide either a certificate or the PEM-encoded string, but not both");
  }
  if (!KeyFile.empty() && !KeyPem.empty()) {
    return NewError("for auth via TLS, provide either a key or the PEM-encoded string, but not both");
  }
  std::string cert_text;
  if (!CertFile.empty()) {
    auto r = ReadFile(CertFile);
    if (!r.ok()) return r.error();
    cert_text = std::move(*r);
  } else {
    cert_text = CertPem.value();
  }
  std::string key_text;
  if (!KeyFile.empty()) {
    auto r = ReadFile(KeyFile);
    if (!r.ok()) return r.error();
    key_text = std::move(*r);
  } else {
    key_text = KeyPem.value();
  }
  // The lambda gathers the branches into one result, so that each way out of it, errors included,
  // passes the wiping of key_text below.
  Result<std::shared_ptr<const Certificate>> cert = [&]() -> Result<std::shared_ptr<const Certificate>> {
    if (TPMConfig.Enabled) {
      auto c = TPMCertificate(TPMConfig, key_text, cert_text);
      if (!c.ok()) return Wrap(c.error(), "failed to load private key from TPM");
      return c;
    }
    auto c = X509KeyPair(cert_text, key_text);
    if (!c.ok()) return Wrap(c.error(), "failed to load TLS cert and key PEMs");
    return c;
  }();
  if (!key_text.empty()) OPENSSL_cleanse(key_text.data(), key_text.size());
  return cert;
}

Result<std::shared_ptr<TLSConfig>> Config::LoadTLSConfig() const {
  auto pool = LoadCACertPool();
  if (!pool.ok()) return pool.error();

  auto cfg = std::make_shared<TLSConfig>();
  cfg->RootCAs = std::move(*pool);
  // Any one of the four is enough to enter, so a lone certificate or key reaches the pair check in
  // LoadCertificate rather than being ignored.
  if (!CertFile.empty() || !CertPem.empty() || !KeyFile.empty() || !KeyPem.empty()) {
    auto reloader = internal::CertReloader::New(*this);
    if (!reloader.ok()) return Wrap(reloader.error(), "failed to load TLS cert and key");
    std::shared_ptr<internal::CertReloader> r = std::move(*reloader);
    cfg->GetCertificate = [r] { return r->GetCertificate(); };
    cfg->GetClientCertificate = [r] { return r->GetCertificate(); };
  }

  auto min = internal::ConvertVersion(MinVersion, 0x0303);
  if (!min.ok()) return Wrap(min.error(), "invalid TLS min_version");
  auto max = internal::ConvertVersion(MaxVersion, 0);
  if (!max.ok()) return Wrap(max.error(), "invalid TLS max_version");
  cfg->MinVersion = *min;
  cfg->MaxVersion = *max;

  auto suites = internal::ConvertCipherSuites(CipherSuites, IncludeInsecureCipherSuites);
  if (!suites.ok()) return suites.error();
  cfg->CipherSuites = std::move(*suites);

  auto curves = internal::ConvertCurves(CurvePreferences);
  if (!curves.ok()) return curves.error();
  cfg->CurvePreferences = std::move(*curves);
  return cfg;
}

// --- ClientConfig ---

Result<std::shared_ptr<TLSConfig>> ClientConfig::LoadTLSConfig(const Context&) const {
  // Insecure with no CA given returns a null config and no error, so callers must test the
  // pointer. With a CA given, the config is loaded despite Insecure.
  if (Insecure && Config.CAFile.empty() && Config.CAPem.empty()) return std::shared_ptr<TLSConfig>();
  auto cfg = Config.LoadTLSConfig();
  if (!cfg.ok()) return Wrap(cfg.error(), "failed to load TLS config");
  (*cfg)->ServerName = ServerName;
  (*cfg)->InsecureSkipVerify = InsecureSkipVerify;
  return cfg;
}

// --- ServerConfig ---

Error ServerConfig::Validate() const {
  if (!HasCert(Config) && !HasKey(Config)) {
    return NewError("TLS configuration must include both certificate and key for server connections");
  }
  return Error();
}

Result<std::shared_ptr<CertPool>> ServerConfig::LoadClientCAFile() const {
  auto content = ReadFile(CleanPath(ClientCAFile));
  if (!content.ok()) return Wrap(content.error(), "failed to load CA " + ClientCAFile);
  std::shared_ptr<CertPool> pool;
  if (Config.IncludeSystemCACertsPool) {
    auto sys = SystemCertPool();
    if (!sys.ok()) return sys.error();
    pool = std::move(*sys);
  } else {
    pool = std::make_shared<CertPool>();
  }
  if (!pool->AppendCertsFromPEM(*content)) return Errorf("failed to parse CA {}", ClientCAFile);
  return pool;
}

Result<std::shared_ptr<TLSConfig>> ServerConfig::LoadTLSConfig(const Context&, const log::Logger& logger) const {
  auto loaded = Config.LoadTLSConfig();
  if (!loaded.ok()) return Wrap(loaded.error(), "failed to load TLS config");
  std::shared_ptr<TLSConfig> cfg = std::move(*loaded);
  if (ClientCAFile.empty()) return cfg;

  auto reloader = internal::ClientCAsReloader::New(*this, logger);
  if (!reloader.ok()) return reloader.error();
  std::shared_ptr<internal::ClientCAsReloader> r = std::move(*reloader);
  // The reloader is created in both cases, as it does the first load and its error check. Only
  // with reloading on does a callback keep it; otherwise r is dropped on return and the pool stays
  // fixed.
  if (ReloadClientCAFile) {
    cfg->GetConfigForClient = [r](const TLSConfig& in_use) {
      return r->GetClientConfig(in_use, internal::Clock::now());
    };
  }
  // Set even with reloading on, so the base config already demands and verifies client
  // certificates by itself.
  cfg->ClientCAs = r->Pool();
  cfg->ClientAuth = ClientAuthType::kRequireAndVerifyClientCert;
  return cfg;
}

Config NewDefaultConfig() { return Config{}; }
ClientConfig NewDefaultClientConfig() { return ClientConfig{}; }
ServerConfig NewDefaultServerConfig() { return ServerConfig{}; }

}  // namespace kes::configtls
