// Log emitters: the last operator of a receiver's pipeline, which hands entries to its owner's
// consumer function, either in batches (full, or at each flush tick) or at once on the caller's
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "collection/pkg/tramlet/operator/helper/layers.h"
#include "core/base/clock.h"

namespace kes::tramlet::helper {

// Receives the entries and owns them (and the list) from the call on. May be called from several
// threads at once.
using ConsumerFunc = std::function<void(const Context&, std::vector<entry::Entry*>)>;

// The emitter contract: the operator contract.
using LogEmitter = Operator;

class BatchingLogEmitter;

class EmitterOption {
 public:
  virtual ~EmitterOption() = default;
  virtual void apply(BatchingLogEmitter& e) const = 0;
};
std::shared_ptr<const EmitterOption> WithMaxBatchSize(uint32_t n);
std::shared_ptr<const EmitterOption> WithFlushInterval(std::chrono::nanoseconds d);
// The clock of the flush ticks (tests drive it with a FakeClock).
std::shared_ptr<const EmitterOption> WithEmitterClock(std::shared_ptr<const Clock> clock);

class BatchingLogEmitter final : public OutputOperator {
 public:
  BatchingLogEmitter(const component::TelemetrySettings& set, ConsumerFunc consumer,
                     const std::vector<std::shared_ptr<const EmitterOption>>& opts = {});
  ~BatchingLogEmitter() override;

  // Starts the flusher thread; the persister is not used.
  Error Start(std::shared_ptr<operators::Persister>) override;
  // Ends the flusher after a final hand-over (once; later calls return at once).
  Error Stop() override;
  Error Process(const Context& ctx, entry::Entry* e) override;
  Error ProcessBatch(const Context& ctx, std::vector<entry::Entry*> entries) override;

 private:
  friend class MaxBatchSizeOption;
  friend class FlushIntervalOption;
  friend class EmitterClockOption;
  std::vector<entry::Entry*> TakeBatch();
  void Flusher(std::stop_token stop);

  std::once_flag stopOnce;
  std::mutex batchMux;
  std::vector<entry::Entry*> batch;
  uint32_t maxBatchSize = 100;
  std::chrono::nanoseconds flushInterval = std::chrono::milliseconds(100);
  ConsumerFunc consumerFunc;
  std::shared_ptr<const Clock> clock_ = SystemClock();
  std::unique_ptr<Ticker> ticker_;
  std::jthread flusher_;
  Context flush_ctx_;
  CancelFunc cancel_;
};

class SynchronousLogEmitter final : public OutputOperator {
 public:
  SynchronousLogEmitter(const component::TelemetrySettings& set, ConsumerFunc consumer);
  Error Process(const Context& ctx, entry::Entry* e) override;
  Error ProcessBatch(const Context& ctx, std::vector<entry::Entry*> entries) override;

 private:
  ConsumerFunc consumerFunc;
};

std::shared_ptr<BatchingLogEmitter> NewBatchingLogEmitter(
    const component::TelemetrySettings& set, ConsumerFunc consumer,
    const std::vector<std::shared_ptr<const EmitterOption>>& opts = {});
std::shared_ptr<SynchronousLogEmitter> NewSynchronousLogEmitter(const component::TelemetrySettings& set,
                                                                ConsumerFunc consumer);

}  // namespace kes::tramlet::helper
