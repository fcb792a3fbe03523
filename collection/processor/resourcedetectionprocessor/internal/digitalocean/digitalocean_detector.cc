/*
 * Fetches the droplet document and turns it into four resource attributes through the builder. A
 * failed fetch goes to MetadataUnavailable, where the fail flag decides between an error and an
 * empty resource.
 */
#include "collection/processor/resourcedetectionprocessor/internal/digitalocean/digitalocean_detector.h"

#include <string>

#include "collection/internal/metadataproviders/digitalocean/metadata.h"

namespace kes::resourcedetectionprocessor::internal::digitalocean {

Result<Detected> DigitalOceanDetector::Detect(const Context& ctx) {
  auto md = metadataproviders::digitalocean::GetDroplet(*http_, ctx, endpoint_);
  if (!md.ok()) {
    return MetadataUnavailable(logger_, "DigitalOcean detector: not running on DigitalOcean or metadata unavailable",
                               kTypeStr, md.error(), fail_on_missing_metadata_);
  }
  // The builder is filled after the fetch has succeeded, so a failed detection leaves no values in
  // it for a later one.
  rb_.SetCloudProvider("digitalocean");
  // The number becomes decimal text; a document without an id gives "0".
  rb_.SetHostID(std::to_string(md->droplet_id));
  rb_.SetHostName(md->hostname);
  rb_.SetCloudRegion(md->region);
  return Detected{rb_.Emit(), std::string(kSemConvSchemaURL)};
}

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg, bool fail) {
  return NewMetadataDetector<DigitalOceanDetector>(
      set, cfg, fail, std::string(metadataproviders::digitalocean::kDefaultEndpoint), std::chrono::seconds(2));
}

}  // namespace kes::resourcedetectionprocessor::internal::digitalocean
