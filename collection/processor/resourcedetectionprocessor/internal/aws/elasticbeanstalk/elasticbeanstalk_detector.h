// The detector of type "elastic_beanstalk" (settings under "elasticbeanstalk"): the environment,
// deployment and version from the environment file Elastic Beanstalk writes for the X-Ray daemon.
// It makes no request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "collection/processor/resourcedetectionprocessor/internal/aws/elasticbeanstalk/internal/metadata/resource.h"
#include "collection/processor/resourcedetectionprocessor/internal/detector.h"

namespace kes::resourcedetectionprocessor::internal::aws::elasticbeanstalk {

inline constexpr std::string_view kTypeStr = "elastic_beanstalk";
inline constexpr std::string_view kConfigPath = "/var/elasticbeanstalk/xray/environment.conf";

using Config = AttributesConfig<metadata::ResourceAttributesConfig>;

// The environment file: absent keys leave 0 and empty texts, other keys are ignored.
struct EbMetaData {
  int64_t DeploymentID = 0;     // "deployment_id"
  std::string EnvironmentName;  // "environment_name"
  std::string VersionLabel;     // "version_label"
};
Result<EbMetaData> ParseEbMetaData(std::string_view json);

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg,
                                              bool fail_on_missing_metadata);
// The detector over the file at path.
std::shared_ptr<Detector> NewDetectorWithFile(const Config& cfg, bool fail_on_missing_metadata, std::string path);

}  // namespace kes::resourcedetectionprocessor::internal::aws::elasticbeanstalk
