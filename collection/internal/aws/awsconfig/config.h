// Loading of the AWS configuration the way every AWS client finds it: region, credentials by the
// default chain (environment, shared credentials and configuration files, web identity through STS
// AssumeRoleWithWebIdentity, container credentials, the instance's role from instance metadata),
// service endpoints and the retry policy. Loading reads the environment and the files only;
// credentials are fetched on first use and cached until shortly before they expire.
//
// Endpoints: AWS_ENDPOINT_URL_<SERVICE> (AWS_ENDPOINT_URL_EC2, AWS_ENDPOINT_URL_STS), then
// AWS_ENDPOINT_URL, else "https://<service>.<region>.amazonaws.com" (".amazonaws.com.cn" in the
// "cn-" regions).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "collection/internal/aws/awsconfig/credentials.h"
#include "collection/internal/aws/imds/imds.h"
#include "core/base/result.h"
#include "core/config/confighttp/client.h"

namespace kes::aws {

using imds::Getenv;

// The limits of every request of one configuration: attempts (at least 1) and the longest wait
// between two of them.
struct RetryPolicy {
  int max_attempts = 3;
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(20);
};

struct LoadOptions {
  // Overrides AWS_REGION, AWS_DEFAULT_REGION and the profile's region.
  std::string region;
  // Overrides AWS_PROFILE, AWS_DEFAULT_PROFILE and "default".
  std::string profile;
  // The client of every request; null: default settings.
  std::shared_ptr<confighttp::Client> http;
  // null: the process environment.
  Getenv env;
  RetryPolicy retry;
  // The instance-metadata endpoint (empty: AWS_EC2_METADATA_SERVICE_ENDPOINT or the default).
  std::string imds_endpoint;
  // The container credentials endpoint of AWS_CONTAINER_CREDENTIALS_RELATIVE_URI.
  std::string container_endpoint = "http://169.254.170.2";
};

struct Config {
  std::string region;
  std::shared_ptr<CredentialsProvider> credentials;
  std::shared_ptr<confighttp::Client> http;
  std::shared_ptr<imds::Client> imds;
  RetryPolicy retry;
  Getenv env;

  // The endpoint of a service ("ec2", "sts") as the header above says; fails without a region
  // when no endpoint is set.
  Result<std::string> Endpoint(std::string_view service) const;
};

// Fails when the shared files cannot be read or parsed, or when a profile asked for by name is in
// neither ("failed to get shared config profile, <name>").
Result<Config> LoadDefaultConfig(LoadOptions opts = {});

}  // namespace kes::aws
