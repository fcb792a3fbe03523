// The detector of type "scaleway": the instance, its image, zone and region and the organisation
// from the instance configuration document.
#pragma once

#include <optional>
#include <string_view>

#include "collection/processor/resourcedetectionprocessor/internal/metadata_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/scaleway/internal/metadata/resource.h"

namespace kes::resourcedetectionprocessor::internal::scaleway {

struct ScalewayDetector final : MetadataDetector<metadata::ResourceBuilder> {
  static constexpr std::string_view kTypeStr = "scaleway";
  using MetadataDetector::MetadataDetector;
  Result<Detected> Detect(const Context& ctx) override;
};

// The region of a zone ("fr-par-1" -> "fr-par"): the text before its last "-", none when there is
// no "-" after the first character.
std::optional<std::string_view> RegionOfZone(std::string_view zone);

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg, bool fail);

}  // namespace kes::resourcedetectionprocessor::internal::scaleway
