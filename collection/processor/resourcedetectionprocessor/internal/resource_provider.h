// The resource provider: runs the configured detectors concurrently with retries under one time
// limit, merges their results in configured order, publishes the merged resource as an immutable
// snapshot that the processors read on every batch, refreshes it on a timer when asked, and records
// the processor's own telemetry.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collection/processor/resourcedetectionprocessor/internal/detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/metadata/telemetry.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/config/confighttp/client.h"
#include "core/log/logger.h"
#include "core/pdata/pcommon/generated_wrappers.h"
#include "core/processor/processor.h"

namespace kes::resourcedetectionprocessor::internal {

// One published outcome of a detection run; never modified once published.
struct ResourceResult {
  pcommon::OwnedResource resource = pcommon::NewResource();
  std::string schema_url;
  Error err;
};

// Copies the source's attributes into target: all of them when target has none; otherwise with
// override each replaces the value of its key (or is appended), without override only missing keys
// are appended. An absent or empty source changes nothing. target must be writable.
void MergeResource(pcommon::Resource target, pcommon::Resource source, bool override);
// The new address when the current one is empty, else the current one.
std::string_view MergeSchemaURL(std::string_view current, std::string_view next);
bool IsEmptyResource(pcommon::Resource res);

// The wait before the next attempt of a failing detector: uniform in [-0.5 s, 2.5 s) around the
// 1 s initial interval (randomisation factor 1.5), never growing; a wait of zero or less retries at
// once. Tests replace it.
using RetryWait = std::function<std::chrono::nanoseconds()>;
RetryWait DefaultRetryWait();

struct DetectorEntry {
  DetectorType detector_type;
  std::shared_ptr<Detector> detector;
};

class ResourceProvider {
 public:
  ResourceProvider(log::Logger logger, std::shared_ptr<metadata::TelemetryBuilder> telemetry,
                   std::vector<DetectorEntry> detectors, RetryWait wait = DefaultRetryWait());
  ~ResourceProvider();
  ResourceProvider(const ResourceProvider&) = delete;
  ResourceProvider& operator=(const ResourceProvider&) = delete;

  // The current snapshot, or an empty one before the first Refresh. Never blocks.
  std::shared_ptr<const ResourceResult> Get() const;

  // Runs one detection bounded by the client's timeout and publishes its result; keeps a good,
  // non-empty snapshot when the run fails (logged, no error). Detections of one provider run one at
  // a time.
  Error Refresh(const Context& ctx, const std::shared_ptr<confighttp::Client>& client);

  // The first call starts the refresh thread when interval > 0; later calls do nothing.
  void StartRefreshing(std::chrono::nanoseconds interval, std::shared_ptr<confighttp::Client> client);
  // The first call stops the refresh thread (cancelling a refresh in progress) and shuts the
  // telemetry down; later calls do nothing.
  void StopRefreshing();

  const std::shared_ptr<metadata::TelemetryBuilder>& telemetry() const { return telemetry_; }

 private:
  // The outcome of one detector's attempts in a run.
  struct Attempted {
    Detected detected;
    Error err;
  };

  std::shared_ptr<ResourceResult> DetectResource(const Context& ctx);
  Attempted RunDetector(const Context& ctx, const DetectorEntry& entry);
  void RecordOutcome(const Context& ctx, const DetectorType& type, std::chrono::steady_clock::time_point start,
                     const Error& first_err);
  void RefreshLoop(const Context& ctx, const std::shared_ptr<confighttp::Client>& client);

  const log::Logger logger_;
  const std::shared_ptr<metadata::TelemetryBuilder> telemetry_;
  const std::vector<DetectorEntry> detectors_;
  const RetryWait wait_;
  std::atomic<std::shared_ptr<const ResourceResult>> detected_resource_;
  // One detection at a time: detectors keep their builders between detections.
  std::mutex detect_mu_;

  // Guards the refresh loop's start and stop; each happens at most once, and never a start after
  // the stop.
  std::mutex loop_mu_;
  bool started_ = false;
  bool stopped_ = false;
  std::chrono::nanoseconds refresh_interval_{};
  CancelFunc cancel_;
  std::thread loop_;
};

// The registry: detector type to factory.
class ResourceProviderFactory {
 public:
  explicit ResourceProviderFactory(std::map<DetectorType, DetectorFactory> factories)
      : factories_(std::move(factories)) {}

  // Builds the detectors in order ("invalid detector key: <type>", "failed creating detector type
  // \"<type>\": <cause>"), the telemetry, and registers the attribute-count callback.
  Result<std::shared_ptr<ResourceProvider>> CreateResourceProvider(const processor::Settings& set,
                                                                   const ResourceDetectorConfig& cfg,
                                                                   bool fail_on_missing_metadata,
                                                                   const std::vector<DetectorType>& types,
                                                                   RetryWait wait = DefaultRetryWait()) const;

 private:
  Result<std::vector<DetectorEntry>> GetDetectors(const processor::Settings& set, const ResourceDetectorConfig& cfg,
                                                  bool fail_on_missing_metadata,
                                                  const std::vector<DetectorType>& types) const;

  std::map<DetectorType, DetectorFactory> factories_;
};

std::shared_ptr<ResourceProviderFactory> NewProviderFactory(std::map<DetectorType, DetectorFactory> factories);

}  // namespace kes::resourcedetectionprocessor::internal
