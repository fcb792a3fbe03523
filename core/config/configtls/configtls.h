// The TLS settings block that every TLS client and server embeds: Config (trust, own
// certificate, versions, cipher suites, curves, reloading, TPM key), ClientConfig (plus plaintext
// and verification switches) and ServerConfig (plus client-certificate verification), their
// validation, and the loaders that turn them into a TLSConfig.
//
// Reloading runs inside handshakes: the own certificate is read again from its files by the first
// handshake after reload_interval, and a server's client-CA file is looked at, at most once a
// second, by the handshakes themselves. No thread of its own runs here.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/config/configopaque/opaque.h"
#include "core/config/configtls/tls_config.h"
#include "core/confmap/confmap.h"
#include "core/log/logger.h"

namespace kes::configtls {

// A private key held in a TPM 2.0 device.
struct TPMConfig {
  bool Enabled = false;
  // Device path of the TPM.
  std::string Path;
  // Authorisation of the owner hierarchy and of the key itself, passed as bytes.
  configopaque::String OwnerAuth;
  configopaque::String Auth;

  template <class V>
  void Visit(V& v) {
    v("enabled", Enabled);
    v("path", Path);
    v("owner_auth", OwnerAuth);
    v("auth", Auth);
  }
};

struct Config {
  // CA certificates that verify the peer: a PEM file, or the PEM text itself.
  std::string CAFile;
  configopaque::String CAPem;
  // The CA pool (and a server's client-CA pool) starts from the system's trusted CAs.
  bool IncludeSystemCACertsPool = false;
  // The own certificate (chain) and its private key: files, or PEM text.
  std::string CertFile;
  configopaque::String CertPem;
  std::string KeyFile;
  configopaque::String KeyPem;
  // "1.0", "1.1", "1.2", "1.3"; an empty minimum means "1.2", an empty maximum the highest.
  std::string MinVersion;
  std::string MaxVersion;
  // Cipher suites by IANA name; empty: the library's defaults.
  std::vector<std::string> CipherSuites;
  // Also accept the names of the insecure suites.
  bool IncludeInsecureCipherSuites = false;
  // How long a loaded own certificate is used before its files are read again; 0: never.
  std::chrono::nanoseconds ReloadInterval{};
  // Key-exchange groups in order of preference: "P256", "P384", "P521", "X25519",
  // "X25519MLKEM768"; empty: every group the TLS library offers.
  std::vector<std::string> CurvePreferences;
  configtls::TPMConfig TPMConfig;

  template <class V>
  void Visit(V& v) {
    v("ca_file", CAFile, confmap::kOmitEmpty);
    v("ca_pem", CAPem, confmap::kOmitEmpty);
    v("include_system_ca_certs_pool", IncludeSystemCACertsPool, confmap::kOmitEmpty);
    v("cert_file", CertFile, confmap::kOmitEmpty);
    v("cert_pem", CertPem, confmap::kOmitEmpty);
    v("key_file", KeyFile, confmap::kOmitEmpty);
    v("key_pem", KeyPem, confmap::kOmitEmpty);
    v("min_version", MinVersion, confmap::kOmitEmpty);
    v("max_version", MaxVersion, confmap::kOmitEmpty);
    v("cipher_suites", CipherSuites, confmap::kOmitEmpty);
    v("include_insecure_cipher_suites", IncludeInsecureCipherSuites, confmap::kOmitEmpty);
    v("reload_interval", ReloadInterval, confmap::kOmitEmpty);
    v("curve_preferences", CurvePreferences, confmap::kOmitEmpty);
    v("tpm", TPMConfig, confmap::kOmitEmpty);
  }

  // Certificate and key sources, versions and their order.
  Error Validate() const;

  // The shared part of the client and server loaders (trust pool, own certificate, versions,
  // suites, curves). Errors are not wrapped here.
  Result<std::shared_ptr<TLSConfig>> LoadTLSConfig() const;
  // The trust pool of ca_file / ca_pem; null when neither is set.
  Result<std::shared_ptr<CertPool>> LoadCACertPool() const;
  // The own certificate from the files or PEM texts (empty when none is configured).
  Result<std::shared_ptr<const Certificate>> LoadCertificate() const;
};

struct ClientConfig {
  configtls::Config Config;
  // Plaintext, unless a CA is configured.
  bool Insecure = false;
  // TLS without verifying the server's certificate chain and name.
  bool InsecureSkipVerify = false;
  // The name used for SNI and verification instead of the endpoint's host.
  std::string ServerName;

  template <class V>
  void Visit(V& v) {
    v.Squash("config", Config);
    v("insecure", Insecure, confmap::kOmitEmpty);
    v("insecure_skip_verify", InsecureSkipVerify, confmap::kOmitEmpty);
    v("server_name_override", ServerName, confmap::kOmitEmpty);
  }

  // The same check as Config's.
  Error Validate() const { return Config.Validate(); }

  // The client TLS configuration, or null when the connection is to be plaintext (insecure
  // without a CA). The context is not used.
  Result<std::shared_ptr<TLSConfig>> LoadTLSConfig(const Context& ctx) const;
};

struct ServerConfig {
  configtls::Config Config;
  // The CAs that client certificates must chain to; when set, every client must present a valid
  // certificate.
  std::string ClientCAFile;
  // Re-read ClientCAFile when its content changes.
  bool ReloadClientCAFile = false;

  template <class V>
  void Visit(V& v) {
    v.Squash("config", Config);
    v("client_ca_file", ClientCAFile, confmap::kOmitEmpty);
    v("client_ca_file_reload", ReloadClientCAFile, confmap::kOmitEmpty);
  }

  // A server needs its own certificate and key.
  Error Validate() const;

  // The server TLS configuration. The context is not used; the logger reports client-CA files
  // that fail to reload (the previous CAs stay in use).
  Result<std::shared_ptr<TLSConfig>> LoadTLSConfig(const Context& ctx, const log::Logger& logger = log::Logger()) const;

  // The client-CA pool from ClientCAFile.
  Result<std::shared_ptr<CertPool>> LoadClientCAFile() const;
};

Config NewDefaultConfig();
ClientConfig NewDefaultClientConfig();
ServerConfig NewDefaultServerConfig();

}  // namespace kes::configtls
