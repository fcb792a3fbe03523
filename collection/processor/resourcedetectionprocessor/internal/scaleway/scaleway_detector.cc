/*
 * Turns one fetch of the instance metadata into resource attributes. Detect asks GetInstance
 * first; on failure it leaves the builder untouched and hands the error to MetadataUnavailable,
 * otherwise it copies the fields into rb_ and emits them with the schema URL. NewDetector supplies
 * the default endpoint and a two-second duration.
 */
#include "collection/processor/resourcedetectionprocessor/internal/scaleway/scaleway_detector.h"

#include <string>

#include "collection/internal/metadataproviders/scaleway/metadata.h"

namespace kes::resourcedetectionprocessor::internal::scaleway {

std::optional<std::string_view> RegionOfZone(std::string_view zone) {
  const size_t dash = zone.rfind('-');
  // A dash at position 0 would leave an empty region, so "-x" gives none, just as "zone" does.
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  return zone.substr(0, dash);
}

Result<Detected> ScalewayDetector::Detect(const Context& ctx) {
  auto md = metadataproviders::scaleway::GetInstance(*http_, ctx, endpoint_);
  if (!md.ok()) {
    return MetadataUnavailable(logger_, "Scaleway detector: not running on Scaleway or metadata unavailable", kTypeStr,
                               md.error(), fail_on_missing_metadata_);
  }
  rb_.SetCloudAccountID(md->organization);
  rb_.SetCloudAvailabilityZone(md->zone_id);
  rb_.SetCloudProvider("scaleway_cloud");
  rb_.SetCloudPlatform("scaleway_cloud_compute");
  // The zone is set in any case, the region only when one can be cut from it.
  if (auto region = RegionOfZone(md->zone_id)) rb_.SetCloudRegion(*region);
  rb_.SetHostID(md->id);
  rb_.SetHostImageID(md->image_id);
  rb_.SetHostImageName(md->image_name);
  rb_.SetHostName(md->name);
  rb_.SetHostType(md->commercial_type);
  return Detected{rb_.Emit(), std::string(kSemConvSchemaURL)};
}

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg, bool fail) {
  return NewMetadataDetector<ScalewayDetector>(
      set, cfg, fail, std::string(metadataproviders::scaleway::kDefaultEndpoint), std::chrono::seconds(2));
}

}  // namespace kes::resourcedetectionprocessor::internal::scaleway
