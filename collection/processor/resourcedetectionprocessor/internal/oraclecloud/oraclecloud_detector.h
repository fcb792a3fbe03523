// The detector of type "oraclecloud": the instance, its shape, region, availability domain, realm
// and OKE cluster from the version-2 instance-metadata document, after a HEAD probe bounded by
// 200 ms. A failed probe is never an error.
#pragma once

#include "collection/processor/resourcedetectionprocessor/internal/metadata_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/oraclecloud/internal/metadata/resource.h"

namespace kes::resourcedetectionprocessor::internal::oraclecloud {

inline constexpr std::string_view kTypeStr = "oraclecloud";

class OracleCloudDetector final : public MetadataDetector<metadata::ResourceBuilder> {
 public:
  OracleCloudDetector(std::shared_ptr<confighttp::Client> http, std::string endpoint, log::Logger logger,
                      const Config& cfg, bool fail);
  Result<Detected> Detect(const Context& ctx) override;

 private:
  // The probe's own client (200 ms per exchange); null when it could not be made (no probe passes).
  std::shared_ptr<confighttp::Client> probe_;
};
using Config = OracleCloudDetector::Config;

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg, bool fail);

}  // namespace kes::resourcedetectionprocessor::internal::oraclecloud
