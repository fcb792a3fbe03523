// How to reach an API server: the address, credentials, TLS material and request rate, from the
// in-cluster service account or from kubeconfig files.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace kes::k8sclient::rest {

// The library defaults of the request rate.
constexpr float kDefaultQPS = 5;
constexpr int kDefaultBurst = 10;

struct TLSClientConfig {
  // Do not verify the server's certificate.
  bool Insecure = false;
  // The name verified against the server's certificate instead of the host.
  std::string ServerName;
  // Files, or the PEM data itself (data wins over the file).
  std::string CAFile, CertFile, KeyFile;
  std::string CAData, CertData, KeyData;
};

struct Config {
  // "https://host:port" (a path prefix is allowed).
  std::string Host;
  // A fixed bearer token, and/or a file holding it; the file, when set, is read again whenever
  // it changes (projected service-account tokens rotate).
  std::string BearerToken;
  std::string BearerTokenFile;
  std::string Username, Password;
  rest::TLSClientConfig TLSClientConfig;
  // Requests per second and burst; 0 keeps the defaults above.
  float QPS = 0;
  int Burst = 0;
  std::string UserAgent = "kescol";
  // The limit of one request that is not a watch; 0: none.
  std::chrono::nanoseconds Timeout{};
  // The namespace of the kubeconfig context or of the service account, when known.
  std::string Namespace;
};

// Where the in-cluster settings come from; tests move the root and the environment.
struct InClusterSource {
  // The directory holding "token", "ca.crt" and "namespace".
  std::string Root = "/var/run/secrets/kubernetes.io/serviceaccount";
  // Reads an environment variable; empty when unset.
  std::function<std::string(const std::string&)> Getenv;
};

inline constexpr std::string_view kErrNotInCluster =
    "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined";

// The service-account settings: server from KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT
// (an IPv6 host in brackets), the token file (read now and again when it changes) and the CA.
Result<Config> InClusterConfig(const InClusterSource& source = {});
// Whether InClusterConfig can work: both variables set and the token file present.
bool InClusterPossible(const InClusterSource& source = {});

struct KubeconfigSource {
  // Files to merge, first wins; empty: KUBECONFIG (a ":"-separated list) or ~/.kube/config.
  std::vector<std::string> Paths;
  // The context to use instead of the current one.
  std::string Context;
  std::function<std::string(const std::string&)> Getenv;
};

// The outcome of reading kubeconfig files: the settings, or whether the files held nothing usable
// (no file, no current context), which callers may treat as "use the in-cluster settings".
struct KubeconfigResult {
  std::optional<Config> config;
  bool empty = false;
};

// Loads and merges the files, selects the context and resolves cluster and user. Relative paths
// are taken from the directory of the file that names them. Exec and auth-provider credential
// plugins are refused (no outside program is run). Errors name the file or entry at fault.
Result<KubeconfigResult> LoadKubeconfig(const KubeconfigSource& source = {});
// The same for one kubeconfig text (paths relative to dir).
Result<KubeconfigResult> ParseKubeconfig(std::string_view yaml, const std::string& dir, const std::string& context = "");

}  // namespace kes::k8sclient::rest
