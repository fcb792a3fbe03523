// The configuration of the Kubernetes leader election extension: the shared Kubernetes API
// settings at the top of the section, the Lease to compete for and the election's timing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "collection/pkg/k8sclient/rest/api_config.h"

namespace kes::k8sleaderelector {

using MakeClientFunc = std::function<Result<std::shared_ptr<k8sclient::rest::RESTClient>>(const k8sclient::APIConfig&)>;

struct Config {
  k8sclient::APIConfig APIConfig;
  std::string LeaseName;
  std::string LeaseNamespace;
  std::chrono::nanoseconds LeaseDuration{};
  std::chrono::nanoseconds RenewDeadline{};
  std::chrono::nanoseconds RetryPeriod{};
  // Builds the client from the API settings; empty: k8sclient::MakeClient. Not a key.
  MakeClientFunc MakeClient;

  template <class V>
  void Visit(V& v) {
    v.Squash("apiconfig", APIConfig);
    v("lease_name", LeaseName);
    v("lease_namespace", LeaseNamespace);
    v("lease_duration", LeaseDuration);
    v("renew_deadline", RenewDeadline);
    v("retry_period", RetryPeriod);
  }

  Error Validate() const {
    if (LeaseName.empty() || LeaseNamespace.empty()) return NewError("lease name and namespace must be set");
    return Error();
  }
};

}  // namespace kes::k8sleaderelector
