// What the detectors of metadata services share: a section holding only `resource_attributes`,
// and the detector's parts (the metadata HTTP client and the service's address, the logger, the
// builder and the processor's fail_on_missing_metadata flag) with the factory that makes the
// client and builds the detector.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "collection/internal/metadataproviders/metadatahttp/metadata_http.h"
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

// Builder: the detector's ResourceBuilder; Cfg: its section (by default only the builder's
// attributes). Every request is made within the detection's context.
template <class Builder, class Cfg = AttributesOnlyConfig<typename Builder::Attributes>>
class MetadataDetector : public Detector {
 public:
  using Config = Cfg;
  MetadataDetector(std::shared_ptr<confighttp::Client> http, std::string endpoint, log::Logger logger, const Cfg& cfg,
                   bool fail_on_missing_metadata)
      : http_(std::move(http)),
        endpoint_(std::move(endpoint)),
        logger_(std::move(logger)),
        rb_(cfg.ResourceAttributes),
        fail_on_missing_metadata_(fail_on_missing_metadata) {}

 protected:
  const std::shared_ptr<confighttp::Client> http_;
  const std::string endpoint_;
  const log::Logger logger_;
  // Detections of one provider run one at a time, so the builder serves one at a time.
  Builder rb_;
  const bool fail_on_missing_metadata_;
};

// Detector Det asking the service at endpoint over a metadata client whose exchanges last at most
// timeout.
template <class Det>
Result<std::shared_ptr<Det>> NewMetadataDetectorAt(std::string endpoint, std::chrono::nanoseconds timeout,
                                                   const log::Logger& logger, const typename Det::Config& cfg,
                                                   bool fail_on_missing_metadata) {
  auto http = metadatahttp::NewClient(timeout);
  if (!http.ok()) return http.error();
  return std::make_shared<Det>(std::move(http).value(), std::move(endpoint), logger, cfg, fail_on_missing_metadata);
}

// The DetectorFactory of detector Det over the service's address.
template <class Det>
Result<std::shared_ptr<Detector>> NewMetadataDetector(const processor::Settings& set, const DetectorConfig& cfg,
                                                      bool fail_on_missing_metadata, std::string endpoint,
                                                      std::chrono::nanoseconds timeout) {
  auto det = NewMetadataDetectorAt<Det>(std::move(endpoint), timeout, set.Logger, ConfigOf<typename Det::Config>(cfg),
                                        fail_on_missing_metadata);
  if (!det.ok()) return det.error();
  return std::shared_ptr<Detector>(std::move(det).value());
}

}  // namespace kes::resourcedetectionprocessor::internal
