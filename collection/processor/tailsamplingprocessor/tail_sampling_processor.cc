/*
 * Buffers spans per trace and forwards or discards each trace once a sampling decision exists.
 * ConsumeTraces groups incoming spans by trace and queues them in a bounded mailbox; one worker
 * thread, in Run, takes them out, keeps the trace table and the tail storage, and evaluates the
 * policies. A ticker thread only raises a flag in the mailbox once per period, upon which the
 * worker decides the next batch of traces. The table, policies and decision caches carry no lock,
 * since the running worker alone changes them; other threads hand over changes through mailbox
 * slots. Start must succeed before decisions are made, and Shutdown closes the mailbox, drains and
 * joins both threads.
 */
#include "collection/processor/tailsamplingprocessor/tail_sampling_processor.h"

#include <algorithm>
#include <set>

#include "collection/processor/tailsamplingprocessor/internal/sampling/sampling.h"
#include "collection/processor/tailsamplingprocessor/policy_builder.h"
#include "core/base/text.h"
#include "core/log/field.h"

namespace kes::tailsamplingprocessor {

namespace attribute = telemetry::attribute;
namespace ts = tailsampling::sampling;
using samplingpolicy::TraceData;

namespace {

// Each tick takes one batch, and Start gives the batcher the decision wait in whole seconds, so
// this period and that conversion must change together.
constexpr std::chrono::seconds kTickPeriod{1};

// Truncates toward zero, so 2.9 s is reported as 2 and anything under a second as 0.
int64_t WholeSeconds(Clock::TimePoint from, Clock::TimePoint to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace

Result<std::shared_ptr<TailSamplingProcessor>> TailSamplingProcessor::New(const Context& ctx,
                                                                          const processor::Settings& set,
                                                                          std::shared_ptr<consumer::Traces> next,
                                                                          Config cfg) {
  if (Error err = cfg.Validate()) return err;
  std::shared_ptr<TailSamplingProcessor> p(new TailSamplingProcessor(ctx, set, std::move(next), std::move(cfg)));
  auto telemetry = metadata::NewTelemetryBuilder(set);
  if (!telemetry.ok()) return telemetry.error();
  p->telemetry_ = *telemetry;
  // The constructor could only give the decider a null telemetry pointer, so it is rebuilt here.
  // Flags must be set after this assignment, or they would be lost with the old object.
  p->decider_ = Decider(p->logger_, p->telemetry_, ctx);
  p->decider_.flags().sample_on_first_match = p->cfg_.SampleOnFirstMatch;
  if (set.TracerProvider) p->tracer_ = set.TracerProvider->Tracer(metadata::kScopeName);
  const auto& dc = p->cfg_.DecisionCache;
  if (dc.SampledCacheSize > 0) {
    auto c = tailsampling::cache::NewLRUDecisionCache(dc.SampledCacheSize);
    if (!c.ok()) return c.error();
    p->sampled_id_cache_ = std::move(c).value();
    // The release methods need this flag to know that a real cache can answer for a trace after
    // its table entry is gone.
    p->has_sampled_cache_ = true;
  } else {
    p->sampled_id_cache_ = tailsampling::cache::NewNopDecisionCache();
  }
  if (dc.NonSampledCacheSize > 0) {
    auto c = tailsampling::cache::NewLRUDecisionCache(dc.NonSampledCacheSize);
    if (!c.ok()) return c.error();
    p->non_sampled_id_cache_ = std::move(c).value();
    p->has_non_sampled_cache_ = true;
  } else {
    p->non_sampled_id_cache_ = tailsampling::cache::NewNopDecisionCache();
  }
  // Options run last, so they see a fully built processor and can override anything set above.
  for (const auto& opt : p->cfg_.Options) opt(*p);
  return p;
}

TailSamplingProcessor::TailSamplingProcessor(const Context& ctx, const processor::Settings& set,
                                             std::shared_ptr<consumer::Traces> next, Config cfg)
    : ctx_(ctx),
      set_(set),
      cfg_(std::move(cfg)),
      clock_(ClockFrom(ctx)),
      next_(std::move(next)),
      logger_(set.Logger),
      decider_(set.Logger, nullptr, ctx) {
  max_trace_size_bytes_ = cfg_.MaximumTraceSizeBytes;
  span_ingest_ = cfg_.SamplingStrategy == kSpanIngest;
  // hardware_concurrency may return 0. A capacity of 0 would leave ConsumeTraces waiting for room
  // that can never appear, hence the minimum of 1.
  mailbox_->capacity = std::max(1u, std::thread::hardware_concurrency());
  // Room for a full buffer up front (bounded, so a huge num_traces costs nothing until used).
  id_to_trace_.reserve(static_cast<size_t>(std::min<uint64_t>(cfg_.NumTraces, uint64_t{1} << 20)));
}

// Handles an instance destroyed while its threads still run. Both must be joined before the
// members they use go away; abort_drain keeps the worker from deciding all the remaining batches
// first. After a completed Shutdown neither thread is joinable and nothing happens here.
TailSamplingProcessor::~TailSamplingProcessor() {
  if (thread_.joinable()) {
    {
      std::lock_guard lk(mailbox_->mu);
      mailbox_->closed = true;
      mailbox_->abort_drain = true;
      mailbox_->cv.notify_all();
    }
    thread_.join();
  }
  if (ticker_thread_.joinable()) {
    ticker_thread_.request_stop();
    ticker_thread_.join();
  }
}

// Builds the whole policy list or returns the first error, without touching the active policies.
// Drop policies come first and each group keeps its configured order: A, drop B, C, drop D becomes
// B, D, A, C.
Result<std::vector<Policy>> TailSamplingProcessor::LoadSamplingPolicies(const std::vector<PolicyCfg>& cfgs) const {
  PolicyBuildEnv env;
  env.Telemetry = set_;
  env.TimeSource = clock_;
  env.RecordPolicy = metadata::RecordPolicyFeatureGate().IsEnabled();
  env.UseTracestate = metadata::UseTracestateFeatureGate().IsEnabled();
  // The host is known only once Start has stored it; before that, policies are built without
  // extensions.
  if (host_) {
    for (const auto& [id, ext] : host_->GetExtensions()) {
      if (auto e = std::dynamic_pointer_cast<samplingpolicy::Extension>(ext)) env.Extensions[id.String()] = e;
    }
  }
  std::vector<Policy> drops;
  std::vector<Policy> others;
  std::set<std::string, std::less<>> names;
  for (const auto& cfg : cfgs) {
    if (cfg.Name.empty()) return NewError("policy name cannot be empty");
    // insert reports false in second when the name is already in the set, so one lookup both
    // checks and records it.
    if (!names.insert(cfg.Name).second) return NewError("duplicate policy name " + text::Quote(cfg.Name));
    auto e = GetPolicyEvaluator(env, cfg);
    if (!e.ok()) return Wrap(e.error(), "failed to create policy evaluator for " + text::Quote(cfg.Name));
    // In span-ingest mode an undecided trace is evaluated again for each arriving group of its
    // spans, so policies that carry state between evaluations are refused.
    if (span_ingest_ && (*e)->IsStateful()) {
      return NewError("sampling_strategy " + text::Quote(kSpanIngest) + " requires all policies to be stateless, but policy " +
                      text::Quote(cfg.Name) + " is stateful");
    }
    const bool is_drop = cfg.Type == kDrop;
    Policy p = MakePolicy(cfg.Name, samplingpolicy::AsThresholdEvaluator(*e),
                          PolicyMetricName(set_.ID.Name(), cfg.Name), is_drop);
    (is_drop ? drops : others).push_back(std::move(p));
  }
  if (span_ingest_ && !drops.empty()) {
    logger_.Warn("with drop policies, span-ingest decides only drops on arrival: traces that no drop policy drops "
                 "end not sampled",
                 log::Int64("drop_policies", static_cast<int64_t>(drops.size())));
  }
  // Appending to drops gives the final order in place, which is why the result is returned from
  // that vector.
  for (auto& p : others) drops.push_back(std::move(p));
  return drops;
}

// Everything that can fail comes before the threads are created, so an error return leaves no
// thread running. host_ is stored first because LoadSamplingPolicies reads the extensions from it.
Error TailSamplingProcessor::Start(const Context&, const std::shared_ptr<component::Host>& host) {
  host_ = host;
  if (cfg_.TailStorageID) {
    const std::string id = cfg_.TailStorageID->String();
    if (!host) return NewError("tail storage extension configured but host is nil");
    auto exts = host->GetExtensions();
    auto it = exts.find(*cfg_.TailStorageID);
    if (it == exts.end()) return NewError("tail storage extension '" + id + "' not found");
    auto storage = std::dynamic_pointer_cast<tailstorageextension::TailStorage>(it->second);
    if (!storage) return NewError("non-tail-storage extension '" + id + "' found");
    tail_storage_ = std::move(storage);
  } else {
    tail_storage_ = std::make_shared<tailstorageextension::InMemoryTailStorage>(
        static_cast<size_t>(std::min<uint64_t>(cfg_.NumTraces, uint64_t{1} << 20)));
  }
  auto policies = LoadSamplingPolicies(cfg_.PolicyCfgs);
  if (!policies.ok()) return policies.error();
  policies_ = std::move(policies).value();
  const double wait_s = std::chrono::duration<double>(cfg_.DecisionWait).count();
  // Fractions of a second are cut off and the result is at least 1: a wait of 2.5 s gives 2, and
  // 300 ms gives 1.
  const auto n = static_cast<uint64_t>(std::max(1.0, wait_s));
  // An expected rate of 0 is replaced by 10 before it reaches the batcher.
  auto batcher = idbatcher::Batcher::New(n, cfg_.ExpectedNewTracesPerSec == 0 ? 10 : cfg_.ExpectedNewTracesPerSec);
  if (!batcher.ok()) return batcher.error();
  decision_batcher_ = std::move(batcher).value();

  // The callback may outlive the processor, so it holds the mailbox weakly and does nothing once
  // that is gone.
  std::weak_ptr<Mailbox> weak = mailbox_;
  ctx_.OnCancel([weak] {
    if (auto mb = weak.lock()) {
      std::lock_guard lk(mb->mu);
      mb->ctx_done = true;
      mb->cv.notify_all();
      mb->space_cv.notify_all();
    }
  });
  ticker_ = clock_->NewTicker(kTickPeriod);
  ticker_thread_ = std::jthread([this, mb = mailbox_](std::stop_token st) {
    while (ticker_->Wait(st)) {
      std::lock_guard lk(mb->mu);
      // A flag rather than a counter: ticks that fire while the worker is busy merge into one, so
      // a slow evaluation is not followed by a burst of catch-up ticks.
      mb->tick = true;
      mb->cv.notify_all();
    }
  });
  // The worker starts last because Run uses the batcher, the storage and ticker_thread_, all of
  // which must be assigned by then.
  thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  return Error();
}

// Stops new input, lets the worker finish the queue and the pending batches, then joins both
// threads. If ctx ends first, the drain is cut short, yet the call still waits for the worker to
// leave its current step and returns no error. A repeated call finds nothing joinable and returns
// at once.
Error TailSamplingProcessor::Shutdown(const Context& ctx) {
  if (thread_.joinable()) {
    // A cancellation ends the drain at once; a deadline is noticed by the wait below.
    std::weak_ptr<Mailbox> weak = mailbox_;
    ctx.OnCancel([weak] {
      if (auto mb = weak.lock()) {
        std::lock_guard lk(mb->mu);
        mb->abort_drain = true;
        mb->cv.notify_all();
      }
    });
    std::unique_lock lk(mailbox_->mu);
    mailbox_->closed = true;
    mailbox_->cv.notify_all();
    mailbox_->space_cv.notify_all();
    while (!mailbox_->done) {
      // Polled every 5 ms, because an expired deadline may not wake done_cv. Setting abort_drain
      // does not end this loop; only the worker's done flag does.
      if (ctx.Done() && !mailbox_->abort_drain) {
        mailbox_->abort_drain = true;
        mailbox_->cv.notify_all();
      }
      mailbox_->done_cv.wait_for(lk, std::chrono::milliseconds(5));
    }
    // The mutex must be free before the joins: the ticker thread may be blocked on it and could
    // not end otherwise.
    lk.unlock();
    thread_.join();
  }
  if (ticker_thread_.joinable()) {
    ticker_thread_.request_stop();
    ticker_thread_.join();
  }
  return Error();
}

// Success means the spans were queued, not that they were decided or forwarded. Each resource
// entry is queued as its own list, so when the processor closes midway the error can follow
// entries that were already accepted.
Error TailSamplingProcessor::ConsumeTraces(const Context& ctx, const ptrace::Traces& td) {
  std::shared_ptr<telemetry::Span> span;
  if (tracer_) span = tracer_->Start(ctx, "tailsampling.ConsumeTraces").second;
  const auto rss = td.ResourceSpans();
  int64_t items = 0;
  int64_t spans_total = 0;
  for (int64_t i = 0; i < rss.Len(); ++i) {
    WorkList list = GroupByTrace(rss.At(i));
    // Counted now because the list is moved into the mailbox below.
    for (const auto& item : list) spans_total += item.span_count;
    items += static_cast<int64_t>(list.size());
    if (list.empty()) continue;
    std::unique_lock lk(mailbox_->mu);
    // A full queue blocks the caller, which passes the worker's pace back to the sender. The wait
    // also ends on closed or done, since no room may appear after that.
    mailbox_->space_cv.wait(lk, [&] {
      return mailbox_->work.size() < mailbox_->capacity || mailbox_->closed || mailbox_->done;
    });
    if (mailbox_->closed || mailbox_->done) {
      if (span) span->End();
      return NewError("tail sampling processor is shut down");
    }
    mailbox_->work.push_back(std::move(list));
    mailbox_->cv.notify_all();
  }
  if (span) {
    if (span->IsRecording()) {
      span->SetAttributes({attribute::Int64("traces.count", items), attribute::Int64("spans.count", spans_total),
                           attribute::Int64("resource_spans.count", rss.Len())});
    }
    span->End();
  }
  return Error();
}

// Policies are built on the caller's thread, outside the lock, so the worker is not held up. If
// building fails, the error is logged and the current policies stay in force.
void TailSamplingProcessor::SetSamplingPolicy(const std::vector<PolicyCfg>& cfgs) {
  auto policies = LoadSamplingPolicies(cfgs);
  if (!policies.ok()) {
    logger_.Error("Failed to load sampling policies", log::Err(policies.error()));
    return;
  }
  std::unique_lock lk(mailbox_->mu);
  if (!thread_.joinable() || mailbox_->done) {
    // No thread owns the policies (not started, or ended): they are installed directly.
    policies_ = std::move(policies).value();
    return;
  }
  // The slot holds one update. A second caller waits until the worker has taken the first, so no
  // update is overwritten unseen.
  mailbox_->policy_slot_cv.wait(lk, [&] { return !mailbox_->policy_update.has_value() || mailbox_->done; });
  // The worker has ended while this call waited, so nobody would pick up the update.
  if (mailbox_->done) return;
  mailbox_->policy_update = std::move(policies).value();
  mailbox_->cv.notify_all();
}

// Follows the same handover as SetSamplingPolicy with a slot of its own. A size of 0 turns the
// limit off.
void TailSamplingProcessor::SetMaximumTraceSizeBytes(uint64_t size) {
  std::unique_lock lk(mailbox_->mu);
  if (!thread_.joinable() || mailbox_->done) {
    max_trace_size_bytes_ = size;
    return;
  }
  mailbox_->size_slot_cv.wait(lk, [&] { return !mailbox_->size_update.has_value() || mailbox_->done; });
  if (mailbox_->done) return;
  mailbox_->size_update = size;
  mailbox_->cv.notify_all();
}

// Must run with the mailbox mutex held, which the unused lock parameter makes visible at the call
// site. Emptying a slot before notifying lets the next waiting setter fill it.
void TailSamplingProcessor::ApplyUpdates(std::unique_lock<std::mutex>&) {
  auto& mb = *mailbox_;
  if (mb.size_update) {
    max_trace_size_bytes_ = *mb.size_update;
    mb.size_update.reset();
    mb.size_slot_cv.notify_all();
    logger_.Debug("New maximum trace size loaded", log::Uint64("size", max_trace_size_bytes_));
  }
  if (mb.policy_update) {
    policies_ = std::move(*mb.policy_update);
    mb.policy_update.reset();
    mb.policy_slot_cv.notify_all();
    logger_.Debug("New policies loaded", log::Int64("policies.len", static_cast<int64_t>(policies_.size())));
  }
}

// Sleeps until there is something to do and returns one reason, in fixed priority: updates,
// cancellation, tick, work, close. Ticks go before work so that steady input can't delay
// decisions. With work set, close is reported only when the queue is empty, so accepted spans are
// handled first. Without it, queued lists stay untouched and out may be null.
TailSamplingProcessor::Wake TailSamplingProcessor::WaitNext(bool work, WorkList* out) {
  auto& mb = *mailbox_;
  std::unique_lock lk(mb.mu);
  mb.cv.wait(lk, [&] {
    return mb.tick || (work && !mb.work.empty()) || mb.closed || mb.ctx_done || mb.policy_update || mb.size_update;
  });
  if (mb.policy_update || mb.size_update) {
    ApplyUpdates(lk);
    return Wake::kUpdate;
  }
  if (mb.ctx_done) return Wake::kCtxDone;
  if (mb.tick) {
    // Tick and update requests are consumed when reported, while closed and ctx_done stay set, so
    // a nested caller that sees them does not hide them from Run.
    mb.tick = false;
    return Wake::kTick;
  }
  if (work && !mb.work.empty()) {
    *out = std::move(mb.work.front());
    mb.work.pop_front();
    // One list left, so there is room for exactly one more producer.
    mb.space_cv.notify_one();
    return Wake::kWork;
  }
  return Wake::kClosed;
}

void TailSamplingProcessor::Run(std::stop_token) {
  for (bool running = true; running;) {
    WorkList list;
    switch (WaitNext(true, &list)) {
      case Wake::kUpdate:
        break;
      case Wake::kTick:
        SamplingPolicyOnTick();
        ticks_completed_.fetch_add(1);
        break;
      case Wake::kWork:
        HandleWorkList(list);
        break;
      // Cancellation of the creation context ends the worker without a drain; queued lists and
      // undecided traces are left as they are.
      case Wake::kCtxDone:
        running = false;
        break;
      case Wake::kClosed:
        decision_batcher_->Stop();
        // Draining runs the tick step back to back instead of once per second, until the batcher
        // reports no more batches. With DropPendingTracesOnShutdown set, undecided traces are
        // never evaluated.
        if (!cfg_.DropPendingTracesOnShutdown) {
          for (;;) {
            {
              std::lock_guard lk(mailbox_->mu);
              // Checked between batches, so an abort takes effect after the batch in hand. The
              // inner scope releases the mutex before the evaluation, which may take long.
              if (mailbox_->abort_drain) {
                DropPendingAtShutdown();
                break;
              }
            }
            const bool more = SamplingPolicyOnTick();
            ticks_completed_.fetch_add(1);
            if (!more) break;
          }
        }
        running = false;
        break;
    }
  }
  ticker_thread_.request_stop();
  // done is set under the mutex and every kind of waiter is woken: Shutdown, blocked producers and
  // both setters. Missing one would leave its caller asleep, as no worker remains to notify it.
  std::lock_guard lk(mailbox_->mu);
  mailbox_->done = true;
  mailbox_->done_cv.notify_all();
  mailbox_->space_cv.notify_all();
  mailbox_->policy_slot_cv.notify_all();
  mailbox_->size_slot_cv.notify_all();
}

// Only counts and logs the undecided traces; it removes nothing. It is called with the mailbox
// mutex held and so must not lock it.
void TailSamplingProcessor::DropPendingAtShutdown() {
  int64_t pending = 0;
  for (const auto& [id, rec] : id_to_trace_) {
    if (rec.final_decision == Decision::Unspecified) ++pending;
  }
  if (pending > 0) {
    logger_.Warn("Shutdown ended before every pending trace was decided; dropping the rest",
                 log::Int64("traces", pending));
  }
}

void TailSamplingProcessor::HandleWorkList(WorkList& list) {
  {
    std::unique_lock lk(mailbox_->mu);
    // Picks up an update that arrived after WaitNext released the mutex, so it already applies to
    // this list.
    ApplyUpdates(lk);
  }
  for (auto& item : list) {
    if (!ProcessCachedTrace(item)) {
      // Room is needed only for a trace not yet in the table. With a limit of 2 and A and B
      // present, more spans of A pass straight on, while C first has to evict or wait.
      if (id_to_trace_.size() >= cfg_.NumTraces && !id_to_trace_.contains(item.id)) WaitForSpace();
      ProcessTrace(item);
    }
    items_processed_.fetch_add(1);
  }
}

// Settles spans of a trace whose decision is still cached, without touching the table. Returns
// true when the item is finished. The sampled cache is asked first, so it wins if an id is in
// both.
bool TailSamplingProcessor::ProcessCachedTrace(WorkItem& item) {
  if (auto hit = sampled_id_cache_->Get(item.id)) {
    logger_.Debug("Trace ID is in the sampled cache", log::String("id", item.id.String()));
    if (decider_.flags().record_policy) {
      if (!hit->PolicyName.empty()) ts::SetAttrOnScopeSpans(item.rss, "tailsampling.policy", hit->PolicyName);
      ts::SetBoolAttrOnScopeSpans(item.rss, "tailsampling.cached_decision", true);
    }
    ForwardSpans(ctx_, item.rss);
    telemetry_->ProcessorTailSamplingEarlyReleasesFromCacheDecision->Add(ctx_, item.span_count,
                                                                         SampledAttributes(true));
    return true;
  }
  if (non_sampled_id_cache_->Get(item.id)) {
    logger_.Debug("Trace ID is in the non-sampled cache", log::String("id", item.id.String()));
    telemetry_->ProcessorTailSamplingEarlyReleasesFromCacheDecision->Add(ctx_, item.span_count,
                                                                         SampledAttributes(false));
    return true;
  }
  return false;
}

void TailSamplingProcessor::WaitForSpace() {
  if (cfg_.BlockOnOverflow) {
    // Decisions at the tick free the space; the wait ends with the queue's close or the
    // creation context, and the item then goes in over the limit.
    while (id_to_trace_.size() >= cfg_.NumTraces) {
      // Passing false leaves queued lists alone, since the item in hand must be stored before
      // later ones.
      const Wake w = WaitNext(false, nullptr);
      if (w == Wake::kTick) {
        // This is the worker thread itself, so ticks have to be served here; otherwise no decision
        // would free space and the wait would not end.
        SamplingPolicyOnTick();
        ticks_completed_.fetch_add(1);
      } else if (w == Wake::kClosed || w == Wake::kCtxDone) {
        return;
      }
    }
    return;
  }
  if (delete_trace_queue_.empty()) {
    logger_.Error("deleteTraceQueue is empty, but we're waiting for space. This is a bug!");
    return;
  }
  // New traces are appended at the back, so the front is the one that arrived first, whether or
  // not it has been decided.
  const pcommon::TraceID id = delete_trace_queue_.front();
  // DropTrace removes the queue entry itself on success. On failure the entry is still at the
  // front and is popped here, so the same id is not picked again.
  if (!DropTrace(id, clock_->Now())) delete_trace_queue_.pop_front();
}

// Adds the item to its trace's record and then acts on the decision so far: an undecided trace is
// checked for size and evaluated or stored, while late spans of a decided one follow that
// decision. The release methods may erase the record, so rec must not be used after them.
void TailSamplingProcessor::ProcessTrace(WorkItem& item) {
  const auto now = clock_->Now();
  const pcommon::TraceID id = item.id;
  auto [it, created] = id_to_trace_.try_emplace(id);
  TraceRecord& rec = it->second;
  if (created) {
    rec.arrival_time = now;
    rec.span_count = item.span_count;
    rec.batch_id = decision_batcher_->AddToCurrentBatch(id);
    // Eviction order matters only when overflow evicts; blocking mode keeps no queue. The stored
    // iterator lets DropTrace remove the entry without a search.
    if (!cfg_.BlockOnOverflow) {
      delete_trace_queue_.push_back(id);
      rec.delete_element = std::prev(delete_trace_queue_.end());
    }
  } else {
    rec.span_count += item.span_count;
  }
  if (item.has_root && cfg_.DecisionWaitAfterRootReceived > std::chrono::nanoseconds(0)) {
    // Whole seconds only: 1.9 s becomes 1 and 500 ms becomes 0. The returned batch id must be
    // kept, because RemoveFromBatch needs the batch the trace is in now.
    const auto d = std::chrono::duration_cast<std::chrono::seconds>(cfg_.DecisionWaitAfterRootReceived).count();
    rec.batch_id = decision_batcher_->MoveToEarlierBatch(id, rec.batch_id, static_cast<uint64_t>(d));
  }
  const Decision prior = rec.final_decision;
  rec.size_bytes += item.size_bytes;
  if (prior == Decision::Unspecified) {
    // A limit of 0 means none, and reaching the limit exactly is allowed: with 1000, groups of 600
    // and 400 bytes are kept, and one further byte rejects the trace.
    if (max_trace_size_bytes_ != 0 && rec.size_bytes > max_trace_size_bytes_) {
      telemetry_->ProcessorTailSamplingTracesDroppedTooLarge->Add(ctx_, 1);
      rec.final_decision = Decision::NotSampled;
      // Taken out of its batch because the decision is already final and no tick needs to look at
      // it.
      decision_batcher_->RemoveFromBatch(id, rec.batch_id);
      // None of its spans will be forwarded: the stored ones go at once.
      if (Error err = tail_storage_->Delete(id)) {
        logger_.Error("Failed to delete trace from tail storage", log::Err(err));
      }
      ReleaseNotSampledTrace(id, rec);
    } else if (span_ingest_) {
      DecideOnIngest(id, rec, item);
    } else if (Error err = tail_storage_->Append(id, item.rss)) {
      logger_.Error("Failed to append trace to tail storage", log::Err(err));
    }
  } else {
    // Copied before the release below, which may erase the record. It is empty for a trace
    // rejected by size, and then no late-span age is recorded.
    const auto decided_at = rec.decision_time;
    if (prior == Decision::Sampled) {
      ForwardSpans(ctx_, item.rss);
    } else {
      ReleaseNotSampledTrace(id, rec);
    }
    if (decided_at) {
      telemetry_->ProcessorTailSamplingSamplingLateSpanAge->Record(ctx_, WholeSeconds(*decided_at, now));
    }
  }
  telemetry_->ProcessorTailSamplingNewTraceIDReceived->Add(ctx_, created ? 1 : 0);
}

// Evaluates the trace as its spans arrive. Sampled and Dropped are final at once; with any other
// outcome the new spans are stored and the trace stays undecided, until a later arrival decides it
// or its tick marks it not sampled.
void TailSamplingProcessor::DecideOnIngest(const pcommon::TraceID& id, TraceRecord& rec, WorkItem& item) {
  EvaluationMetrics metrics(policies_.size());
  const auto start = std::chrono::steady_clock::now();
  rec.decision_time = clock_->Now();
  // The counters cover the whole trace so far, but the spans are only those that just arrived.
  TraceData view{rec.span_count, rec.size_bytes, item.rss};
  const Outcome out = decider_.MakeDecisionOnSpanIngest(id, view, policies_, metrics);
  decider_.RecordImmediateDecisionMetrics(out.decision, policies_, metrics, std::chrono::steady_clock::now() - start);
  if (out.decision == Decision::Sampled || out.decision == Decision::Dropped) {
    // Earlier spans come back from storage and the new ones are appended after them, so a sampled
    // trace is forwarded in one piece. If storage fails, the release goes on with the new spans
    // alone.
    auto stored = tail_storage_->Take(id);
    ptrace::Traces all = ptrace::NewTraces();
    if (!stored.ok()) {
      logger_.Error("Failed to retrieve trace from tail storage", log::Err(stored.error()));
    } else {
      all = std::move(stored).value();
    }
    view.ReceivedBatches.ResourceSpans().MoveAndAppendTo(all.ResourceSpans());
    rec.received = std::move(all);
    rec.final_decision = out.decision;
    rec.policy_name = out.policy_name;
    if (out.decision == Decision::Sampled) {
      ReleaseSampledTrace(ctx_, id, rec);
    } else {
      ReleaseNotSampledTrace(id, rec);
    }
    return;
  }
  if (Error err = tail_storage_->Append(id, view.ReceivedBatches)) {
    logger_.Error("Failed to append trace to tail storage", log::Err(err));
  }
}

// Decides the traces of one batch and records the metrics for it. Returns whether the batcher has
// more batches, which the shutdown drain uses to know when to stop.
bool TailSamplingProcessor::SamplingPolicyOnTick() {
  logger_.Debug("Sampling Policy Evaluation ticked");
  EvaluationMetrics metrics(policies_.size());
  const auto start = std::chrono::steady_clock::now();
  std::array<int64_t, 8> per_decision{};
  idbatcher::TakenBatch taken = decision_batcher_->CloseCurrentAndTakeFirstBatch();
  Context eval_ctx = Context::Background();
  std::shared_ptr<telemetry::Span> span;
  if (!taken.batch.empty() && tracer_) {
    auto started = tracer_->Start(Context::Background(), "tailsampling.samplingPolicyOnTick");
    eval_ctx = started.first;
    span = started.second;
  }
  for (const auto& id : taken.batch) {
    auto it = id_to_trace_.find(id);
    if (it == id_to_trace_.end()) {
      // One way to get here is eviction: WaitForSpace drops the trace but leaves its id in the
      // batch.
      ++metrics.traces_not_found;
      continue;
    }
    TraceRecord& rec = it->second;
    // A decision on arrival leaves the id in its batch, so a trace that is still in the table can
    // turn up here already decided.
    if (rec.final_decision != Decision::Unspecified) continue;
    // In span-ingest mode the policies had their chance on arrival, so whatever is still undecided
    // becomes not sampled without another evaluation.
    if (span_ingest_) {
      const auto now = clock_->Now();
      rec.decision_time = now;
      rec.final_decision = Decision::NotSampled;
      ++per_decision[static_cast<size_t>(Decision::NotSampled)];
      ++metrics.decisions_not_sampled;
      ReleaseNotSampledTrace(id, rec);
      // The release drops the trace only with a cache that holds it or in blocking mode. In the
      // other cases it is dropped here, which also deletes its stored spans.
      if (id_to_trace_.contains(id)) DropTrace(id, now);
      continue;
    }
    auto stored = tail_storage_->Take(id);
    if (!stored.ok()) {
      logger_.Error("Failed to retrieve trace from tail storage", log::Err(stored.error()));
      continue;
    }
    if (stored->ResourceSpans().Len() == 0) {
      ++metrics.traces_not_found;
      continue;
    }
    rec.decision_time = clock_->Now();
    TraceData view{rec.span_count, rec.size_bytes, std::move(stored).value()};
    const Outcome out = decider_.MakeDecision(eval_ctx, id, view, policies_, metrics);
    ++per_decision[static_cast<size_t>(out.decision)];
    // The view took over the spans for evaluation; they move back because ReleaseSampledTrace
    // forwards them from the record.
    rec.received = std::move(view.ReceivedBatches);
    rec.final_decision = out.decision;
    rec.policy_name = out.policy_name;
    if (out.decision == Decision::Sampled) {
      // Passing eval_ctx ties the forwarding to the tick's tracing span, when there is one. After
      // either release rec may no longer exist.
      ReleaseSampledTrace(eval_ctx, id, rec);
    } else {
      ReleaseNotSampledTrace(id, rec);
    }
  }
  const auto& t = *telemetry_;
  t.ProcessorTailSamplingSamplingDecisionTimerLatency->Record(
      ctx_, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  t.ProcessorTailSamplingSamplingTracesOnMemory->Record(ctx_, static_cast<int64_t>(id_to_trace_.size()));
  t.ProcessorTailSamplingSamplingTraceDroppedTooEarly->Add(ctx_, metrics.traces_not_found);
  t.ProcessorTailSamplingSamplingPolicyEvaluationError->Add(ctx_, metrics.evaluation_errors);
  for (size_t d = 0; d < per_decision.size(); ++d) {
    if (per_decision[d] == 0) continue;
    // Decisions without an attribute set are left out of the global count.
    if (const auto* attrs = DecisionAttributes(static_cast<Decision>(d))) {
      t.ProcessorTailSamplingGlobalCountTracesSampled->Add(ctx_, per_decision[d], *attrs);
    }
  }
  decider_.RecordPerPolicyEvaluationMetrics(policies_, metrics);
  if (span) {
    if (span->IsRecording()) {
      span->SetAttributes({attribute::Int64("batch.size", static_cast<int64_t>(taken.batch.size())),
                           attribute::Int64("policy.count", static_cast<int64_t>(policies_.size())),
                           attribute::Int64("policy.errors", metrics.evaluation_errors),
                           attribute::Int64("decisions.sampled", metrics.decisions_sampled),
                           attribute::Int64("decisions.not_sampled", metrics.decisions_not_sampled),
                           attribute::Int64("decisions.dropped", metrics.decisions_dropped)});
      if (metrics.evaluation_errors > 0) {
        span->SetStatus(telemetry::StatusCode::kError,
                        std::to_string(metrics.evaluation_errors) + " policy evaluation errors");
      }
    }
  }
  logger_.Debug("Sampling policy evaluation completed", log::Int64("batch.len", static_cast<int64_t>(taken.batch.size())),
                log::Int64("sampled", metrics.decisions_sampled), log::Int64("notSampled", metrics.decisions_not_sampled),
                log::Int64("dropped", metrics.decisions_dropped),
                log::Int64("droppedPriorToEvaluation", metrics.traces_not_found),
                log::Int64("policyEvaluationErrors", metrics.evaluation_errors));
  if (span) span->End();
  return taken.more;
}

void TailSamplingProcessor::ReleaseSampledTrace(const Context& ctx, const pcommon::TraceID& id, TraceRecord& rec) {
  sampled_id_cache_->Put(id, {rec.policy_name});
  // Moved into a local so that the spans no longer depend on the record, which may be dropped
  // below.
  ptrace::Traces out = std::move(rec.received);
  rec.received = ptrace::Traces();  // a decided trace keeps only its counters
  ForwardSpans(ctx, out);
  // In blocking mode a decided trace leaves at once, so that decisions always free space.
  if ((has_sampled_cache_ && sampled_id_cache_->Get(id)) || cfg_.BlockOnOverflow) DropTrace(id, clock_->Now());
}

// Also used for Dropped traces and for late spans of a trace that was not sampled. The spans are
// discarded, and the record goes under the same conditions as for a sampled trace.
void TailSamplingProcessor::ReleaseNotSampledTrace(const pcommon::TraceID& id, TraceRecord& rec) {
  non_sampled_id_cache_->Put(id, {rec.policy_name});
  rec.received = ptrace::Traces();
  if ((has_non_sampled_cache_ && non_sampled_id_cache_->Get(id)) || cfg_.BlockOnOverflow) {
    DropTrace(id, clock_->Now());
  }
}

// A failing consumer is only logged: the spans are not kept for a retry and the decision stands.
void TailSamplingProcessor::ForwardSpans(const Context& ctx, const ptrace::Traces& td) {
  if (Error err = next_->ConsumeTraces(ctx, td)) logger_.Warn("Error sending spans to destination", log::Err(err));
}

// Removes a trace from the table, the storage and the eviction queue. The id must not refer to the
// key inside the table, because it is still used after the erase. False means the id was unknown
// or the storage delete failed; in both cases a queue entry, if any, is left for the caller.
bool TailSamplingProcessor::DropTrace(const pcommon::TraceID& id, Clock::TimePoint t) {
  auto it = id_to_trace_.find(id);
  if (it == id_to_trace_.end()) {
    logger_.Debug("Attempt to delete trace ID not on table", log::String("id", id.String()));
    return false;
  }
  // Copied first, because erasing the table entry destroys the record they live in.
  const auto arrival = it->second.arrival_time;
  const auto element = it->second.delete_element;
  id_to_trace_.erase(it);
  if (Error err = tail_storage_->Delete(id)) {
    logger_.Error("Failed to delete trace from tail storage", log::Err(err));
    return false;
  }
  // Set only when overflow evicts; in blocking mode there is no queue entry to remove.
  if (element) delete_trace_queue_.erase(*element);
  telemetry_->ProcessorTailSamplingSamplingTraceRemovalAge->Record(ctx_, WholeSeconds(arrival, t));
  return true;
}

}  // namespace kes::tailsamplingprocessor
