// The detector of type "heroku": the dyno's identity, the application and its release from the
// dyno environment variables (HEROKU_DYNO_ID, HEROKU_APP_ID, HEROKU_APP_NAME,
// HEROKU_RELEASE_CREATED_AT, HEROKU_RELEASE_VERSION, HEROKU_SLUG_COMMIT). A variable set to the
// empty text counts as set.
#pragma once

#include <memory>
#include <string_view>

#include "collection/processor/resourcedetectionprocessor/internal/heroku/internal/metadata/resource.h"
#include "collection/processor/resourcedetectionprocessor/internal/metadata_detector.h"

namespace kes::resourcedetectionprocessor::internal::heroku {

inline constexpr std::string_view kTypeStr = "heroku";

using Config = AttributesOnlyConfig<metadata::ResourceAttributesConfig>;

// With fail_on_missing_metadata, neither HEROKU_DYNO_ID nor HEROKU_APP_ID set fails the detection.
Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg, bool fail);

}  // namespace kes::resourcedetectionprocessor::internal::heroku
