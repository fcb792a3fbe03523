// What the detectors of metadata services share: a section holding only `resource_attributes`,
// and the detector's parts (the service's client, the logger, the builder and the processor's
// fail_on_missing_metadata flag) with the factory that makes the client and builds the detector.
#pragma once

#include <memory>
#include <utility>

#include "collection/processor/resourcedetectionprocessor/internal/detector.h"
#include "core/log/logger.h"

namespace kes::resourcedetectionprocessor::internal {

template <class Attributes>
struct AttributesOnlyConfig {
  Attributes ResourceAttributes;

  template <class V>
  void Visit(V& v) {
    v("resource_attributes", ResourceAttributes);
  }
};

// Client: the metadata client's interface; Builder: the detector's ResourceBuilder; Cfg: its section
// (by default only the builder's attributes).
template <class Client, class Builder, class Cfg = AttributesOnlyConfig<typename Builder::Attributes>>
class MetadataDetector : public Detector {
 public:
  using Config = Cfg;
  MetadataDetector(std::shared_ptr<Client> client, log::Logger logger, const Config& cfg, bool fail_on_missing_metadata)
      : client_(std::move(client)),
        logger_(std::move(logger)),
        rb_(cfg.ResourceAttributes),
        fail_on_missing_metadata_(fail_on_missing_metadata) {}

 protected:
  const std::shared_ptr<Client> client_;
  const log::Logger logger_;
  // Detections of one provider run one at a time, so the builder serves one at a time.
  Builder rb_;
  const bool fail_on_missing_metadata_;
};

// The DetectorFactory of detector Det over the client that make_client() returns.
template <class Det, class MakeClient>
Result<std::shared_ptr<Detector>> NewMetadataDetector(const processor::Settings& set, const DetectorConfig& cfg,
                                                      bool fail_on_missing_metadata, MakeClient make_client) {
  auto client = make_client();
  if (!client.ok()) return client.error();
  return std::shared_ptr<Detector>(std::make_shared<Det>(std::move(client).value(), set.Logger,
                                                         ConfigOf<typename Det::Config>(cfg), fail_on_missing_metadata));
}

}  // namespace kes::resourcedetectionprocessor::internal
