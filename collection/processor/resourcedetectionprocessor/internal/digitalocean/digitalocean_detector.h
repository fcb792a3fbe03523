// The detector of type "digitalocean": the droplet's id, host name and region from the droplet
// metadata document.
#pragma once

#include <memory>
#include <string_view>

#include "collection/internal/metadataproviders/digitalocean/metadata.h"
#include "collection/processor/resourcedetectionprocessor/internal/digitalocean/internal/metadata/resource.h"
#include "collection/processor/resourcedetectionprocessor/internal/metadata_detector.h"

namespace kes::resourcedetectionprocessor::internal::digitalocean {

inline constexpr std::string_view kTypeStr = "digitalocean";

using Config = AttributesOnlyConfig<metadata::ResourceAttributesConfig>;

class DigitalOceanDetector final
    : public MetadataDetector<metadataproviders::digitalocean::Provider, metadata::ResourceBuilder, Config> {
 public:
  using MetadataDetector::MetadataDetector;
  Result<Detected> Detect(const Context& ctx) override;
};

// The detector over the service's default address; never fails but for the HTTP client.
Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg,
                                              bool fail_on_missing_metadata);

}  // namespace kes::resourcedetectionprocessor::internal::digitalocean
