// The detector of type "lambda": the function the collector runs in, from the Lambda runtime's
// environment variables. It makes no request.
#pragma once

#include <memory>
#include <string_view>

#include "collection/internal/aws/imds/imds.h"
#include "collection/processor/resourcedetectionprocessor/internal/aws/lambda/internal/metadata/resource.h"
#include "collection/processor/resourcedetectionprocessor/internal/detector.h"

namespace kes::resourcedetectionprocessor::internal::aws::lambda {

inline constexpr std::string_view kTypeStr = "lambda";

using Config = AttributesConfig<metadata::ResourceAttributesConfig>;

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg,
                                              bool fail_on_missing_metadata);
// The detector over the given environment.
std::shared_ptr<Detector> NewDetectorWithEnv(const log::Logger& logger, const Config& cfg, bool fail_on_missing_metadata,
                                             ::kes::aws::imds::Getenv env);

}  // namespace kes::resourcedetectionprocessor::internal::aws::lambda
