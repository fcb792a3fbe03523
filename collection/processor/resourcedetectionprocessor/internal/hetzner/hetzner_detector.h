// The detector of type "hetzner": the Hetzner Cloud server's id, host name, region and zone, each
// from its own entry of the server-metadata service.
#pragma once

#include <memory>
#include <string_view>

#include "collection/internal/metadataproviders/hetzner/metadata.h"
#include "collection/processor/resourcedetectionprocessor/internal/hetzner/internal/metadata/resource.h"
#include "collection/processor/resourcedetectionprocessor/internal/metadata_detector.h"

namespace kes::resourcedetectionprocessor::internal::hetzner {

inline constexpr std::string_view kTypeStr = "hetzner";

using Config = AttributesOnlyConfig<metadata::ResourceAttributesConfig>;

class HetznerDetector final
    : public MetadataDetector<metadataproviders::hetzner::Provider, metadata::ResourceBuilder, Config> {
 public:
  using MetadataDetector::MetadataDetector;
  // Not on Hetzner Cloud is never an error; failed lookups are, with fail_on_missing_metadata.
  Result<Detected> Detect(const Context& ctx) override;
};

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg,
                                              bool fail_on_missing_metadata);

}  // namespace kes::resourcedetectionprocessor::internal::hetzner
