// The detector of type "hetzner": the Hetzner Cloud server's id, host name, region and zone, each
// from its own entry of the server-metadata service. Not being on Hetzner Cloud is never an error;
// failed lookups are, with fail_on_missing_metadata.
#pragma once

#include "collection/processor/resourcedetectionprocessor/internal/hetzner/internal/metadata/resource.h"
#include "collection/processor/resourcedetectionprocessor/internal/metadata_detector.h"

namespace kes::resourcedetectionprocessor::internal::hetzner {

struct HetznerDetector final : MetadataDetector<metadata::ResourceBuilder> {
  static constexpr std::string_view kTypeStr = "hetzner";
  using MetadataDetector::MetadataDetector;
  Result<Detected> Detect(const Context& ctx) override;
};

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg, bool fail);

}  // namespace kes::resourcedetectionprocessor::internal::hetzner
