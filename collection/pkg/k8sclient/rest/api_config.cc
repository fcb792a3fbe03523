/*
 * Turns a component's Kubernetes API settings into REST client settings and then into a client.
 * MakeClient validates first, has CreateRestConfig pick the server and credentials by auth type,
 * and hands the result to RESTClient::New. The environment is read through the source's Getenv
 * when one is set, so callers can replace it.
 */
#include "collection/pkg/k8sclient/rest/api_config.h"

#include <cstdlib>

namespace kes::k8sclient {

namespace {

// An unset variable and an empty one look the same to the caller.
std::string Env(const RestConfigSource& s, const std::string& name) {
  if (s.InCluster.Getenv) return s.InCluster.Getenv(name);
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

// Returns the first failure in the order auth type, QPS, burst. "tls" passes here although
// CreateRestConfig refuses it.
Error APIConfig::Validate() const {
  if (AuthType != kAuthTypeNone && AuthType != kAuthTypeServiceAccount && AuthType != kAuthTypeKubeConfig &&
      AuthType != kAuthTypeTLS) {
    return Errorf("invalid authType for kubernetes: {}", AuthType);
  }
  if (KubeAPIQPS < 0) return NewError("kube_api_qps must be greater than 0");
  if (KubeAPIBurst < 0) return NewError("kube_api_burst must be greater than 0");
  return Error();
}

Result<rest::Config> CreateRestConfig(const APIConfig& cfg, const RestConfigSource& source) {
  std::string host;
  // This runs before the type is looked at, so "tls" without the service variables reports the
  // missing variables, not the unsupported type.
  if (cfg.AuthType != kAuthTypeKubeConfig) {
    host = Env(source, "KUBERNETES_SERVICE_HOST");
    const std::string port = Env(source, "KUBERNETES_SERVICE_PORT");
    if (host.empty() || port.empty()) {
      return NewError("unable to load k8s config, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined");
    }
    host = "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  }
  rest::Config out;
  if (cfg.AuthType == kAuthTypeNone) {
    source.Logger.Warn("auth_type \"none\": requests to the Kubernetes API carry no credentials and the server's "
                       "certificate is not verified",
                       log::String("server", host));
    out.Host = host;
    out.TLSClientConfig.Insecure = true;
  } else if (cfg.AuthType == kAuthTypeServiceAccount) {
    auto ic = rest::InClusterConfig(source.InCluster);
    if (!ic.ok()) return ic.error();
    // The address comes from InClusterConfig here; the host built above served only as a check.
    out = std::move(*ic);
  } else if (cfg.AuthType == kAuthTypeKubeConfig) {
    rest::KubeconfigSource ks = source.Kubeconfig;
    ks.Context = cfg.Context;
    // Without a Getenv of its own, the kubeconfig lookup shares the in-cluster one, so both see
    // the same environment.
    if (!ks.Getenv) ks.Getenv = source.InCluster.Getenv;
    auto kc = rest::LoadKubeconfig(ks);
    if (!kc.ok()) return WithCause("error connecting to k8s with auth_type=kubeConfig: " + kc.error().Message(), kc.error());
    // A load can succeed and still find no configuration. Only that case falls back to in-cluster;
    // a load error has already been returned.
    if (kc->config) {
      out = std::move(*kc->config);
    } else if (rest::InClusterPossible(source.InCluster)) {
      auto ic = rest::InClusterConfig(source.InCluster);
      if (!ic.ok()) return WithCause("error connecting to k8s with auth_type=kubeConfig: " + ic.error().Message(), ic.error());
      out = std::move(*ic);
    } else {
      return NewError("error connecting to k8s with auth_type=kubeConfig: invalid configuration: no configuration has been provided");
    }
  } else {
    return Errorf("auth_type \"{}\" is not supported by the Kubernetes client: no client configuration is built for it",
                  cfg.AuthType);
  }
  // Zero means not set and leaves the rate already in out.
  if (cfg.KubeAPIQPS > 0) out.QPS = cfg.KubeAPIQPS;
  if (cfg.KubeAPIBurst > 0) out.Burst = cfg.KubeAPIBurst;
  return out;
}

Result<std::shared_ptr<rest::RESTClient>> MakeClient(const APIConfig& cfg, const RestConfigSource& source,
                                                     const component::TelemetrySettings& settings) {
  if (Error e = cfg.Validate()) return e;
  auto rc = CreateRestConfig(cfg, source);
  if (!rc.ok()) return rc.error();
  return rest::RESTClient::New(*rc, settings);
}

}  // namespace kes::k8sclient
