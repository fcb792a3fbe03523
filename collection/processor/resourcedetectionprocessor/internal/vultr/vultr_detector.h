// The detector of type "vultr": the instance's id, host name and region from the instance-metadata
// document. Its section has its own (deprecated) fail_on_missing_metadata; either flag set makes a
// missing document an error.
#pragma once

#include "collection/internal/metadataproviders/vultr/metadata.h"
#include "collection/processor/resourcedetectionprocessor/internal/metadata_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/vultr/internal/metadata/resource.h"

namespace kes::resourcedetectionprocessor::internal::vultr {

inline constexpr std::string_view kTypeStr = "vultr";

struct Config {
  metadata::ResourceAttributesConfig ResourceAttributes;
  bool FailOnMissingMetadata = false;

  template <class V>
  void Visit(V& v) {
    v("resource_attributes", ResourceAttributes);
    v("fail_on_missing_metadata", FailOnMissingMetadata);
  }
};

struct VultrDetector final : MetadataDetector<metadata::ResourceBuilder, Config> {
  using MetadataDetector::MetadataDetector;
  Result<Detected> Detect(const Context& ctx) override;
};

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg, bool fail);

}  // namespace kes::resourcedetectionprocessor::internal::vultr
