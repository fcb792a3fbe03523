// The configuration of the resource detection processor: the detectors in order of precedence,
// whether detected values replace existing ones, one section per configurable detector, the HTTP
// client settings handed to detectors (its `timeout` bounds every detection run), the refresh
// interval and the processor-level fail_on_missing_metadata flag.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "collection/processor/resourcedetectionprocessor/internal/aws/ec2/ec2_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/aws/ecs/ecs_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/aws/elasticbeanstalk/elasticbeanstalk_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/aws/lambda/lambda_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/digitalocean/digitalocean_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/heroku/heroku_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/hetzner/hetzner_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/oraclecloud/oraclecloud_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/scaleway/scaleway_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/system/config.h"
#include "collection/processor/resourcedetectionprocessor/internal/vultr/vultr_detector.h"
#include "core/base/error.h"
#include "core/config/confighttp/client.h"
#include "core/confmap/confmap.h"

namespace kes::resourcedetectionprocessor {

// One section per configurable detector; its keys sit directly in the processor's section.
struct DetectorSections {
  internal::aws::ec2::Config EC2Config;
  internal::aws::ecs::Config ECSConfig;
  internal::aws::elasticbeanstalk::Config ElasticBeanstalkConfig;
  internal::aws::lambda::Config LambdaConfig;
  internal::digitalocean::DigitalOceanDetector::Config DigitalOceanConfig;
  internal::heroku::Config HerokuConfig;
  internal::hetzner::HetznerDetector::Config HetznerConfig;
  internal::oraclecloud::Config OracleCloudConfig;
  internal::scaleway::ScalewayDetector::Config ScalewayConfig;
  internal::system::Config SystemConfig;
  internal::vultr::Config VultrConfig;

  template <class V>
  void Visit(V& v) {
    v("ec2", EC2Config);
    v("ecs", ECSConfig);
    v("elastic_beanstalk", ElasticBeanstalkConfig);
    v("lambda", LambdaConfig);
    v("digitalocean", DigitalOceanConfig);
    v("heroku", HerokuConfig);
    v("hetzner", HetznerConfig);
    v("oraclecloud", OracleCloudConfig);
    v("scaleway", ScalewayConfig);
    v("system", SystemConfig);
    v("vultr", VultrConfig);
  }
};

struct Config {
  std::vector<std::string> Detectors = {"env"};
  bool Override = true;
  DetectorSections DetectorConfig;
  confighttp::ClientConfig ClientConfig;
  std::chrono::nanoseconds RefreshInterval{};
  bool FailOnMissingMetadata = false;

  template <class V>
  void Visit(V& v) {
    v("detectors", Detectors);
    v("override", Override);
    v.Squash("detectorconfig", DetectorConfig);
    v.Squash("clientconfig", ClientConfig);
    v("refresh_interval", RefreshInterval);
    v("fail_on_missing_metadata", FailOnMissingMetadata);
  }
};

// The HTTP client defaults: timeout 5 s, 100 idle connections kept for 90 s, HTTP/2 attempted.
confighttp::ClientConfig DefaultClientConfig();

// Hands each detector type a copy of its section (nothing for env and dynatrace).
class DetectorSectionsConfig final : public internal::ResourceDetectorConfig {
 public:
  explicit DetectorSectionsConfig(DetectorSections sections) : sections_(std::move(sections)) {}
  internal::DetectorConfig GetConfigFromType(const internal::DetectorType& type) const override;

 private:
  DetectorSections sections_;
};

// The names of the sections whose own fail_on_missing_metadata is set, in the order the
// deprecation warning lists them.
std::vector<std::string> DeprecatedPerDetectorFlags(const Config& cfg);

}  // namespace kes::resourcedetectionprocessor
