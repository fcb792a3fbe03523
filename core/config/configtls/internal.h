// Pieces of the TLS loaders shared between their files and reachable by the package's tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/config/configtls/configtls.h"
#include "core/config/configtls/tls_config.h"
#include "core/log/logger.h"

namespace kes::configtls::internal {

using Clock = std::chrono::steady_clock;

// strerror's text, lower-cased at its start ("no such file or directory").
std::string ErrnoText(int err);
// The whole content of a file; errors read "open <path>: <reason>" / "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);
// The path with repeated separators, "." and ".." elements resolved lexically.
std::string CleanPath(std::string_view path);
// One PEM block: its type and DER bytes.
struct PEMBlock {
  std::string type;
  std::string der;
};
// Every PEM block of the text, in order. Text between blocks is skipped.
std::vector<PEMBlock> DecodePEMBlocks(std::string_view text);
// One DER certificate (the whole input); null when it does not parse.
X509Ptr ParseDER(const std::string& der);

// The message followed by the first OpenSSL error of the thread's queue (which is cleared).
Error OpenSSLError(std::string_view message);

// convertVersion: "" gives def; "1.0" to "1.3" give 0x0301 to 0x0304; else
// "unsupported TLS version: \"<version>\"".
Result<uint16_t> ConvertVersion(std::string_view v, uint16_t def);

// convertCipherSuites: the codes of the named suites (the insecure ones too when insecure); every
// unknown name is an "invalid TLS cipher suite: \"<name>\"" line of the joined error.
Result<std::vector<uint16_t>> ConvertCipherSuites(const std::vector<std::string>& names, bool insecure);

// The curve codes for the configured names; an empty list gives every curve the TLS library
// offers, in the default order of preference.
Result<std::vector<uint16_t>> ConvertCurves(const std::vector<std::string>& names);

// The TLS library's names of a cipher suite and of a group, or empty when unknown.
std::string_view CipherSuiteLibraryName(uint16_t code);
std::string_view CurveLibraryName(uint16_t code);
// Whether the TLS library offers the group.
bool CurveSupported(uint16_t code);

// certReloader: the own certificate, read again from its files by the first handshake after
// reload_interval.
class CertReloader {
 public:
  static Result<std::shared_ptr<CertReloader>> New(const Config& tls);

  // The current certificate, reloading it first when due; a failed reload gives
  // "failed to load TLS cert and key: <cause>" and keeps the current certificate.
  Result<std::shared_ptr<const Certificate>> GetCertificate();

 private:
  explicit CertReloader(const Config& tls) : tls_(tls) {}

  Config tls_;
  std::shared_mutex lock_;
  std::shared_ptr<const Certificate> cert_;
  Clock::time_point next_reload_;
};

// The identity of a file's content: whether it could be read, and the SHA-256 of its bytes.
struct FileIdentity {
  bool exists = false;
  std::array<uint8_t, 32> sum{};
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
FileIdentity IdentifyFile(const std::string& path);

// clientCAsFileReloader: a server's client-CA pool, re-read when the file's content changes,
// looked at no more than once a second.
class ClientCAsReloader {
 public:
  static constexpr std::chrono::seconds kReloadInterval{1};

  static Result<std::shared_ptr<ClientCAsReloader>> New(const ServerConfig& loader, log::Logger logger);

  // getClientConfig: the configuration of one connection: base with the current client-CA pool
  // (cipher suites and curves of base stay in force).
  Result<std::shared_ptr<const TLSConfig>> GetClientConfig(const TLSConfig& base, Clock::time_point now);

  // The current pool.
  std::shared_ptr<const CertPool> Pool();
  // Looks at the file again when at least a second has passed since the last look and loads it
  // when its content changed. A failed load is logged and keeps the current pool.
  void ReloadIfModified(Clock::time_point now);

 private:
  ClientCAsReloader(const ServerConfig& loader, log::Logger logger) : loader_(loader), logger_(std::move(logger)) {}
  void ReloadIfModifiedLocked(Clock::time_point now);

  ServerConfig loader_;
  log::Logger logger_;
  std::mutex lock_;
  std::shared_ptr<const CertPool> pool_;
  Clock::time_point last_check_;
  FileIdentity file_id_;
};

}  // namespace kes::configtls::internal
