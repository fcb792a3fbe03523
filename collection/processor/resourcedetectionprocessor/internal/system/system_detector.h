// The detector of type "system": the host name from a chain of sources, the operating system, the
// architecture and, when switched on, the host identifier, addresses, interfaces and processor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collection/processor/resourcedetectionprocessor/internal/detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/system/config.h"
#include "collection/processor/resourcedetectionprocessor/internal/system/metadata_provider.h"
#include "core/log/logger.h"

namespace kes::resourcedetectionprocessor::internal::system {

inline constexpr std::string_view kTypeStr = "system";

// The detector over the system's provider; ignores the fail_on_missing_metadata flag, never fails.
Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg,
                                              bool fail_on_missing_metadata);
// The detector over a given provider (tests).
std::shared_ptr<Detector> NewDetectorWithProvider(const log::Logger& logger, Config cfg,
                                                  std::shared_ptr<Provider> provider);

// The bytes as pairs of upper-case hexadecimal digits joined by "-" (00-1A-2B-3C-4D-5E).
std::string ToIEEERA(const std::vector<uint8_t>& addr);

}  // namespace kes::resourcedetectionprocessor::internal::system
