#include "collection/processor/resourcedetectionprocessor/internal/digitalocean/digitalocean_detector.h"

#include <string>
#include <utility>

namespace kes::resourcedetectionprocessor::internal::digitalocean {

namespace {

class DigitalOceanDetector final : public Detector {
 public:
  DigitalOceanDetector(std::shared_ptr<metadataproviders::digitalocean::Provider> client, log::Logger logger,
                       const Config& cfg, bool fail_on_missing_metadata)
      : client_(std::move(client)),
        logger_(std::move(logger)),
        rb_(cfg.ResourceAttributes),
        fail_on_missing_metadata_(fail_on_missing_metadata) {}

  Result<Detected> Detect(const Context& ctx) override {
    auto md = client_->Get(ctx);
    if (!md.ok()) {
      return MetadataUnavailable(logger_, "DigitalOcean detector: not running on DigitalOcean or metadata unavailable",
                                 kTypeStr, md.error(), fail_on_missing_metadata_);
    }
    rb_.SetCloudProvider("digitalocean");
    rb_.SetHostID(std::to_string(md->droplet_id));
    rb_.SetHostName(md->hostname);
    rb_.SetCloudRegion(md->region);
    return Detected{rb_.Emit(), std::string(kSemConvSchemaURL)};
  }

 private:
  const std::shared_ptr<metadataproviders::digitalocean::Provider> client_;
  const log::Logger logger_;
  metadata::ResourceBuilder rb_;
  const bool fail_on_missing_metadata_;
};

}  // namespace

std::shared_ptr<Detector> NewDetectorWithClient(const log::Logger& logger, const Config& cfg,
                                                bool fail_on_missing_metadata,
                                                std::shared_ptr<metadataproviders::digitalocean::Provider> client) {
  return std::make_shared<DigitalOceanDetector>(std::move(client), logger, cfg, fail_on_missing_metadata);
}

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg,
                                              bool fail_on_missing_metadata) {
  auto client = metadataproviders::digitalocean::NewProvider();
  if (!client.ok()) return client.error();
  return NewDetectorWithClient(set.Logger, ConfigOf<Config>(cfg), fail_on_missing_metadata, *client);
}

}  // namespace kes::resourcedetectionprocessor::internal::digitalocean
