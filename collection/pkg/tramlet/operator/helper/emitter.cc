/*
 * Ends a pipeline by handing log entries to a consumer function, either in batches or at once. The
 * batching emitter collects entries under a mutex and passes them on when the size limit is
 * reached or when its ticker fires on a background thread. Start creates that thread, and Stop
 * ends it after one last hand-over of what is left. The synchronous emitter keeps nothing and
 * calls the consumer on the caller's thread.
 */
#include "collection/pkg/tramlet/operator/helper/emitter.h"

#include "core/base/fatal.h"

namespace kes::tramlet::helper {

class MaxBatchSizeOption final : public EmitterOption {
 public:
  explicit MaxBatchSizeOption(uint32_t n) : n_(n) {}
  void apply(BatchingLogEmitter& e) const override { e.maxBatchSize = n_; }

 private:
  uint32_t n_;
};

class FlushIntervalOption final : public EmitterOption {
 public:
  explicit FlushIntervalOption(std::chrono::nanoseconds d) : d_(d) {}
  void apply(BatchingLogEmitter& e) const override { e.flushInterval = d_; }

 private:
  std::chrono::nanoseconds d_;
};

class EmitterClockOption final : public EmitterOption {
 public:
  explicit EmitterClockOption(std::shared_ptr<const Clock> c) : c_(std::move(c)) {}
  // A null clock falls back to the system clock, so Start can rely on having one.
  void apply(BatchingLogEmitter& e) const override { e.clock_ = c_ != nullptr ? c_ : SystemClock(); }

 private:
  std::shared_ptr<const Clock> c_;
};

std::shared_ptr<const EmitterOption> WithMaxBatchSize(uint32_t n) { return std::make_shared<MaxBatchSizeOption>(n); }
std::shared_ptr<const EmitterOption> WithFlushInterval(std::chrono::nanoseconds d) {
  return std::make_shared<FlushIntervalOption>(d);
}
std::shared_ptr<const EmitterOption> WithEmitterClock(std::shared_ptr<const Clock> clock) {
  return std::make_shared<EmitterClockOption>(std::move(clock));
}

namespace {

// The output layer of an emitter; the settings always carry a logger here.
OutputOperator EmitterBase(const component::TelemetrySettings& set, const char* name) {
  auto out = NewOutputConfig(name, name).Build(set);
  // A constructor has no error to return, so a failed build of the base operator ends in Fatal.
  if (!out.ok()) Fatal("log emitter: " + out.error().Message());
  return std::move(out).value();
}

}  // namespace

BatchingLogEmitter::BatchingLogEmitter(const component::TelemetrySettings& set, ConsumerFunc consumer,
                                       const std::vector<std::shared_ptr<const EmitterOption>>& opts)
    : OutputOperator(EmitterBase(set, "batching_log_emitter")), consumerFunc(std::move(consumer)) {
  batch.reserve(maxBatchSize);
  for (const auto& o : opts) o->apply(*this);
  // Runs after the options so that a configured 0 is caught too. With a limit of 1, Process passes
  // on each entry as it comes.
  if (maxBatchSize == 0) maxBatchSize = 1;
}

BatchingLogEmitter::~BatchingLogEmitter() {
  // The thread uses this object's members, so it must have ended before they are destroyed.
  // Entries still held afterwards, for example when Start was never called, are given back and not
  // sent to the consumer.
  if (flusher_.joinable()) {
    flusher_.request_stop();
    flusher_.join();
  }
  for (entry::Entry* e : batch) entry::Put(e);
}

std::vector<entry::Entry*> BatchingLogEmitter::TakeBatch() {
  std::vector<entry::Entry*> fresh;
  // Allocating before taking the lock keeps producers from waiting on it. The swap then leaves the
  // batch empty with its room already reserved.
  fresh.reserve(maxBatchSize);
  std::lock_guard<std::mutex> lock(batchMux);
  if (batch.empty()) return {};
  batch.swap(fresh);
  return fresh;
}

Error BatchingLogEmitter::Process(const Context& ctx, entry::Entry* e) {
  std::vector<entry::Entry*> full;
  {
    std::lock_guard<std::mutex> lock(batchMux);
    batch.push_back(e);
    if (batch.size() >= maxBatchSize) {
      // The full batch is moved out under the lock, but the consumer is called after the lock is
      // released, so a slow consumer does not block other callers from adding entries.
      full.swap(batch);
      batch.reserve(maxBatchSize);
    }
  }
  if (!full.empty()) consumerFunc(ctx, std::move(full));
  return Error();
}

Error BatchingLogEmitter::ProcessBatch(const Context& ctx, std::vector<entry::Entry*> entries) {
  std::vector<entry::Entry*> full;
  {
    std::lock_guard<std::mutex> lock(batchMux);
    // The incoming entries are added as a whole and never split: with a limit of 100, 90 held and
    // 30 new entries go out as one batch of 120.
    batch.insert(batch.end(), entries.begin(), entries.end());
    if (batch.size() >= maxBatchSize) {
      full.swap(batch);
      batch.reserve(maxBatchSize);
    }
  }
  if (!full.empty()) consumerFunc(ctx, std::move(full));
  return Error();
}

Error BatchingLogEmitter::Start(std::shared_ptr<operators::Persister>) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  flush_ctx_ = ctx;
  cancel_ = cancel;
  // The context and ticker must be in place before the thread starts, since Flusher uses both
  // without a lock.
  ticker_ = clock_->NewTicker(flushInterval);
  flusher_ = std::jthread([this](std::stop_token stop) { Flusher(stop); });
  return Error();
}

void BatchingLogEmitter::Flusher(std::stop_token stop) {
  // The wait ends with false once a stop is requested, which leads to the final hand-over below.
  while (ticker_->Wait(stop)) {
    std::vector<entry::Entry*> b = TakeBatch();
    if (!b.empty()) consumerFunc(flush_ctx_, std::move(b));
  }
  // The final hand-over runs on a context of its own with 5 seconds to go.
  auto [final_ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  std::vector<entry::Entry*> b = TakeBatch();
  if (!b.empty()) consumerFunc(final_ctx, std::move(b));
  cancel();
}

Error BatchingLogEmitter::Stop() {
  // Later calls do nothing, and a concurrent one waits for the first to finish. Cancelling comes
  // before the join so that a consumer call in progress on the flush context can notice it and
  // return early.
  std::call_once(stopOnce, [this] {
    if (cancel_) cancel_();
    if (flusher_.joinable()) {
      flusher_.request_stop();
      flusher_.join();
    }
  });
  return Error();
}

SynchronousLogEmitter::SynchronousLogEmitter(const component::TelemetrySettings& set, ConsumerFunc consumer)
    : OutputOperator(EmitterBase(set, "synchronous_log_emitter")), consumerFunc(std::move(consumer)) {}

Error SynchronousLogEmitter::Process(const Context& ctx, entry::Entry* e) {
  // The consumer takes a list, so a single entry is wrapped in a list of one. The call returns
  // only after the consumer has.
  consumerFunc(ctx, std::vector<entry::Entry*>{e});
  return Error();
}

Error SynchronousLogEmitter::ProcessBatch(const Context& ctx, std::vector<entry::Entry*> entries) {
  consumerFunc(ctx, std::move(entries));
  return Error();
}

std::shared_ptr<BatchingLogEmitter> NewBatchingLogEmitter(const component::TelemetrySettings& set,
                                                          ConsumerFunc consumer,
                                                          const std::vector<std::shared_ptr<const EmitterOption>>& opts) {
  return std::make_shared<BatchingLogEmitter>(set, std::move(consumer), opts);
}

std::shared_ptr<SynchronousLogEmitter> NewSynchronousLogEmitter(const component::TelemetrySettings& set,
                                                                ConsumerFunc consumer) {
  return std::make_shared<SynchronousLogEmitter>(set, std::move(consumer));
}

}  // namespace kes::tramlet::helper
