#include "collection/processor/resourcedetectionprocessor/internal/hetzner/hetzner_detector.h"

#include <string>
#include <utility>
#include <vector>

#include "core/log/field.h"

namespace kes::resourcedetectionprocessor::internal::hetzner {

namespace {

class HetznerDetector final : public Detector {
 public:
  HetznerDetector(std::shared_ptr<metadataproviders::hetzner::Provider> client, log::Logger logger, const Config& cfg,
                  bool fail_on_missing_metadata)
      : client_(std::move(client)),
        logger_(std::move(logger)),
        rb_(cfg.ResourceAttributes),
        fail_on_missing_metadata_(fail_on_missing_metadata) {}

  Result<Detected> Detect(const Context& ctx) override {
    if (!client_->IsHetznerCloudServer(ctx)) {
      logger_.Debug("Hetzner detector: not running on a Hetzner Cloud server");
      return Detected{};
    }
    std::vector<Error> errs;
    auto note = [&](const Error& err, std::string_view message) {
      if (!err) return;
      logger_.Debug(message, log::Err(err));
      if (fail_on_missing_metadata_) errs.push_back(err);
    };
    auto id = client_->InstanceID(ctx);
    note(id.ok() ? Error() : id.error(), "Hetzner detector: instance ID retrieval failed");
    auto hostname = client_->Hostname(ctx);
    note(hostname.err, "Hetzner detector: hostname retrieval failed");
    auto region = client_->Region(ctx);
    note(region.err, "Hetzner detector: region retrieval failed");
    auto zone = client_->AvailabilityZone(ctx);
    note(zone.err, "Hetzner detector: availability zone retrieval failed");
    if (!errs.empty()) return Join(errs, "\n");

    rb_.SetCloudProvider("hetzner");
    rb_.SetCloudPlatform("hetzner.cloud_server");
    rb_.SetHostID(std::to_string(id.ok() ? *id : 0));
    rb_.SetHostName(hostname.text);
    rb_.SetCloudRegion(region.text);
    rb_.SetCloudAvailabilityZone(zone.text);
    return Detected{rb_.Emit(), std::string(kSemConvSchemaURL)};
  }

 private:
  const std::shared_ptr<metadataproviders::hetzner::Provider> client_;
  const log::Logger logger_;
  metadata::ResourceBuilder rb_;
  const bool fail_on_missing_metadata_;
};

}  // namespace

std::shared_ptr<Detector> NewDetectorWithClient(const log::Logger& logger, const Config& cfg,
                                                bool fail_on_missing_metadata,
                                                std::shared_ptr<metadataproviders::hetzner::Provider> client) {
  return std::make_shared<HetznerDetector>(std::move(client), logger, cfg, fail_on_missing_metadata);
}

Result<std::shared_ptr<Detector>> NewDetector(const processor::Settings& set, const DetectorConfig& cfg,
                                              bool fail_on_missing_metadata) {
  auto client = metadataproviders::hetzner::NewProvider();
  if (!client.ok()) return client.error();
  return NewDetectorWithClient(set.Logger, ConfigOf<Config>(cfg), fail_on_missing_metadata, *client);
}

}  // namespace kes::resourcedetectionprocessor::internal::hetzner
