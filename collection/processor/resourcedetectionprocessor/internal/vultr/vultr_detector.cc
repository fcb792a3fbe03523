/*
 * Reads the Vultr metadata document over HTTP and copies its fields into the resource builder.
 * Detect then emits the built resource with the schema address. When the read fails, the flag
 * merged in NewDetector decides between passing on the error and returning an empty detection.
 */
#include "collection/processor/resourcedetectionprocessor/internal/vultr/vultr_detector.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "core/log/field.h"

namespace kes::resourcedetectionprocessor::internal::vultr {

Result<Detected> VultrDetector::Detect(const Context& ctx) {
  auto md = metadataproviders::vultr::GetMetadata(*http_, ctx, endpoint_);
  if (!md.ok()) {
    logger_.Debug("Vultr metadata unavailable", log::Err(md.error()));
    if (fail_on_missing_metadata_) return md.error();
    return Detected{};
  }
  std::string region = md->RegionCode;
  // The unsigned char parameter keeps std::tolower defined for bytes above 127. "EWR" becomes
  // "ewr".
  std::transform(region.begin(), region.end(), region.begin(), [](unsigned char c) { return std::tolower(c); });
  rb_.SetCloudProvider("vultr");
  rb_.SetCloudPlatform("vultr.cloud_compute");
  rb_.SetCloudRegion(region);
  // An empty v2 id falls back to the older one.
  rb_.SetHostID(md->InstanceV2ID.empty() ? md->InstanceID : md->InstanceV2ID);
  rb_.SetHostName(md->Hostname);
  return Detected{rb_.Emit(), std::string(kSemConvSchemaURL)};
}

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg, bool fail) {
  const bool own = ConfigOf<Config>(cfg).FailOnMissingMetadata;
  return NewMetadataDetector<VultrDetector>(
      set, cfg, fail || own, std::string(metadataproviders::vultr::kDefaultEndpoint), std::chrono::seconds(2));
}

}  // namespace kes::resourcedetectionprocessor::internal::vultr
