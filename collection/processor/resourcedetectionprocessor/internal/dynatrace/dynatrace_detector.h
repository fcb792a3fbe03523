// The detector of type "dynatrace": dt.entity.host, host.name and dt.smartscape.host from the host
// enrichment file dt_host_metadata.properties (key=value lines) that the Dynatrace agent writes.
// No section, no schema address; a missing file is an empty resource.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "collection/processor/resourcedetectionprocessor/internal/detector.h"

namespace kes::resourcedetectionprocessor::internal::dynatrace {

inline constexpr std::string_view kTypeStr = "dynatrace";
inline constexpr std::string_view kEnrichmentDirectory = "/var/lib/dynatrace/enrichment";

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg, bool fail);
// The detector reading the file in directory (tests).
std::shared_ptr<Detector> NewDetectorIn(const log::Logger& logger, std::string directory);

}  // namespace kes::resourcedetectionprocessor::internal::dynatrace
