// The detector of type "env": the attributes that the environment variable RIZI_RESOURCE_ATTRIBUTES
// (or, when it is blank, KES_RESOURCE) states as comma-separated key=value pairs, values
// percent-encoded. No configuration section, no schema address.
#pragma once

#include <memory>
#include <string_view>

#include "collection/processor/resourcedetectionprocessor/internal/detector.h"

namespace kes::resourcedetectionprocessor::internal::env {

inline constexpr std::string_view kTypeStr = "env";
inline constexpr std::string_view kEnvVar = "RIZI_RESOURCE_ATTRIBUTES";
inline constexpr std::string_view kDeprecatedEnvVar = "KES_RESOURCE";

// Ignores its inputs; never fails.
Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg,
                                              bool fail_on_missing_metadata);

// Parses the pairs of text into attrs (string values, the last of a repeated key winning). Fails
// with "invalid resource format: \"<text>\"", "invalid resource format, invalid text: \"<rest>\""
// or "invalid resource format in attribute: \"<pair>\", err: <cause>"; attrs may then hold part of
// the pairs.
Error InitializeAttributeMap(pcommon::Map attrs, std::string_view text);

}  // namespace kes::resourcedetectionprocessor::internal::env
