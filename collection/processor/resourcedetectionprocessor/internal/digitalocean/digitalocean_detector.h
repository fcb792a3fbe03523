// The detector of type "digitalocean": the droplet's id, host name and region from the droplet
// metadata document.
#pragma once

#include <memory>
#include <string_view>

#include "collection/internal/metadataproviders/digitalocean/metadata.h"
#include "collection/processor/resourcedetectionprocessor/internal/detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/digitalocean/internal/metadata/resource.h"

namespace kes::resourcedetectionprocessor::internal::digitalocean {

inline constexpr std::string_view kTypeStr = "digitalocean";

struct Config {
  metadata::ResourceAttributesConfig ResourceAttributes;

  template <class V>
  void Visit(V& v) {
    v("resource_attributes", ResourceAttributes);
  }
};

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg,
                                              bool fail_on_missing_metadata);
// The detector over a given client (tests point it at a fake service).
std::shared_ptr<Detector> NewDetectorWithClient(const log::Logger& logger, const Config& cfg,
                                                bool fail_on_missing_metadata,
                                                std::shared_ptr<metadataproviders::digitalocean::Provider> client);

}  // namespace kes::resourcedetectionprocessor::internal::digitalocean
