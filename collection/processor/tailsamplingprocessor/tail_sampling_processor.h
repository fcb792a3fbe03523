// The tail sampling processor: callers of ConsumeTraces split their data by trace and copy it
// into work items; one thread of the processor owns every trace, buffers its spans for the
// decision wait, runs the policies when the trace's batch comes due on the one-second tick, and
// forwards the sampled traces to the next consumer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "collection/processor/tailsamplingprocessor/config.h"
#include "collection/processor/tailsamplingprocessor/decision.h"
#include "collection/processor/tailsamplingprocessor/internal/cache/cache.h"
#include "collection/processor/tailsamplingprocessor/internal/idbatcher/id_batcher.h"
#include "collection/processor/tailsamplingprocessor/internal/metadata/telemetry.h"
#include "collection/processor/tailsamplingprocessor/pkg/tailstorageextension/tailstorage.h"
#include "collection/processor/tailsamplingprocessor/work_item.h"
#include "core/base/clock.h"
#include "core/processor/processor.h"
#include "core/telemetryapi/trace.h"

namespace kes::tailsamplingprocessor {

class TailSamplingProcessor final : public processor::Traces {
 public:
  // Validates cfg and builds the instruments and caches; the clock comes from ctx (ClockFrom).
  static Result<std::shared_ptr<TailSamplingProcessor>> New(const Context& ctx, const processor::Settings& set,
                                                            std::shared_ptr<consumer::Traces> next, Config cfg);
  ~TailSamplingProcessor() override;

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  // Closes the work queue and waits for the thread: it decides every pending trace (unless
  // drop_pending_traces_on_shutdown) until ctx ends, then drops the rest with a warning.
  Error Shutdown(const Context& ctx) override;
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override;

  // Replaces the policies; a list that fails to load is logged and the current one stays.
  void SetSamplingPolicy(const std::vector<PolicyCfg>& cfgs);
  void SetMaximumTraceSizeBytes(uint64_t size);

  // Options set by the factory from feature gates.
  void SetRecordPolicy(bool on) { decider_.flags().record_policy = on; }
  void SetUseTracestate(bool on) { decider_.flags().use_tracestate = on; }

  // Decision ticks completed so far (tests wait for the thread with it).
  int64_t TicksCompleted() const { return ticks_completed_.load(); }
  // Work items handled so far (tests wait for the thread with it).
  int64_t WorkItemsProcessed() const { return items_processed_.load(); }

 private:

  struct TraceRecord {
    int64_t span_count = 0;
    uint64_t size_bytes = 0;
    // The spans while a decision is made and released; no container otherwise.
    ptrace::Traces received;
    Decision final_decision = Decision::Unspecified;
    std::string policy_name;
    Clock::TimePoint arrival_time;
    std::optional<Clock::TimePoint> decision_time;
    std::optional<std::list<pcommon::TraceID>::iterator> delete_element;
    uint64_t batch_id = 0;
  };

  // The queues into the processor's thread, shared with the ticker thread and the cancel callback
  // of the creation context.
  struct Mailbox {
    std::mutex mu;
    std::condition_variable cv;        // the processor's thread waits here
    std::condition_variable space_cv;  // producers wait here for room in the work queue
    std::condition_variable done_cv;   // Shutdown waits here
    std::deque<WorkList> work;
    size_t capacity = 1;
    bool closed = false;
    bool tick = false;
    bool ctx_done = false;
    bool abort_drain = false;
    bool done = false;
    std::optional<std::vector<Policy>> policy_update;
    std::condition_variable policy_slot_cv;
    std::optional<uint64_t> size_update;
    std::condition_variable size_slot_cv;
  };

  enum class Wake { kTick, kWork, kClosed, kCtxDone, kUpdate };

  TailSamplingProcessor(const Context& ctx, const processor::Settings& set, std::shared_ptr<consumer::Traces> next,
                        Config cfg);

  Result<std::vector<Policy>> LoadSamplingPolicies(const std::vector<PolicyCfg>& cfgs) const;
  void Run(std::stop_token stop);
  // Waits for the next event; takes updates itself. With work false the work queue is not looked
  // at (the wait for space in blocking mode).
  Wake WaitNext(bool work, WorkList* out);
  void ApplyUpdates(std::unique_lock<std::mutex>& lk);
  void HandleWorkList(WorkList& list);
  bool ProcessCachedTrace(WorkItem& item);
  void WaitForSpace();
  void ProcessTrace(WorkItem& item);
  void DecideOnIngest(const pcommon::TraceID& id, TraceRecord& rec, WorkItem& item);
  bool SamplingPolicyOnTick();
  void ReleaseSampledTrace(const Context& ctx, const pcommon::TraceID& id, TraceRecord& rec);
  void ReleaseNotSampledTrace(const pcommon::TraceID& id, TraceRecord& rec);
  void ForwardSpans(const Context& ctx, const ptrace::Traces& td);
  bool DropTrace(const pcommon::TraceID& id, Clock::TimePoint t);
  void DropPendingAtShutdown();

  Context ctx_;
  processor::Settings set_;
  Config cfg_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<consumer::Traces> next_;
  std::shared_ptr<metadata::TelemetryBuilder> telemetry_;
  std::shared_ptr<telemetry::Tracer> tracer_;
  log::Logger logger_;
  Decider decider_;
  std::shared_ptr<component::Host> host_;

  // Owned by the processor's thread once started.
  std::vector<Policy> policies_;
  std::unordered_map<pcommon::TraceID, TraceRecord, tailstorageextension::TraceIDHash> id_to_trace_;
  std::list<pcommon::TraceID> delete_trace_queue_;
  std::shared_ptr<tailstorageextension::TailStorage> tail_storage_;
  std::unique_ptr<idbatcher::Batcher> decision_batcher_;
  std::unique_ptr<tailsampling::cache::Cache> sampled_id_cache_;
  std::unique_ptr<tailsampling::cache::Cache> non_sampled_id_cache_;
  bool has_sampled_cache_ = false;
  bool has_non_sampled_cache_ = false;
  uint64_t max_trace_size_bytes_ = 0;
  bool span_ingest_ = false;

  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  std::atomic<int64_t> ticks_completed_{0};
  std::atomic<int64_t> items_processed_{0};
  std::unique_ptr<Ticker> ticker_;
  std::jthread ticker_thread_;
  std::jthread thread_;
};

}  // namespace kes::tailsamplingprocessor
