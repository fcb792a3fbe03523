// The detector of type "digitalocean": the droplet's id, host name and region from the droplet
// metadata document.
#pragma once

#include "collection/processor/resourcedetectionprocessor/internal/digitalocean/internal/metadata/resource.h"
#include "collection/processor/resourcedetectionprocessor/internal/metadata_detector.h"

namespace kes::resourcedetectionprocessor::internal::digitalocean {

struct DigitalOceanDetector final : MetadataDetector<metadata::ResourceBuilder> {
  static constexpr std::string_view kTypeStr = "digitalocean";
  using MetadataDetector::MetadataDetector;
  Result<Detected> Detect(const Context& ctx) override;
};

// The detector over the service's default address.
Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg, bool fail);

}  // namespace kes::resourcedetectionprocessor::internal::digitalocean
