/*
 * Detects with two requests over two clients: a probe with its own short limit asks whether the
 * metadata service is there, then the base class's client fetches the one document that the
 * attributes are read from. Without a passing probe the result is an empty resource whatever the
 * flag says; a failed fetch is an error only under fail_on_missing_metadata_. The builder is
 * filled once the document is in hand, and Emit empties it for the next detection.
 */
#include "collection/processor/resourcedetectionprocessor/internal/oraclecloud/oraclecloud_detector.h"

#include <chrono>
#include <utility>

#include "collection/internal/metadataproviders/oraclecloud/metadata.h"
#include "core/log/field.h"

namespace kes::resourcedetectionprocessor::internal::oraclecloud {

namespace md = metadataproviders::oraclecloud;

OracleCloudDetector::OracleCloudDetector(std::shared_ptr<confighttp::Client> http, std::string endpoint,
                                         log::Logger logger, const Config& cfg, bool fail)
    : MetadataDetector(std::move(http), std::move(endpoint), std::move(logger), cfg, fail) {
  // The constructor cannot return a Result, so a client error is not reported here: probe_ stays
  // null and Detect gives an empty resource.
  auto probe = metadatahttp::NewClient(std::chrono::milliseconds(200));
  if (probe.ok()) probe_ = std::move(probe).value();
}

Result<Detected> OracleCloudDetector::Detect(const Context& ctx) {
  // The null test must stay first, since the probe client is dereferenced right after it.
  if (!probe_ || !md::IsRunningOnOracleCloud(*probe_, ctx, endpoint_)) {
    logger_.Debug("Oracle Cloud platform probe failed – not running on Oracle Cloud. Returning empty resource.");
    return Detected{};
  }
  auto m = md::GetComputeMetadata(*http_, ctx, endpoint_);
  if (!m.ok()) {
    logger_.Debug("Oracle Cloud detected but failed to retrieve metadata!", log::Err(m.error()));
    if (fail_on_missing_metadata_) return Wrap(m.error(), "failed to get Oracle Cloud metadata");
    return Detected{};
  }
  rb_.SetCloudProvider("oracle_cloud");
  rb_.SetCloudPlatform("oracle_cloud_oke");
  rb_.SetCloudRegion(m->RegionID);
  // HostID fills two attributes: this one, which is off by default, and host.id below.
  rb_.SetCloudResourceID(m->HostID);
  rb_.SetCloudAvailabilityZone(m->AvailabilityDomain);
  rb_.SetHostID(m->HostID);
  rb_.SetHostName(m->HostDisplayName);
  rb_.SetHostType(m->HostType);
  rb_.SetK8sClusterName(m->OKEClusterDisplayName);
  rb_.SetOracleCloudRealm(m->Realm);
  return Detected{rb_.Emit(), std::string(kSemConvSchemaURL)};
}

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg, bool fail) {
  // The document's request is bounded by the detection's context alone.
  return NewMetadataDetector<OracleCloudDetector>(set, cfg, fail, std::string(md::kDefaultEndpoint),
                                                  std::chrono::nanoseconds::zero());
}

}  // namespace kes::resourcedetectionprocessor::internal::oraclecloud
