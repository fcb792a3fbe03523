// The Kubernetes API settings that every Kubernetes component embeds at the top of its section
// ("auth_type", "context", "kube_api_qps", "kube_api_burst"), their validation, and the REST
// settings and client they give.
#pragma once

#include <memory>
#include <string>

#include "collection/pkg/k8sclient/rest/client.h"
#include "collection/pkg/k8sclient/rest/config.h"
#include "core/confmap/confmap.h"
#include "core/log/logger.h"

namespace kes::k8sclient {

inline constexpr std::string_view kAuthTypeNone = "none";
inline constexpr std::string_view kAuthTypeServiceAccount = "serviceAccount";
inline constexpr std::string_view kAuthTypeKubeConfig = "kubeConfig";
inline constexpr std::string_view kAuthTypeTLS = "tls";

struct APIConfig {
  std::string AuthType;
  std::string Context;
  float KubeAPIQPS = 0;
  int KubeAPIBurst = 0;

  template <class V>
  void Visit(V& v) {
    v("auth_type", AuthType);
    v("context", Context);
    v("kube_api_qps", KubeAPIQPS);
    v("kube_api_burst", KubeAPIBurst);
  }
  Error Validate() const;
};

// Where CreateRestConfig reads from (tests move both) and where it warns.
struct RestConfigSource {
  rest::InClusterSource InCluster;
  rest::KubeconfigSource Kubeconfig;  // its Context is replaced by APIConfig::Context
  log::Logger Logger;
};

// The REST settings of cfg: "none" (server from the service variables, no credentials, no
// certificate verification; a warning says so), "serviceAccount" (in-cluster), "kubeConfig"
// (kubeconfig files, else in-cluster when they hold nothing and in-cluster is possible). "tls"
// is refused: the kubelet receiver builds its own client for it.
Result<rest::Config> CreateRestConfig(const APIConfig& cfg, const RestConfigSource& source = {});
// Validate, CreateRestConfig, then the client.
Result<std::shared_ptr<rest::RESTClient>> MakeClient(const APIConfig& cfg, const RestConfigSource& source = {},
                                                     const component::TelemetrySettings& settings = {});

}  // namespace kes::k8sclient
