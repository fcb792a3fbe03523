// The detector of type "hetzner": the Hetzner Cloud server's id, host name, region and zone, each
// from its own entry of the server-metadata service. Not being on Hetzner Cloud is never an error;
// failed lookups are, with fail_on_missing_metadata.
#pragma once

#include "collection/internal/metadataproviders/hetzner/metadata.h"
#include "collection/processor/resourcedetectionprocessor/internal/hetzner/internal/metadata/resource.h"
#include "collection/processor/resourcedetectionprocessor/internal/metadata_detector.h"

namespace kes::resourcedetectionprocessor::internal::hetzner {

inline constexpr std::string_view kTypeStr = "hetzner";

struct HetznerDetector final : MetadataDetector<metadata::ResourceBuilder> {
  using MetadataDetector::MetadataDetector;
  Result<Detected> Detect(const Context& ctx) override;
};
using Config = HetznerDetector::Config;

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg, bool fail);

}  // namespace kes::resourcedetectionprocessor::internal::hetzner
