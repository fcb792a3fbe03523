// The processor on a fake clock: when traces come due, what is forwarded, eviction and blocking at
// capacity, late spans, caches, span-ingest, shutdown, start errors, and feeding from 8 threads.
#include "collection/processor/tailsamplingprocessor/tail_sampling_processor.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "collection/processor/tailsamplingprocessor/factory.h"
#include "collection/processor/tailsamplingprocessor/internal/metadata/metadata.h"
#include "core/featuregate/registry.h"
#include "core/log/observer.h"
#include "core/processor/processortest/processortest.h"
#include "core/telemetryapi/inmemory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::tailsamplingprocessor {
namespace {

using namespace std::chrono_literals;

// Polls in real time even though the processor runs on a fake clock, because its thread needs real
// time to make progress. The predicate runs repeatedly, so it must be cheap and free of side
// effects; false means the limit passed.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// Trace n: bytes 12 to 15 hold n, the others a mix of it (hashes of nearby identifiers differ).
pcommon::TraceID TID(uint32_t n) {
  pcommon::TraceID id;
  uint64_t x = n + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  // The shift binds before the xor. Bytes 8 to 11 reuse the shifts of bytes 0 to 3, and the xor
  // with i makes them differ.
  for (int i = 0; i < 12; ++i) id.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(x >> (8 * (i % 8)) ^ i);
  // Big-endian: n = 400 is 0x190, so byte 14 is 0x01 and byte 15 is 0x90. The test with concurrent
  // producers reads n back from these two bytes.
  for (int i = 0; i < 4; ++i) id.bytes[static_cast<size_t>(12 + i)] = static_cast<uint8_t>(n >> (8 * (3 - i)));
  return id;
}

// n spans of trace t in one resource and scope; the first is a root when root is set.
ptrace::Traces Spans(uint32_t t, int n, bool root = false, std::string_view name = "s") {
  auto td = ptrace::NewTraces();
  auto rs = td.ResourceSpans().AppendEmpty();
  rs.Resource().Attributes().PutStr("service.name", "svc");
  auto ss = rs.ScopeSpans().AppendEmpty();
  for (int i = 0; i < n; ++i) {
    auto sp = ss.Spans().AppendEmpty();
    sp.SetTraceID(TID(t));
    pcommon::SpanID sid;
    // Span identifiers restart at 1 in each call, so two groups of one trace repeat them. One byte
    // keeps them distinct up to 255 spans in a group.
    sid.bytes[7] = static_cast<uint8_t>(i + 1);
    sp.SetSpanID(sid);
    // The parent has its first byte set and the spans made here their last, so the parent is never
    // one of them. A span left without a parent is the root.
    if (!(root && i == 0)) sp.SetParentSpanID(pcommon::SpanID{{9}});
    sp.SetName(name);
  }
  return td;
}

// The next consumer of the processor under test: it records what it receives and can hold its
// first call until released. The mutex is needed because the processor delivers on its own thread
// while the test reads.
class Sink final : public consumer::Traces {
 public:
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeTraces(const Context&, const ptrace::Traces& td) override {
    std::unique_lock lk(mu_);
    if (block_first_ && calls_ == 0) {
      entered_ = true;
      cv_.notify_all();
      // The wait gives up the mutex, so WaitEntered and Release can run meanwhile. The call is
      // counted and recorded after the release, so Calls() is still 0 while it is held.
      cv_.wait(lk, [&] { return released_; });
    }
    ++calls_;
    received_.push_back(td);
    return Error();
  }
  int64_t Spans() const {
    std::lock_guard lk(mu_);
    int64_t n = 0;
    for (const auto& t : received_) n += t.SpanCount();
    return n;
  }
  // Adds up spans by trace over the calls so far. A trace that was not forwarded has no key, which
  // is why tests use count() to show absence.
  std::map<pcommon::TraceID, int64_t> PerTrace() const {
    std::lock_guard lk(mu_);
    std::map<pcommon::TraceID, int64_t> out;
    for (const auto& t : received_) {
      for (int64_t i = 0; i < t.ResourceSpans().Len(); ++i) {
        const auto sss = t.ResourceSpans().At(i).ScopeSpans();
        for (int64_t j = 0; j < sss.Len(); ++j) {
          for (int64_t k = 0; k < sss.At(j).Spans().Len(); ++k) ++out[sss.At(j).Spans().At(k).TraceID()];
        }
      }
    }
    return out;
  }
  std::vector<ptrace::Traces> Received() const {
    std::lock_guard lk(mu_);
    return received_;
  }
  int Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Call it before the processor starts: the flag is written without the mutex.
  void BlockFirst() { block_first_ = true; }
  // The flag stays set, so a wait that begins after the sink was entered returns at once.
  void WaitEntered() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_; });
  }
  // The flag stays set, so a release that comes before the held call is not lost.
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ptrace::Traces> received_;
  int calls_ = 0;
  bool block_first_ = false;
  bool entered_ = false;
  bool released_ = false;
};

// A host whose extensions are filled in by the test, before it is passed to Start.
class Host final : public component::Host {
 public:
  std::map<component::ID, std::shared_ptr<component::Component>> GetExtensions() const override { return exts; }
  std::map<component::ID, std::shared_ptr<component::Component>> exts;
};

// Ends with a newline so that tests can append further top-level keys.
constexpr std::string_view kAlways = "policies: [{name: all, type: always_sample}]\n";

// Builds a processor from YAML through the real factory, with a fake clock, captured logs and
// in-memory metrics. Feed and Tick return after the processor's thread has caught up, so a test
// can check results right after them without sleeping.
class Harness {
 public:
  explicit Harness(std::string_view yaml, std::string_view id_name = "") {
    auto [core, observed] = log::NewObserver(log::Level::kDebug);
    logs_ = observed;
    set_ = processortest::NewNopSettings(metadata::Type());
    set_.Logger = log::Logger(core);
    if (!id_name.empty()) set_.ID = component::MustNewIDWithName(std::string(metadata::Type().String()), std::string(id_name));
    meters_ = std::dynamic_pointer_cast<telemetry::InMemoryMeterProvider>(set_.MeterProvider);
    auto cfg = processortest::DecodeOver<Config>(CreateDefaultConfig(), yaml);
    // EXPECT rather than ASSERT, since a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_OK(cfg);
    auto p = NewFactory()->CreateTraces(ctx_, set_, confmap::NewConfig(std::move(cfg).value()), sink_);
    EXPECT_OK(p);
    if (p.ok()) proc_ = std::dynamic_pointer_cast<TailSamplingProcessor>(*p);
  }
  ~Harness() {
    // Skips a processor that did not start or that the test has already shut down, so tests of
    // start errors need no cleanup.
    if (proc_ && started_ && !shut_) {
      EXPECT_OK(proc_->Shutdown(Context::Background()));
    }
  }

  // Without an argument the host is null, which serves configurations that need no extension.
  Error Start(std::shared_ptr<component::Host> host = nullptr) {
    Error err = proc_->Start(Context::Background(), host);
    started_ = !err;
    return err;
  }
  // Consumes td and waits until the processor's thread has handled every work item of it.
  void Feed(const ptrace::Traces& td) {
    // One work item is expected per distinct trace in each resource spans: three resources holding
    // traces 1, 1 and 2 make 3 items. Counting comes before the call, so it does not depend on
    // what the processor leaves in td.
    for (int64_t i = 0; i < td.ResourceSpans().Len(); ++i) {
      std::set<pcommon::TraceID> ids;
      const auto sss = td.ResourceSpans().At(i).ScopeSpans();
      for (int64_t j = 0; j < sss.Len(); ++j) {
        for (int64_t k = 0; k < sss.At(j).Spans().Len(); ++k) ids.insert(sss.At(j).Spans().At(k).TraceID());
      }
      expected_items_ += static_cast<int64_t>(ids.size());
    }
    ASSERT_OK(proc_->ConsumeTraces(Context::Background(), td));
    // Both counts run from the start of the processor. Items sent straight to proc_ are not in
    // expected_items_, so a Feed after such a call could return too early.
    ASSERT_TRUE(WaitUntil([&] { return proc_->WorkItemsProcessed() >= expected_items_; }));
  }
  // Advances the clock by one second n times, each time waiting for the decision tick to finish.
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      // The processor's thread makes its ticker after Start; advancing the clock before that would
      // fire nothing.
      ASSERT_TRUE(WaitUntil([&] { return clock_->TickerCount() > 0; }));
      // Read before the clock moves; otherwise a fast tick could already be counted and the wait
      // would run to its limit.
      const int64_t before = proc_->TicksCompleted();
      clock_->Advance(1s);
      ASSERT_TRUE(WaitUntil([&] { return proc_->TicksCompleted() > before; }));
    }
  }
  Error Shutdown(const Context& ctx = Context::Background()) {
    // Set before the call, so the destructor does not shut down a second time even if this one
    // fails.
    shut_ = true;
    return proc_->Shutdown(ctx);
  }
  // The sum of an integer instrument's points, or of a histogram's counts.
  int64_t Metric(std::string_view name, std::string_view attrs = "") const {
    auto got = meters_->Collect();
    const auto* m = got.Find(name);
    // An instrument without data reads as 0, the same as one that was not recorded.
    if (m == nullptr) return 0;
    int64_t sum = 0;
    for (const auto& p : m->int_points) {
      // The filter must equal the whole encoded attribute set, as in
      // "decision=sampled,sampled=true". It applies to integer points; histogram counts are added
      // unfiltered.
      if (attrs.empty() || p.attributes.Encoded() == attrs) sum += p.value;
    }
    for (const auto& p : m->histogram_points) sum += static_cast<int64_t>(p.count);
    return sum;
  }
  size_t Logged(std::string_view msg) const { return logs_->FilterMessage(msg).size(); }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Must be declared after clock_: members are initialized in declaration order, and this one
  // reads the clock.
  Context ctx_ = WithClock(Context::Background(), clock_);
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<TailSamplingProcessor> proc_;
  processor::Settings set_;

 private:
  std::shared_ptr<telemetry::InMemoryMeterProvider> meters_;
  std::shared_ptr<log::ObservedLogs> logs_;
  int64_t expected_items_ = 0;
  bool started_ = false;
  bool shut_ = false;
};

TEST(Processor, RingOfOneAndThirtyBatches) {
  // The due tick is the wait in whole seconds, at least 1, plus one: 1.9s counts as 1 and comes
  // due at tick 2, 0s is raised to 1 and also gives 2, and 30s gives 31.
  for (const auto& [wait, due] : std::vector<std::pair<std::string, int>>{{"1s", 2}, {"0s", 2}, {"1.9s", 2}, {"30s", 31}}) {
    Harness h(std::string(kAlways) + "decision_wait: " + wait + "\n");
    ASSERT_OK(h.Start());
    h.Feed(Spans(1, 3));
    // Stops one tick short, so the next one shows the exact tick of the decision.
    h.Tick(due - 1);
    EXPECT_EQ(h.sink_->Spans(), 0) << wait;
    h.Tick();
    EXPECT_EQ(h.sink_->Spans(), 3) << wait;
    EXPECT_EQ(h.Metric("kescol_processor_tail_sampling_global_count_traces_sampled", "decision=sampled,sampled=true"), 1);
    EXPECT_EQ(h.Metric("kescol_processor_tail_sampling_new_trace_id_received"), 1);
  }
}

TEST(Processor, OneRequestManyResourcesOneRecord) {
  Harness h(std::string(kAlways) + "decision_wait: 1s\n");
  ASSERT_OK(h.Start());
  auto td = Spans(1, 2);
  // Puts trace 1 into two resources of one request, to show that they join one record: 2 + 3
  // spans, and two new traces counted rather than three.
  Spans(1, 3).ResourceSpans().MoveAndAppendTo(td.ResourceSpans());
  Spans(2, 1).ResourceSpans().MoveAndAppendTo(td.ResourceSpans());
  h.Feed(td);
  h.Tick(2);
  EXPECT_EQ(h.sink_->PerTrace()[TID(1)], 5);
  EXPECT_EQ(h.sink_->PerTrace()[TID(2)], 1);
  EXPECT_EQ(h.Metric("kescol_processor_tail_sampling_new_trace_id_received"), 2);
}

TEST(Processor, NoPoliciesSampleNothing) {
  Harness h("decision_wait: 1s\n");
  ASSERT_OK(h.Start());
  h.Feed(Spans(1, 3));
  h.Tick(3);
  EXPECT_EQ(h.sink_->Spans(), 0);
  // A trace that no policy looks at still gets a final decision and is counted once, although a
  // third tick follows.
  EXPECT_EQ(h.Metric("kescol_processor_tail_sampling_global_count_traces_sampled", "decision=not_sampled,sampled=false"),
            1);
}

TEST(Processor, RootSpanMovesTheDecisionEarlier) {
  Harness h(std::string(kAlways) + "decision_wait: 30s\ndecision_wait_after_root_received: 5s\n");
  ASSERT_OK(h.Start());
  h.Feed(Spans(1, 1));
  h.Tick(10);
  // The root arrives after tick 10. A wait of 5s comes due 6 ticks later, at tick 16, instead of
  // tick 31 for the original wait.
  h.Feed(Spans(1, 1, /*root=*/true));
  h.Tick(5);
  EXPECT_EQ(h.sink_->Spans(), 0);
  h.Tick();
  EXPECT_EQ(h.sink_->Spans(), 2);
}

TEST(Processor, LateSpansWithoutCaches) {
  // The policy matches the resource attribute that Spans sets, so the trace is sampled for a
  // reason other than always_sample.
  Harness h("decision_wait: 1s\npolicies: [{name: one, type: string_attribute, "
            "string_attribute: {key: service.name, values: [svc]}}]\n");
  ASSERT_OK(h.Start());
  h.Feed(Spans(1, 2));
  h.Tick(2);
  ASSERT_EQ(h.sink_->Calls(), 1);
  h.clock_->Advance(3s);  // between ticks: the late span's age is 3 s
  h.Feed(Spans(1, 1));
  h.Feed(Spans(1, 1));
  EXPECT_EQ(h.sink_->Calls(), 3);  // one work item at a time
  // A histogram, so the 2 is the number of late arrivals measured, not their age.
  EXPECT_EQ(h.Metric("kescol_processor_tail_sampling_sampling_late_span_age"), 2);

  // A trace not sampled: its late spans are discarded.
  Harness n("decision_wait: 1s\npolicies: [{name: one, type: span_count, span_count: {min_spans: 100}}]\n");
  ASSERT_OK(n.Start());
  n.Feed(Spans(1, 2));
  n.Tick(2);
  // These 200 spans would meet min_spans, but the decision made on the first 2 stands.
  n.Feed(Spans(1, 200));
  n.Tick(3);
  EXPECT_EQ(n.sink_->Spans(), 0);
}

TEST(Processor, DecisionCaches) {
  // The gate is on just while the processor is built. The policy name is still recorded later,
  // which shows that the gate is read at creation; turning it off again keeps other tests
  // unaffected.
  ASSERT_OK(featuregate::GlobalRegistry().Set("processor.tailsamplingprocessor.recordpolicy", true));
  Harness h("decision_wait: 1s\ndecision_cache: {sampled_cache_size: 10, non_sampled_cache_size: 10}\n"
            "policies: [{name: keep, type: numeric_attribute, numeric_attribute: {key: n, min_value: 1}}]\n");
  ASSERT_OK(featuregate::GlobalRegistry().Set("processor.tailsamplingprocessor.recordpolicy", false));
  ASSERT_OK(h.Start());
  auto keep = Spans(1, 1);
  // Trace 1 has n = 5 and meets the minimum of 1; trace 2 lacks the attribute and is not sampled.
  keep.ResourceSpans().At(0).Resource().Attributes().PutInt("n", 5);
  h.Feed(keep);
  h.Feed(Spans(2, 1));
  h.Tick(2);
  ASSERT_EQ(h.sink_->Spans(), 1);
  EXPECT_EQ(h.Metric("kescol_processor_tail_sampling_sampling_trace_removal_age"), 2);  // both left at once
  // Both traces have left the buffer, so the caches alone answer: 4 more spans are forwarded,
  // making 1 + 4 = 5, and 3 are discarded. The release metric counts spans, not traces.
  h.Feed(Spans(1, 4));
  h.Feed(Spans(2, 3));
  EXPECT_EQ(h.sink_->Spans(), 5);
  EXPECT_EQ(h.Metric("kescol_processor_tail_sampling_early_releases_from_cache_decision", "sampled=true"), 4);
  EXPECT_EQ(h.Metric("kescol_processor_tail_sampling_early_releases_from_cache_decision", "sampled=false"), 3);
  const auto got = h.sink_->Received();
  // Spans forwarded by the tick carry the policy name alone; those released through the cache also
  // carry the cached-decision mark.
  const auto tick_scope = got[0].ResourceSpans().At(0).ScopeSpans().At(0).Scope().Attributes();
  EXPECT_EQ(tick_scope.Get("tailsampling.policy").first.Str(), "keep");
  EXPECT_FALSE(tick_scope.Get("tailsampling.cached_decision").second);
  const auto hit_scope = got[1].ResourceSpans().At(0).ScopeSpans().At(0).Scope().Attributes();
  EXPECT_EQ(hit_scope.Get("tailsampling.policy").first.Str(), "keep");
  EXPECT_TRUE(hit_scope.Get("tailsampling.cached_decision").first.Bool());
}

TEST(Processor, EvictionAtCapacity) {
  Harness h(std::string(kAlways) + "decision_wait: 2s\nnum_traces: 2\n");
  ASSERT_OK(h.Start());
  h.Feed(Spans(1, 1));
  h.Feed(Spans(2, 1));
  h.Feed(Spans(3, 1));  // evicts trace 1, undecided
  h.Tick(3);
  // Trace 1 was the oldest of the two held, so it made room for trace 3 and its span was lost.
  EXPECT_EQ(h.sink_->PerTrace().count(TID(1)), 0u);
  EXPECT_EQ(h.sink_->Spans(), 2);
  EXPECT_EQ(h.Metric("kescol_processor_tail_sampling_sampling_trace_dropped_too_early"), 1);
  // Later spans of the evicted trace start a new one.
  h.Feed(Spans(1, 1));
  // The new record gets a full wait of its own: 2s comes due at the third tick.
  h.Tick(3);
  EXPECT_EQ(h.sink_->PerTrace()[TID(1)], 1);
}

TEST(Processor, BlockingWithoutCachesDoesNotStall) {
  Harness h(std::string(kAlways) + "decision_wait: 1s\nnum_traces: 2\nblock_on_overflow: true\n");
  ASSERT_OK(h.Start());
  h.Feed(Spans(1, 1));
  // The buffer now holds its limit of 2 traces.
  h.Feed(Spans(2, 1));
  // The third waits for space; the producer's call returns (the queue has room).
  ASSERT_OK(h.proc_->ConsumeTraces(Context::Background(), Spans(3, 1)));
  // Gives the processor's thread real time in which it could take the third item; the count must
  // stay at 2.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.proc_->WorkItemsProcessed(), 2);
  // Two ticks decide traces 1 and 2; decided traces leave the buffer, the third goes in.
  h.Tick(2);
  // Tick returns only after a completed tick, so the ticks above also show that decisions go on
  // while an item waits for space.
  ASSERT_TRUE(WaitUntil([&] { return h.proc_->WorkItemsProcessed() == 3; }));
  h.Tick(2);
  EXPECT_EQ(h.sink_->Spans(), 3);

  // A full buffer and shutdown: the wait ends, the waiting trace is decided too.
  Harness b(std::string(kAlways) + "decision_wait: 5s\nnum_traces: 1\nblock_on_overflow: true\n");
  ASSERT_OK(b.Start());
  b.Feed(Spans(1, 1));
  // Trace 2 cannot enter while trace 1 fills the buffer, and no tick comes before the shutdown.
  ASSERT_OK(b.proc_->ConsumeTraces(Context::Background(), Spans(2, 1)));
  ASSERT_OK(b.Shutdown());
  EXPECT_EQ(b.sink_->Spans(), 2);
}

TEST(Processor, SizeLimit) {
  Harness h(std::string(kAlways) + "decision_wait: 1s\nmaximum_trace_size_bytes: 200\n");
  ASSERT_OK(h.Start());
  h.Feed(Spans(1, 1));
  h.Feed(Spans(1, 20));  // over the limit while undecided
  // Spans that follow the drop are discarded too, and the trace is counted as too large once.
  h.Feed(Spans(1, 1));
  h.Feed(Spans(2, 1));
  h.Tick(3);
  EXPECT_EQ(h.sink_->PerTrace().count(TID(1)), 0u);
  EXPECT_EQ(h.sink_->PerTrace()[TID(2)], 1);
  EXPECT_EQ(h.Metric("kescol_processor_tail_sampling_traces_dropped_too_large"), 1);
  // A trace decided first is not affected by the size afterwards.
  h.Feed(Spans(2, 50));
  EXPECT_EQ(h.sink_->PerTrace()[TID(2)], 51);
}

TEST(Processor, SpanIngest) {
  Harness h("sampling_strategy: span-ingest\ndecision_wait: 1s\n"
            "policies: [{name: errs, type: string_attribute, string_attribute: {key: k, values: [v]}}]\n");
  ASSERT_OK(h.Start());
  h.Feed(Spans(1, 2));
  // No span carries k = v yet, so the trace stays undecided and its spans are stored.
  EXPECT_EQ(h.sink_->Spans(), 0);
  auto hit = Spans(1, 1);
  hit.ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(0).Attributes().PutStr("k", "v");
  h.Feed(hit);
  // No tick has run: the matching span settled the trace on arrival.
  EXPECT_EQ(h.sink_->Spans(), 3);  // the stored spans with the current ones
  h.Feed(Spans(2, 1));
  h.Tick(2);  // undecided at the end of the wait: not sampled
  EXPECT_EQ(h.sink_->PerTrace().count(TID(2)), 0u);

  Harness stateful("sampling_strategy: span-ingest\npolicies: [{name: r, type: rate_limiting, "
                   "rate_limiting: {spans_per_second: 10}}]\n");
  // The policy is refused at Start, not when the processor is created.
  EXPECT_EQ(stateful.Start().Message(),
            "sampling_strategy \"span-ingest\" requires all policies to be stateless, but policy \"r\" is stateful");

  Harness drop("sampling_strategy: span-ingest\ndecision_wait: 1s\npolicies: [{name: all, type: always_sample}, "
               "{name: d, type: drop, drop: {drop_sub_policy: [{name: x, type: string_attribute, "
               "string_attribute: {key: k, values: [v]}}]}}]\n");
  ASSERT_OK(drop.Start());
  EXPECT_EQ(drop.Logged("with drop policies, span-ingest decides only drops on arrival: traces that no drop policy "
                        "drops end not sampled"),
            1u);
  // The span lacks k = v, so the drop policy does not match. The trace still ends not sampled,
  // although always_sample would keep it.
  drop.Feed(Spans(1, 1));
  drop.Tick(2);
  EXPECT_EQ(drop.sink_->Spans(), 0);
}

TEST(Processor, ShutdownDecidesPendingTraces) {
  Harness h(std::string(kAlways) + "decision_wait: 30s\n");
  ASSERT_OK(h.Start());
  h.Feed(Spans(1, 1));
  h.Tick(5);
  // Arrives 5 ticks after trace 1, so the shutdown has to decide traces of different age: 1 + 2 =
  // 3 spans.
  h.Feed(Spans(2, 2));
  ASSERT_OK(h.Shutdown());
  EXPECT_EQ(h.sink_->Spans(), 3);

  Harness d(std::string(kAlways) + "decision_wait: 30s\ndrop_pending_traces_on_shutdown: true\n");
  ASSERT_OK(d.Start());
  d.Feed(Spans(1, 1));
  // With the drop option the undecided trace is given up, and the shutdown still succeeds.
  ASSERT_OK(d.Shutdown());
  EXPECT_EQ(d.sink_->Spans(), 0);
}

TEST(Processor, ShutdownContextEndsTheDrain) {
  Harness h(std::string(kAlways) + "decision_wait: 3s\n");
  // Set before Start, while no other thread uses the sink.
  h.sink_->BlockFirst();
  ASSERT_OK(h.Start());
  h.Feed(Spans(1, 1));
  // One tick between the two traces makes trace 1 due earlier, so the drain reaches it first.
  h.Tick();
  h.Feed(Spans(2, 1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Shutdown blocks the test's own thread, so another one has to cancel and release.
  std::thread releaser([&] {
    h.sink_->WaitEntered();  // the drain forwards trace 1 and waits here
    // Must come before the release: in the other order the drain could go on to trace 2 before it
    // sees the cancelled context.
    cancel();  // ends the drain at once (the decision in flight completes)
    h.sink_->Release();
  });
  // A drain cut short is logged, not returned as an error.
  ASSERT_OK(h.Shutdown(ctx));
  releaser.join();
  EXPECT_EQ(h.sink_->PerTrace().count(TID(1)), 1u);
  EXPECT_EQ(h.sink_->PerTrace().count(TID(2)), 0u);
  EXPECT_EQ(h.Logged("Shutdown ended before every pending trace was decided; dropping the rest"), 1u);
}

TEST(Processor, ReplacePoliciesAndSize) {
  Harness h("decision_wait: 1s\n");
  ASSERT_OK(h.Start());
  PolicyCfg all;
  all.Name = "all";
  all.Type = "always_sample";
  h.proc_->SetSamplingPolicy({all});
  PolicyCfg bad;
  bad.Name = "bad";
  bad.Type = "nope";
  // The set that fails to load leaves the earlier one in force, as trace 2 shows by being sampled.
  h.proc_->SetSamplingPolicy({bad});
  // Checked without waiting, since the policies are built within the call.
  EXPECT_EQ(h.Logged("Failed to load sampling policies"), 1u);
  h.proc_->SetMaximumTraceSizeBytes(1);
  h.Feed(Spans(1, 1));  // the updates are taken before the item
  // Feed has already waited for trace 1, so lifting the limit cannot save it. Zero means no limit,
  // so trace 2 passes.
  h.proc_->SetMaximumTraceSizeBytes(0);
  h.Feed(Spans(2, 1));
  h.Tick(2);
  EXPECT_EQ(h.sink_->PerTrace().count(TID(1)), 0u);
  EXPECT_EQ(h.sink_->PerTrace()[TID(2)], 1);
}

// A processor named edge prefixes the policy label, making edge.all; the other tests run without a
// name.
TEST(Processor, PolicyMetricNameFromIdentifier) {
  Harness h(std::string(kAlways) + "decision_wait: 1s\n", "edge");
  ASSERT_OK(h.Start());
  h.Feed(Spans(1, 1));
  h.Tick(2);
  EXPECT_EQ(h.Metric("kescol_processor_tail_sampling_count_traces_sampled", "decision=sampled,policy=edge.all,sampled=true"),
            1);
}

// A storage extension that passes calls on to an in-memory storage, left public so that the test
// can see how many traces it holds.
class StorageExt final : public component::Component, public tailstorageextension::TailStorage {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  Error Append(const pcommon::TraceID& id, const ptrace::Traces& td) override { return mem.Append(id, td); }
  Error Delete(const pcommon::TraceID& id) override { return mem.Delete(id); }
  Result<ptrace::Traces> Take(const pcommon::TraceID& id) override { return mem.Take(id); }
  tailstorageextension::InMemoryTailStorage mem;
};

// A valid component without the storage interface, for the error about the wrong kind of
// extension.
class PlainExt final : public component::Component {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
};

TEST(Processor, StartErrors) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  // Each configuration can be created, and its error appears at Start. The nested cases mark the
  // limits of nesting: a not refuses a drop, a composite refuses a not, and an and accepts a not,
  // so its error comes from the next sub-policy.
  const std::vector<Case> cases = {
      {"policies: [{type: always_sample}]", "policy name cannot be empty"},
      {"policies: [{name: a, type: always_sample}, {name: a, type: always_sample}]", "duplicate policy name \"a\""},
      {"policies: [{name: a, type: nope}]", "failed to create policy evaluator for \"a\": unknown sampling policy type nope"},
      {"policies: [{name: a, type: status_code, status_code: {status_codes: [Ok]}}]",
       "failed to create policy evaluator for \"a\": unknown status code \"Ok\", supported: OK, ERROR, UNSET"},
      {"policies: [{name: a, type: numeric_attribute, numeric_attribute: {key: k}}]",
       "failed to create policy evaluator for \"a\": At least one of minValue or maxValue must be set"},
      {"policies: [{name: a, type: probabilistic, probabilistic: {sampling_percentage: .nan}}]",
       "failed to create policy evaluator for \"a\": sampling_percentage must be a number"},
      {"policies: [{name: a, type: not, not: {not_sub_policy: {name: b, type: drop}}}]",
       "failed to create policy evaluator for \"a\": unknown sampling policy type drop"},
      {"policies: [{name: a, type: composite, composite: {composite_sub_policy: [{name: b, type: not}]}}]",
       "failed to create policy evaluator for \"a\": unknown sampling policy type not"},
      {"policies: [{name: a, type: and, and: {and_sub_policy: [{name: b, type: not, not: {not_sub_policy: "
       "{name: c, type: always_sample}}}, {name: d, type: ktl_condition, ktl_condition: {}}]}}]",
       "failed to create policy evaluator for \"a\": expected at least one KTL condition to filter on"},
  };
  for (const auto& c : cases) {
    Harness h(c.yaml);
    EXPECT_EQ(h.Start().Message(), c.want) << c.yaml;
  }
  Harness composite("policies: [{name: a, type: composite, composite: {max_total_spans_per_second: 10, "
                    "composite_sub_policy: [{name: b, type: always_sample}]}}]");
  ASSERT_OK(composite.Start());
  // A missing allocation is just warned about, so the processor starts.
  EXPECT_EQ(composite.Logged("composite policy without rate_allocation: its sub-policies never sample"), 1u);
}

TEST(Processor, TailStorageExtension) {
  // The gate is on while the four processors are built and off before they start, so it matters at
  // creation and not at Start.
  ASSERT_OK(featuregate::GlobalRegistry().Set(tailstorageextension::kTailStorageExtensionGateID, true));
  Harness none(std::string(kAlways) + "tail_storage: store\n");
  Harness missing(std::string(kAlways) + "tail_storage: store\n");
  Harness plain(std::string(kAlways) + "tail_storage: store\n");
  Harness good(std::string(kAlways) + "tail_storage: store\ndecision_wait: 1s\n");
  ASSERT_OK(featuregate::GlobalRegistry().Set(tailstorageextension::kTailStorageExtensionGateID, false));
  EXPECT_EQ(none.Start().Message(), "tail storage extension configured but host is nil");
  EXPECT_EQ(missing.Start(std::make_shared<Host>()).Message(), "tail storage extension 'store' not found");
  auto with_plain = std::make_shared<Host>();
  with_plain->exts[component::MustNewID("store")] = std::make_shared<PlainExt>();
  EXPECT_EQ(plain.Start(with_plain).Message(), "non-tail-storage extension 'store' found");
  auto host = std::make_shared<Host>();
  auto ext = std::make_shared<StorageExt>();
  host->exts[component::MustNewID("store")] = ext;
  ASSERT_OK(good.Start(host));
  good.Feed(Spans(1, 2));
  // Feed has returned, so the processor's thread is done with the storage and reading it here is
  // in order.
  EXPECT_EQ(ext->mem.Len(), 1u);
  good.Tick(2);
  EXPECT_EQ(good.sink_->Spans(), 2);
  // The decision took the trace out of the extension's storage.
  EXPECT_EQ(ext->mem.Len(), 0u);
}

// Records the arguments it is given and then fails, so one Start shows both what an extension
// receives and how its error is wrapped.
class ExtensionPolicy final : public component::Component, public samplingpolicy::Extension {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  Result<samplingpolicy::EvaluatorPtr> NewEvaluator(std::string_view name, const confmap::Value& cfg) override {
    seen_name = std::string(name);
    seen_map = cfg.IsMap();
    return NewError("no evaluators here");
  }
  std::string seen_name;
  bool seen_map = false;
};

TEST(Processor, PolicyFromExtension) {
  // The type text names both the extension's identifier and the key of its own section.
  Harness h("policies: [{name: a, type: custom/x, custom/x: {k: v}}]");
  auto host = std::make_shared<Host>();
  auto ext = std::make_shared<ExtensionPolicy>();
  host->exts[component::MustNewIDWithName("custom", "x")] = ext;
  EXPECT_EQ(h.Start(host).Message(),
            "failed to create policy evaluator for \"a\": unable to load extension custom/x: no evaluators here");
  EXPECT_EQ(ext->seen_name, "a");
  EXPECT_TRUE(ext->seen_map);
}

// 8 producers feed the spans of every trace in parts while the clock ticks: each trace is decided
// once, so it reaches the next consumer whole or not at all.
TEST(Processor, ConcurrentProducersOneDecisionPerTrace) {
  // The caches hold far more than the 800 traces used, so parts that come after a decision follow
  // it.
  Harness h("decision_wait: 2s\ndecision_cache: {sampled_cache_size: 100000, non_sampled_cache_size: 100000}\n"
            "policies: [{name: half, type: probabilistic, probabilistic: {sampling_percentage: 50}}]\n");
  ASSERT_OK(h.Start());
  constexpr int kProducers = 8;
  constexpr int kTraces = 400;
  constexpr int kParts = 4;  // per trace, 2 spans each
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      // A fake second passes about every real millisecond, so decisions fall between the parts of
      // a trace.
      h.clock_->Advance(1s);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Steps of 8 give each trace to one producer: producer 0 sends traces 0, 8, 16 and so on.
      for (int t = p; t < kTraces; t += kProducers) {
        for (int part = 0; part < kParts; ++part) {
          auto td = Spans(static_cast<uint32_t>(t), 2);
          // Adds one span of a second trace, numbered from 400 up, so each request holds two
          // traces. A whole trace then has 8 spans, or 4 in the second range.
          Spans(static_cast<uint32_t>(t + kTraces), 1).ResourceSpans().MoveAndAppendTo(td.ResourceSpans());
          EXPECT_OK(h.proc_->ConsumeTraces(Context::Background(), td));
        }
      }
    });
  }
  // Producers end before the ticker, and the ticker before the shutdown, which decides what is
  // still pending.
  for (auto& t : producers) t.join();
  stop = true;
  ticker.join();
  ASSERT_OK(h.Shutdown());
  int sampled = 0;
  for (const auto& [id, n] : h.sink_->PerTrace()) {
    // Rebuilds n from the last two bytes: 0x01 and 0x90 give 400, the first of the 4-span traces.
    // Two bytes are enough because n stays below 800.
    const bool small = (id.bytes[14] << 8 | id.bytes[15]) >= kTraces;
    // Any other count would mean that parts of one trace met different decisions.
    EXPECT_EQ(n, small ? kParts : 2 * kParts);
    ++sampled;
  }
  // At 50 percent about 400 of the 800 traces are expected; the bounds of 200 and 600 leave wide
  // room.
  EXPECT_GT(sampled, kTraces / 2);
  EXPECT_LT(sampled, 3 * kTraces / 2);
}

}  // namespace
}  // namespace kes::tailsamplingprocessor
