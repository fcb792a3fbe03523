// TLS for the gRPC transport: the loaded TLS configuration as gRPC credentials.
#include <grpc/grpc_security_constants.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <chrono>

#include "core/base/text.h"
#include "core/config/configgrpc/internal.h"

namespace kes::configgrpc::internal {
namespace {

using grpc::experimental::IdentityKeyCertPair;

// Shared tail of the two version errors. The version checks in ValidateTLSForGRPC follow from this
// range, so text and checks must change together.
constexpr std::string_view kVersions = "it negotiates TLS 1.2 and 1.3";

// Yields at most one key and certificate pair. An empty vector means that no certificate is
// configured, which is not an error here: ClientCredentials then connects without one, while
// ServerCredentials refuses to go on. A failure of the getter itself is passed up.
Result<std::vector<IdentityKeyCertPair>> Identity(const configtls::TLSConfig::CertificateFunc& get) {
  std::vector<IdentityKeyCertPair> pairs;
  if (!get) return pairs;
  auto cert = get();
  if (!cert.ok()) return cert.error();
  // The getter may succeed and still have nothing to offer, as a null pointer or an empty
  // certificate; both count as no identity.
  if (*cert != nullptr && !(*cert)->empty()) {
    // The private key comes first, then the certificate chain. Both are PEM strings, so swapping
    // them would still compile.
    pairs.push_back(IdentityKeyCertPair{(*cert)->PrivateKeyPEM(), (*cert)->CertificatePEM()});
  }
  return pairs;
}

}  // namespace

// Refuses settings that the transport could not honour, so that a configured limit is never
// silently dropped. The checks run in order and the first mismatch is the one reported.
Error ValidateTLSForGRPC(const configtls::Config& cfg) {
  // A floor of 1.3 cannot be kept because 1.2 would still be negotiated. Lower floors pass, since
  // the transport's own range already starts at 1.2.
  if (cfg.MinVersion == "1.3") {
    return Errorf("TLS min_version {} is not supported by the gRPC transport: {}", text::Quote(cfg.MinVersion),
                  kVersions);
  }
  // Any ceiling below 1.3 would be exceeded by a 1.3 handshake. An empty value or "1.3" passes.
  if (cfg.MaxVersion == "1.0" || cfg.MaxVersion == "1.1" || cfg.MaxVersion == "1.2") {
    return Errorf("TLS max_version {} is not supported by the gRPC transport: {}", text::Quote(cfg.MaxVersion),
                  kVersions);
  }
  if (!cfg.CipherSuites.empty()) {
    return NewError("TLS cipher_suites are not supported by the gRPC transport: it uses its own suites");
  }
  if (!cfg.CurvePreferences.empty()) {
    return NewError("TLS curve_preferences are not supported by the gRPC transport: it uses its own groups");
  }
  if (cfg.TPMConfig.Enabled) {
    return NewError("TLS keys held in a TPM are not supported by the gRPC transport: it takes the private key as PEM");
  }
  return Error();
}

// Runs the shared checks first, then the reload combinations. The two reload flags are computed as
// in ServerCredentials; keep both places in step, or a combination accepted here may be built
// differently there.
Error ValidateServerTLSForGRPC(const configtls::ServerConfig& cfg) {
  // An Error converts to true when it holds a failure, so this returns early only on a problem.
  if (Error err = ValidateTLSForGRPC(cfg.Config)) return err;
  bool reload_cert = cfg.Config.ReloadInterval > std::chrono::nanoseconds::zero() && !cfg.Config.CertFile.empty() &&
                     !cfg.Config.KeyFile.empty();
  bool reload_ca = cfg.ReloadClientCAFile && !cfg.ClientCAFile.empty();
  // Following the client CAs means using gRPC's file watcher, which is built from the key and
  // certificate paths as well. A certificate supplied without files leaves it nothing to watch.
  if (reload_ca && (cfg.Config.CertFile.empty() || cfg.Config.KeyFile.empty())) {
    return NewError(
        "client_ca_file_reload is supported by the gRPC transport only with cert_file and key_file: the certificate "
        "and key are watched together with the client CAs");
  }
  // The watcher is given just the path of the client CA file, so system CAs could not be merged
  // into what it reads. Without reload the combination passes, because ServerCredentials then uses
  // the already loaded pool.
  if ((reload_cert || reload_ca) && !cfg.ClientCAFile.empty() && cfg.Config.IncludeSystemCACertsPool) {
    return NewError(
        "include_system_ca_certs_pool with a reloaded client_ca_file is not supported by the gRPC transport");
  }
  return Error();
}

// Builds the credentials from a snapshot: roots and identity are read once here and handed to a
// static provider, so later changes to either need new credentials.
Result<std::shared_ptr<grpc::ChannelCredentials>> ClientCredentials(const configtls::TLSConfig& cfg) {
  std::string roots;
  // A configured pool replaces the system roots; the system pool is loaded only when none is set,
  // and failing to load it fails the call.
  if (cfg.RootCAs != nullptr) {
    roots = cfg.RootCAs->PEM();
  } else {
    auto sys = configtls::SystemCertPool();
    if (!sys.ok()) return sys.error();
    roots = (*sys)->PEM();
  }
  auto identity = Identity(cfg.GetClientCertificate);
  if (!identity.ok()) return identity.error();
  bool has_identity = !identity->empty();
  auto provider = has_identity
                      ? std::make_shared<grpc::experimental::StaticDataCertificateProvider>(roots, *identity)
                      : std::make_shared<grpc::experimental::StaticDataCertificateProvider>(roots);
  grpc::experimental::TlsChannelCredentialsOptions opts;
  opts.set_certificate_provider(provider);
  opts.watch_root_certs();
  // The identity is watched only when the provider was built with one, so has_identity must decide
  // both steps alike.
  if (has_identity) opts.watch_identity_key_cert_pairs();
  // Three separate checks are switched off together: the chain, the verifier and the per-call host
  // name. Leaving the verifier unset would bring back gRPC's default host name check.
  if (cfg.InsecureSkipVerify) {
    opts.set_verify_server_certs(false);
    opts.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    opts.set_check_call_host(false);
  } else {
    opts.set_verify_server_certs(true);
    opts.set_certificate_verifier(std::make_shared<grpc::experimental::HostNameCertificateVerifier>());
  }
  auto creds = grpc::experimental::TlsCredentials(opts);
  if (creds == nullptr) return NewError("failed to create the gRPC TLS credentials");
  return creds;
}

// Takes file paths and reload choices from settings, and the loaded certificate, client CAs and
// client authentication mode from cfg. Settings should have passed ValidateServerTLSForGRPC, since
// the reload branch hands the paths to gRPC without checking them again.
Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials(const configtls::ServerConfig& settings,
                                                                   const configtls::TLSConfig& cfg) {
  bool reload_cert = settings.Config.ReloadInterval > std::chrono::nanoseconds::zero() &&
                     !settings.Config.CertFile.empty() && !settings.Config.KeyFile.empty();
  bool reload_ca = settings.ReloadClientCAFile && !settings.ClientCAFile.empty();
  bool client_auth = cfg.ClientAuth == configtls::ClientAuthType::kRequireAndVerifyClientCert && cfg.ClientCAs;

  std::shared_ptr<grpc::experimental::CertificateProviderInterface> provider;
  if (reload_cert || reload_ca) {
    // gRPC watches the files itself: at the reload interval (whole seconds, at least one), or
    // every second when only the client CAs are to follow their file.
    int64_t secs = 1;
    if (reload_cert) {
      // Rounds up to whole seconds: 1500 ms becomes 2, and 200 ms becomes 1 rather than 0.
      secs = std::max<int64_t>(
          1, std::chrono::ceil<std::chrono::seconds>(settings.Config.ReloadInterval).count());
    }
    // One watcher covers all the files and has a single interval, so following the client CAs sets
    // it to one second even when ReloadInterval is longer.
    if (reload_ca) secs = 1;
    if (client_auth) {
      // The key path precedes the certificate path, the same order as in the identity pair.
      provider = std::make_shared<grpc::experimental::FileWatcherCertificateProvider>(
          settings.Config.KeyFile, settings.Config.CertFile, settings.ClientCAFile, static_cast<unsigned int>(secs));
    } else {
      provider = std::make_shared<grpc::experimental::FileWatcherCertificateProvider>(
          settings.Config.KeyFile, settings.Config.CertFile, static_cast<unsigned int>(secs));
    }
  } else {
    auto identity = Identity(cfg.GetCertificate);
    if (!identity.ok()) return Wrap(identity.error(), "failed to load TLS cert and key");
    if (identity->empty()) return NewError("TLS configuration must include both certificate and key for server connections");
    if (client_auth) {
      provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(cfg.ClientCAs->PEM(), *identity);
    } else {
      provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(*identity);
    }
  }
  grpc::experimental::TlsServerCredentialsOptions opts(provider);
  opts.watch_identity_key_cert_pairs();
  // Must match the provider chosen above: client_auth also decided whether it carries client CAs,
  // and the root watch is what makes gRPC read them.
  if (client_auth) {
    opts.watch_root_certs();
    opts.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  } else {
    opts.set_cert_request_type(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  }
  auto creds = grpc::experimental::TlsServerCredentials(opts);
  if (creds == nullptr) return NewError("failed to create the gRPC TLS server credentials");
  return creds;
}

}  // namespace kes::configgrpc::internal
