/*
 * Answers a detection in two stages: a probe decides whether the host is on Hetzner Cloud, then
 * four lookups read the values for the resource. Lookup failures end the detection only under
 * fail_on_missing_metadata_; otherwise the builder is filled from what came back. The builder is
 * touched only after the last early return, so a failed detection leaves nothing in it for the
 * next one.
 */
#include "collection/processor/resourcedetectionprocessor/internal/hetzner/hetzner_detector.h"

#include <string>
#include <vector>

#include "collection/internal/metadataproviders/hetzner/metadata.h"
#include "core/log/field.h"

namespace kes::resourcedetectionprocessor::internal::hetzner {

Result<Detected> HetznerDetector::Detect(const Context& ctx) {
  namespace md = metadataproviders::hetzner;
  if (!md::IsHetznerCloudServer(*http_, ctx, endpoint_)) {
    logger_.Debug("Hetzner detector: not running on a Hetzner Cloud server");
    return Detected{};
  }
  std::vector<Error> errs;
  // Logs each failure, but keeps it only with the flag set, so errs stays empty without the flag.
  auto note = [&](const Error& err, std::string_view message) {
    if (!err) return;
    logger_.Debug(message, log::Err(err));
    if (fail_on_missing_metadata_) errs.push_back(err);
  };
  auto id = md::InstanceID(*http_, ctx, endpoint_);
  note(id.ok() ? Error() : id.error(), "Hetzner detector: instance ID retrieval failed");
  auto hostname = md::GetEntry(*http_, ctx, endpoint_, "hostname");
  note(hostname.err, "Hetzner detector: hostname retrieval failed");
  auto region = md::GetEntry(*http_, ctx, endpoint_, "region");
  note(region.err, "Hetzner detector: region retrieval failed");
  auto zone = md::GetEntry(*http_, ctx, endpoint_, "availability-zone");
  note(zone.err, "Hetzner detector: availability zone retrieval failed");
  // Checked after the last lookup, so that one error names each entry that failed, one per line.
  if (!errs.empty()) return Join(errs, "\n");

  rb_.SetCloudProvider("hetzner");
  rb_.SetCloudPlatform("hetzner.cloud_server");
  rb_.SetHostID(std::to_string(id.ok() ? *id : 0));
  rb_.SetHostName(hostname.text);
  rb_.SetCloudRegion(region.text);
  rb_.SetCloudAvailabilityZone(zone.text);
  return Detected{rb_.Emit(), std::string(kSemConvSchemaURL)};
}

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg, bool fail) {
  return NewMetadataDetector<HetznerDetector>(set, cfg, fail, std::string(metadataproviders::hetzner::kDefaultEndpoint),
                                              std::chrono::seconds(5));
}

}  // namespace kes::resourcedetectionprocessor::internal::hetzner
