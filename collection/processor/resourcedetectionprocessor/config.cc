/*
 * Supplies the HTTP client defaults, the lookup from a detector's type to its section, and the
 * list of sections that still set their own missing-metadata flag. A new configurable detector
 * needs a branch in the lookup as well as a section.
 */
#include "collection/processor/resourcedetectionprocessor/config.h"

#include <chrono>

namespace kes::resourcedetectionprocessor {

// Starts from the confighttp defaults and overrides four settings; the rest stay as that library
// sets them.
confighttp::ClientConfig DefaultClientConfig() {
  confighttp::ClientConfig c = confighttp::NewDefaultClientConfig();
  c.Timeout = std::chrono::seconds(5);
  c.MaxIdleConns = 100;
  c.IdleConnTimeout = std::chrono::seconds(90);
  c.ForceAttemptHTTP2 = true;
  return c;
}

internal::DetectorConfig DetectorSectionsConfig::GetConfigFromType(const internal::DetectorType& type) const {
  if (type == "ec2") return sections_.EC2Config;
  if (type == "ecs") return sections_.ECSConfig;
  if (type == "elastic_beanstalk") return sections_.ElasticBeanstalkConfig;
  if (type == "lambda") return sections_.LambdaConfig;
  if (type == "digitalocean") return sections_.DigitalOceanConfig;
  if (type == "heroku") return sections_.HerokuConfig;
  if (type == "hetzner") return sections_.HetznerConfig;
  if (type == "oraclecloud") return sections_.OracleCloudConfig;
  if (type == "scaleway") return sections_.ScalewayConfig;
  if (type == "system") return sections_.SystemConfig;
  if (type == "vultr") return sections_.VultrConfig;
  // An empty value tells the detector that it has no section; unknown types end here too, without
  // an error.
  return {};
}

std::vector<std::string> DeprecatedPerDetectorFlags(const Config& cfg) {
  // The order is that of the warning: ec2, alibaba_ecs, tencent_cvm, upcloud, vultr, nova; only
  // ec2 and vultr of those are built so far.
  std::vector<std::string> out;
  // Reads only the flags inside the sections; the processor-level flag has no effect here.
  if (cfg.DetectorConfig.EC2Config.FailOnMissingMetadata) out.emplace_back("ec2");
  if (cfg.DetectorConfig.VultrConfig.FailOnMissingMetadata) out.emplace_back("vultr");
  return out;
}

}  // namespace kes::resourcedetectionprocessor
