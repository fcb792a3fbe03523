// The detector of type "ec2": the instance's identity from instance metadata and, with tag
// patterns, its matching tags as "ec2.tag.<key>" (from instance metadata with tags_from_imds, else
// from the EC2 API's DescribeTags). Every request runs under the detection's context, so a silent
// or absent metadata service never holds start-up past the detection timeout.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collection/internal/aws/awsconfig/config.h"
#include "collection/processor/resourcedetectionprocessor/internal/aws/ec2/internal/metadata/resource.h"
#include "collection/processor/resourcedetectionprocessor/internal/detector.h"

namespace kes::resourcedetectionprocessor::internal::aws::ec2 {

inline constexpr std::string_view kTypeStr = "ec2";

struct Config {
  std::vector<std::string> Tags;
  metadata::ResourceAttributesConfig ResourceAttributes;
  int MaxAttempts = 3;
  std::chrono::nanoseconds MaxBackoff = std::chrono::seconds(20);
  bool FailOnMissingMetadata = false;
  bool TagsFromIMDS = false;

  template <class V>
  void Visit(V& v) {
    v("tags", Tags);
    v("resource_attributes", ResourceAttributes);
    v("max_attempts", MaxAttempts);
    v("max_backoff", MaxBackoff);
    v("fail_on_missing_metadata", FailOnMissingMetadata);
    v("tags_from_imds", TagsFromIMDS);
  }
};

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg,
                                              bool fail_on_missing_metadata);
// The detector over AWS configuration loaded with base (tests point its environment and the
// instance-metadata endpoint at a fake service).
Result<std::shared_ptr<Detector>> NewDetectorWithOptions(const log::Logger& logger, const Config& cfg,
                                                         bool fail_on_missing_metadata, ::kes::aws::LoadOptions base);

}  // namespace kes::resourcedetectionprocessor::internal::aws::ec2
