// The detector of type "hetzner": the Hetzner Cloud server's id, host name, region and zone, each
// from its own entry of the server-metadata service.
#pragma once

#include <memory>
#include <string_view>

#include "collection/internal/metadataproviders/hetzner/metadata.h"
#include "collection/processor/resourcedetectionprocessor/internal/detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/hetzner/internal/metadata/resource.h"

namespace kes::resourcedetectionprocessor::internal::hetzner {

inline constexpr std::string_view kTypeStr = "hetzner";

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
                                                std::shared_ptr<metadataproviders::hetzner::Provider> client);

}  // namespace kes::resourcedetectionprocessor::internal::hetzner
