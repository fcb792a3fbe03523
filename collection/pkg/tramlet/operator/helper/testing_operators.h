// Test-only operators: an output that keeps what it receives (or fails on demand) and telemetry
// settings whose logger records entries.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "collection/pkg/tramlet/operator/helper/layers.h"
#include "core/log/logger.h"
#include "core/log/observer.h"

namespace kes::tramlet::helper::testing {

struct ObservedSettings {
  component::TelemetrySettings set;
  std::shared_ptr<log::ObservedLogs> logs;
};

inline ObservedSettings NewObservedSettings(log::Level level = log::Level::kInfo) {
  auto [core, logs] = log::NewObserver(level);
  ObservedSettings o;
  o.set.Logger = log::Logger(core);
  o.logs = logs;
  return o;
}

// Keeps every entry it receives (and gives them back to the pool when it goes).
class FakeOutput final : public OutputOperator {
 public:
  explicit FakeOutput(std::string id, Error fail = Error()) : fail_(std::move(fail)) {
    OperatorID = std::move(id);
    OperatorType = "fake_output";
  }
  ~FakeOutput() override {
    for (entry::Entry* e : received) entry::Put(e);
  }
  Error Process(const Context&, entry::Entry* e) override {
    std::lock_guard<std::mutex> lock(mu);
    received.push_back(e);
    ++calls;
    return fail_;
  }
  Error ProcessBatch(const Context&, std::vector<entry::Entry*> entries) override {
    std::lock_guard<std::mutex> lock(mu);
    batches.push_back(entries.size());
    for (entry::Entry* e : entries) received.push_back(e);
    ++calls;
    return fail_;
  }
  std::mutex mu;
  std::vector<entry::Entry*> received;
  std::vector<size_t> batches;
  int calls = 0;

 private:
  Error fail_;
};

}  // namespace kes::tramlet::helper::testing
