/*
 * Runs the tracer provider with exporters and processors that only record what they get. The first
 * group starts and ends spans and compares the exported data, covering sampling, limits, shutdown
 * and batching. The second group changes the processors while the provider runs and counts how
 * often each is reached, flushed and shut down, at the end with several threads at once.
 */
#include "core/internal/telemetrysdk/sdktrace/sdktrace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <mutex>
#include <thread>
#include "tools/testmain/status_matchers.h"

namespace kes::sdktrace {
namespace {

namespace attribute = telemetry::attribute;

// Export gets only a view of the spans, so they are copied. The lock lets a test read the list
// while a processor may be exporting from another thread.
class RecordingExporter final : public SpanExporter {
 public:
  Error Export(const Context&, std::span<const SpanData> spans) override {
    std::lock_guard lock(mu);
    got.insert(got.end(), spans.begin(), spans.end());
    return Error();
  }
  Error Shutdown(const Context&) override {
    ++shutdowns;
    return Error();
  }
  std::vector<SpanData> Got() {
    std::lock_guard lock(mu);
    return got;
  }
  std::mutex mu;
  std::vector<SpanData> got;
  int shutdowns = 0;
};

// A provider with a simple processor, which hands over spans one by one, so the tests can look at
// the exporter straight after End. A null sampler selects the provider's default,
// ParentBased(AlwaysSample()).
struct Fixture {
  std::shared_ptr<RecordingExporter> exp = std::make_shared<RecordingExporter>();
  std::shared_ptr<TracerProvider> tp;
  explicit Fixture(std::shared_ptr<const Sampler> sampler = nullptr, SpanLimits limits = {}) {
    tp = std::make_shared<TracerProvider>(TracerProviderOptions{
        sdkresource::New({attribute::String("service.name", "kescol")}), {NewSimpleSpanProcessor(exp)}, sampler, limits});
  }
};

// The random ids make the context valid; without them ParentBased would treat the span as a root.
trace::SpanContext Parent(bool sampled, bool remote) {
  trace::SpanContext sc;
  sc.trace_id = NewTraceID();
  sc.span_id = NewSpanID();
  sc.trace_flags = sampled ? 1 : 0;
  sc.remote = remote;
  return sc;
}

TEST(TracerProviderTest, RecordsSpansWithTheirParentsAndContent) {
  Fixture f;
  auto tracer = f.tp->Tracer("kescol/exporter/exporterhelper", {telemetry::WithInstrumentationVersion("1.0")});
  auto [ctx, root] = tracer->Start(Context(), "root", {telemetry::SpanKind::kServer, {attribute::String("a", "1")}, false});
  EXPECT_TRUE(root->IsRecording());
  EXPECT_TRUE(root->SpanContext().IsSampled());
  // The context returned for root makes this span its child; starting from an empty Context would
  // begin a new trace.
  auto [child_ctx, child] = tracer->Start(ctx, "child");
  EXPECT_EQ(child->SpanContext().trace_id, root->SpanContext().trace_id);
  EXPECT_EQ(trace::SpanContextFromContext(child_ctx), child->SpanContext());
  child->SetAttributes({attribute::Int64("n", 3)});
  child->AddEvent("retry", {attribute::Bool("last", true)});
  child->RecordError(NewError("boom"));
  child->SetStatus(telemetry::StatusCode::kError, "failed");
  child->End();
  child->End();  // once only
  EXPECT_FALSE(child->IsRecording());
  // The description is given on purpose: only errors keep one, so the exported span must have an
  // empty description.
  root->SetStatus(telemetry::StatusCode::kOk, "ignored");
  root->SetStatus(telemetry::StatusCode::kError, "too late");
  root->End();

  auto got = f.exp->Got();
  ASSERT_EQ(got.size(), 2u);
  // Spans arrive in the order they end, so the child comes before the root that was started first.
  const SpanData& c = got[0];
  EXPECT_EQ(c.name, "child");
  EXPECT_EQ(c.parent, root->SpanContext());
  EXPECT_EQ(c.attributes, (std::vector<attribute::KeyValue>{attribute::Int64("n", 3)}));
  ASSERT_EQ(c.events.size(), 2u);
  EXPECT_EQ(c.events[0].name, "retry");
  EXPECT_EQ(c.events[1].name, "exception");
  // Index 1 is the message because RecordError puts the type first.
  EXPECT_EQ(c.events[1].attributes[1], attribute::String("exception.message", "boom"));
  EXPECT_EQ(c.status, telemetry::StatusCode::kError);
  EXPECT_EQ(c.status_description, "failed");
  EXPECT_GE(c.end_time, c.start_time);
  EXPECT_EQ(c.scope->name, "kescol/exporter/exporterhelper");
  EXPECT_EQ(c.scope->version, "1.0");
  EXPECT_EQ(c.resource->Attributes().Value("service.name")->AsString(), "kescol");
  const SpanData& r = got[1];
  EXPECT_FALSE(r.parent.IsValid());
  EXPECT_EQ(r.kind, telemetry::SpanKind::kServer);
  EXPECT_EQ(r.status, telemetry::StatusCode::kOk) << "Ok is final";
  EXPECT_EQ(r.status_description, "");
}

TEST(TracerProviderTest, Samplers) {
  struct Case {
    std::string name;
    std::shared_ptr<const Sampler> sampler;
    std::optional<trace::SpanContext> parent;
    bool want_recording;
  };
  // In the cases with a parent, the root sampler is the opposite of the expected result, so a pass
  // shows that the parent and not the root sampler decided. The last case replaces the sampler for
  // local unsampled parents, the fourth member of the options.
  const Case cases[] = {
      {"always on", AlwaysSample(), std::nullopt, true},
      {"always off", NeverSample(), std::nullopt, false},
      {"parent based root", ParentBased(NeverSample()), std::nullopt, false},
      {"remote sampled", ParentBased(NeverSample()), Parent(true, true), true},
      {"remote not sampled", ParentBased(AlwaysSample()), Parent(false, true), false},
      {"local sampled", ParentBased(NeverSample()), Parent(true, false), true},
      {"local not sampled", ParentBased(AlwaysSample()), Parent(false, false), false},
      {"local not sampled overridden", ParentBased(NeverSample(), {nullptr, nullptr, nullptr, AlwaysSample()}),
       Parent(false, false), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.sampler);
    Context parent = c.parent ? trace::ContextWithSpanContext(Context(), *c.parent) : Context();
    auto [ctx, span] = f.tp->Tracer("t")->Start(parent, "s");
    EXPECT_EQ(span->IsRecording(), c.want_recording);
    // Recording and sampled agree here only because no case uses kRecordOnly, which records
    // without the sampled flag.
    EXPECT_EQ(span->SpanContext().IsSampled(), c.want_recording);
    // A dropped span still has a valid context, so the trace can go on through it.
    EXPECT_TRUE(span->SpanContext().IsValid());
    if (c.parent) {
      EXPECT_EQ(span->SpanContext().trace_id, c.parent->trace_id);
    }
    span->End();
    EXPECT_EQ(f.exp->Got().size(), c.want_recording ? 1u : 0u);
  }
}

TEST(TracerProviderTest, TraceIDRatio) {
  auto s = TraceIDRatioBased(0.5);
  EXPECT_EQ(s->Description(), "TraceIDRatioBased{0.5}");
  EXPECT_EQ(TraceIDRatioBased(1)->Description(), "AlwaysOnSampler");
  trace::SpanContext none;
  std::vector<attribute::KeyValue> attrs;
  // With ratio 0.5 the bound is 2^62. The last eight bytes of low give 1, shifted to 0, which is
  // below it; those of high give 2^63 - 1, which is not.
  TraceID low{}, high{};
  low[15] = 1;
  for (size_t i = 8; i < 16; ++i) high[i] = 0xff;
  EXPECT_EQ(s->ShouldSample({none, low, "x", telemetry::SpanKind::kInternal, attrs}).decision, Decision::kRecordAndSample);
  EXPECT_EQ(s->ShouldSample({none, high, "x", telemetry::SpanKind::kInternal, attrs}).decision, Decision::kDrop);
  // The bound is 0 here, so even a shifted value of 0 is not below it.
  EXPECT_EQ(TraceIDRatioBased(0)->ShouldSample({none, low, "x", telemetry::SpanKind::kInternal, attrs}).decision,
            Decision::kDrop);
}

TEST(TracerProviderTest, Limits) {
  SpanLimits l;
  l.attribute_count = 2;
  l.attribute_value_length = 3;
  l.event_count = 2;
  l.event_attribute_count = 1;
  Fixture f(nullptr, l);
  auto [ctx, span] = f.tp->Tracer("t")->Start(Context(), "s");
  // The value of "a" is cut to "abc", "b" takes the second place and "c" is the first attribute
  // dropped.
  span->SetAttributes({attribute::String("a", "abcdef"), attribute::Int64("b", 1), attribute::Int64("c", 2)});
  // The list is full, but "b" is already in it and so is updated without a drop.
  span->SetAttributes({attribute::Int64("b", 5)});
  // A new key in a full list, hence the second drop.
  span->SetAttributes({attribute::StringSlice("d", {"xyzw"})});
  span->AddEvent("e1");
  span->AddEvent("e2", {attribute::Int64("x", 1), attribute::Int64("y", 2)});
  // The third event pushes out "e1". The attribute "y" of "e2" is counted on that event and not on
  // the span.
  span->AddEvent("e3");
  span->End();
  auto got = f.exp->Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].attributes, (std::vector<attribute::KeyValue>{attribute::String("a", "abc"), attribute::Int64("b", 5)}));
  EXPECT_EQ(got[0].dropped_attributes, 2u);
  ASSERT_EQ(got[0].events.size(), 2u);
  EXPECT_EQ(got[0].events[0].name, "e2");
  EXPECT_EQ(got[0].events[0].attributes.size(), 1u);
  EXPECT_EQ(got[0].events[0].dropped_attributes, 1u);
  EXPECT_EQ(got[0].dropped_events, 1u);
}

TEST(TracerProviderTest, ShutdownEndsRecording) {
  Fixture f;
  auto tracer = f.tp->Tracer("t");
  auto [c1, before] = tracer->Start(Context(), "before");
  EXPECT_OK(f.tp->Shutdown(Context()));
  EXPECT_EQ(f.exp->shutdowns, 1);
  // Started while the provider ran but ended after its shutdown, so it reaches no processor.
  before->End();
  // Does not record, yet takes the trace id of its parent from c1, so the trace is not broken by
  // the shutdown.
  auto [c2, after] = tracer->Start(c1, "after");
  EXPECT_FALSE(after->IsRecording());
  EXPECT_EQ(after->SpanContext().trace_id, before->SpanContext().trace_id);
  after->End();
  EXPECT_TRUE(f.exp->Got().empty());
  EXPECT_OK(f.tp->Shutdown(Context()));
  EXPECT_EQ(f.exp->shutdowns, 1);
}

TEST(TracerProviderTest, BatchProcessor) {
  auto exp = std::make_shared<RecordingExporter>();
  sdkbatch::Options o;
  // An hour keeps the timer from exporting during the test, so the counts below come from
  // ForceFlush and Shutdown.
  o.schedule_delay = std::chrono::hours(1);
  auto tp = std::make_shared<TracerProvider>(TracerProviderOptions{{}, {NewBatchSpanProcessor(exp, o)}, nullptr, {}});
  for (int i = 0; i < 3; ++i) tp->Tracer("t")->Start(Context(), "s").second->End();
  // The remote parent is not sampled, so the default sampler drops this span and the flush finds
  // three, not four.
  auto [ctx, unsampled] = tp->Tracer("t")->Start(trace::ContextWithSpanContext(Context(), Parent(false, true)), "u");
  unsampled->End();
  EXPECT_OK(tp->ForceFlush(Context()));
  EXPECT_EQ(exp->Got().size(), 3u);
  tp->Tracer("t")->Start(Context(), "s").second->End();
  // Shutdown must export the span still waiting in the batch, which makes four.
  EXPECT_OK(tp->Shutdown(Context()));
  EXPECT_EQ(exp->Got().size(), 4u);
  EXPECT_EQ(exp->shutdowns, 1);
}


// Keeps the span ids it is handed and counts the calls it gets.
class CountingProcessor final : public SpanProcessor {
 public:
  explicit CountingProcessor(Error shutdown_err = Error()) : shutdown_err_(std::move(shutdown_err)) {}
  void OnEnd(const SpanData& span) override {
    std::lock_guard lock(mu_);
    ids_.push_back(span.span_context.span_id);
  }
  Error ForceFlush(const Context&) override {
    ++flushes;
    return Error();
  }
  Error Shutdown(const Context&) override {
    ++shutdowns;
    // Runs after the call is counted and with mu_ free, so the hook may call back into the
    // provider.
    if (on_shutdown) on_shutdown();
    return shutdown_err_;
  }
  std::vector<SpanID> Ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }
  size_t Ended() { return Ids().size(); }

  // Atomic because one thread may flush or shut down a processor while another reads the counts.
  std::atomic<int> flushes{0};
  std::atomic<int> shutdowns{0};
  std::function<void()> on_shutdown;

 private:
  Error shutdown_err_;
  std::mutex mu_;
  std::vector<SpanID> ids_;
};

// Each call makes a root span, as Start gets an empty Context, and ends it at once.
void EndSpan(TracerProvider& tp, std::string_view name = "s") { tp.Tracer("t")->Start(Context(), name).second->End(); }

TEST(RegistrationTest, RegisteredProcessorsSeeSpansEndingWhileTheyAreRegistered) {
  auto fixed = std::make_shared<CountingProcessor>();
  TracerProvider tp(TracerProviderOptions{{}, {fixed}, nullptr, {}});
  auto added = std::make_shared<CountingProcessor>();

  EndSpan(tp);
  // Left open across the registration: what counts is the list at the time a span ends, not at its
  // start.
  auto [ctx, open] = tp.Tracer("t")->Start(Context(), "started before registration");
  tp.RegisterSpanProcessor(added);
  tp.RegisterSpanProcessor(added);    // already registered: once only
  tp.RegisterSpanProcessor(nullptr);  // ignored
  open->End();
  EndSpan(tp);
  // The span left open and the one after it; the double registration has not doubled them.
  EXPECT_EQ(added->Ended(), 2u);
  EXPECT_OK(tp.ForceFlush(Context()));
  EXPECT_EQ(added->flushes, 1);

  EXPECT_OK(tp.UnregisterSpanProcessor(added));
  EXPECT_EQ(added->shutdowns, 1) << "an unregistered processor is shut down";
  EndSpan(tp);
  EXPECT_OK(tp.ForceFlush(Context()));
  EXPECT_EQ(added->Ended(), 2u);
  EXPECT_EQ(added->flushes, 1) << "ForceFlush reaches only registered processors";

  // Unknown or already unregistered processors are left alone.
  EXPECT_OK(tp.UnregisterSpanProcessor(added));
  EXPECT_OK(tp.UnregisterSpanProcessor(std::make_shared<CountingProcessor>()));
  EXPECT_OK(tp.UnregisterSpanProcessor(nullptr));
  EXPECT_EQ(added->shutdowns, 1);

  // Registered again, it is shut down with the provider.
  tp.RegisterSpanProcessor(added);
  EndSpan(tp);
  EXPECT_OK(tp.Shutdown(Context()));
  // Once for the unregistration above and once with the provider: registering again starts a new
  // term.
  EXPECT_EQ(added->shutdowns, 2);
  EXPECT_EQ(fixed->shutdowns, 1);
  // One span before the registration, the open one, one while both were registered, one after the
  // unregistration and one before Shutdown. The added processor missed the first and the fourth.
  EXPECT_EQ(fixed->Ended(), 5u);
  EXPECT_EQ(added->Ended(), 3u);

  // After Shutdown registration does nothing and no processor is shut down again.
  auto late = std::make_shared<CountingProcessor>();
  tp.RegisterSpanProcessor(late);
  EndSpan(tp);
  // After Shutdown this returns without touching the processor, so late, which was never taken in,
  // is not shut down either.
  EXPECT_OK(tp.UnregisterSpanProcessor(late));
  EXPECT_OK(tp.UnregisterSpanProcessor(fixed));
  EXPECT_EQ(late->shutdowns, 0);
  EXPECT_EQ(late->Ended(), 0u);
  EXPECT_EQ(fixed->shutdowns, 1);
}

// The error from the processor's own Shutdown must come back to whoever unregisters it.
TEST(RegistrationTest, UnregisterReturnsTheProcessorsShutdownError) {
  TracerProvider tp(TracerProviderOptions{});
  auto p = std::make_shared<CountingProcessor>(NewError("exporter stuck"));
  tp.RegisterSpanProcessor(p);
  Error err = tp.UnregisterSpanProcessor(p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "exporter stuck");
}

TEST(RegistrationTest, ProcessorMayCallItsProviderBackWhileTheProviderShutsDown) {
  auto tp = std::make_shared<TracerProvider>(TracerProviderOptions{});
  auto p = std::make_shared<CountingProcessor>();
  // Captures the processor weakly, since a strong pointer would make it own itself through its own
  // hook. The provider is captured strongly, which the last line of the test undoes.
  p->on_shutdown = [tp, weak = std::weak_ptr<CountingProcessor>(p)] {
    // Neither call may wait for the Shutdown in progress.
    if (auto self = weak.lock()) tp->UnregisterSpanProcessor(self).IgnoreError();
    tp->RegisterSpanProcessor(std::make_shared<CountingProcessor>());
    tp->ForceFlush(Context()).IgnoreError();
    tp->Shutdown(Context()).IgnoreError();
  };
  tp->RegisterSpanProcessor(p);
  // If one of the calls in the hook waited for the provider's mutex, this would hang, as the same
  // thread holds it.
  EXPECT_OK(tp->Shutdown(Context()));
  EXPECT_EQ(p->shutdowns, 1);
  p->on_shutdown = nullptr;  // breaks the cycle through the captured provider
}

// Spans end on several threads while another thread keeps registering and unregistering
// processors: processors registered the whole time get every span exactly once, and every
// processor is shut down exactly once, by its unregistration or by the provider's Shutdown.
TEST(RegistrationTest, RegisterAndUnregisterWhileSpansEnd) {
  constexpr int kThreads = 4;
  constexpr int kSpansPerThread = 2000;
  constexpr int kMaxChurn = 3000;
  auto from_options = std::make_shared<CountingProcessor>();
  TracerProvider tp(TracerProviderOptions{{}, {from_options}, nullptr, {}});
  auto registered = std::make_shared<CountingProcessor>();
  tp.RegisterSpanProcessor(registered);

  // Holds the span threads back until the first round has registered its processors, so that spans
  // end while the list is changing.
  std::atomic<bool> churning{false};
  // Lets the churn stop early once all span threads are done; kMaxChurn bounds it otherwise.
  std::atomic<int> enders_left{kThreads};
  std::vector<std::shared_ptr<CountingProcessor>> churned;
  std::thread churn([&] {
    // Registered and unregistered in every round, so it is shut down once per round. As each round
    // also adds one entry to churned, the two numbers must match at the end.
    auto reused = std::make_shared<CountingProcessor>();
    for (int i = 0; i < kMaxChurn && enders_left.load() > 0; ++i) {
      auto p = std::make_shared<CountingProcessor>();
      tp.RegisterSpanProcessor(p);
      tp.RegisterSpanProcessor(reused);
      churning.store(true);
      tp.UnregisterSpanProcessor(reused).IgnoreError();
      // Each one stays registered for one round; the last one until Shutdown.
      if (!churned.empty()) tp.UnregisterSpanProcessor(churned.back()).IgnoreError();
      churned.push_back(p);
      if (i % 64 == 0) tp.ForceFlush(Context()).IgnoreError();
    }
    // Set after the loop as well, so the span threads could not spin forever even if no round had
    // run.
    churning.store(true);
    EXPECT_EQ(reused->shutdowns, static_cast<int>(churned.size()));
  });
  std::vector<std::thread> enders;
  std::vector<SpanID> ended;
  std::mutex ended_mu;
  for (int t = 0; t < kThreads; ++t) {
    enders.emplace_back([&] {
      while (!churning.load()) std::this_thread::yield();
      auto tracer = tp.Tracer("t");
      // Ids are gathered per thread and merged once at the end, so the test's own lock does not
      // slow or order the spans being ended.
      std::vector<SpanID> mine;
      for (int i = 0; i < kSpansPerThread; ++i) {
        auto [ctx, span] = tracer->Start(Context(), "s");
        span->End();
        mine.push_back(span->SpanContext().span_id);
      }
      enders_left.fetch_sub(1);
      std::lock_guard lock(ended_mu);
      ended.insert(ended.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : enders) t.join();
  // Must finish before churned is read below, because that vector has no lock.
  churn.join();

  // The threads interleave differently in each run, so both sides are sorted. Comparing whole
  // lists finds a missing id as well as a repeated one.
  std::sort(ended.begin(), ended.end());
  ASSERT_EQ(ended.size(), static_cast<size_t>(kThreads * kSpansPerThread));
  for (const auto& p : {from_options, registered}) {
    auto ids = p->Ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, ended) << "no span lost or repeated";
  }

  // Also stops the processor added in the last churn round, the only churned one still registered.
  EXPECT_OK(tp.Shutdown(Context()));
  EXPECT_EQ(from_options->shutdowns, 1);
  EXPECT_EQ(registered->shutdowns, 1);
  ASSERT_FALSE(churned.empty());
  for (const auto& p : churned) {
    EXPECT_EQ(p->shutdowns, 1);
    // Only an upper bound can be checked: how many spans end while a churned processor is
    // registered depends on timing.
    EXPECT_LE(p->Ended(), ended.size());
  }
}

}  // namespace
}  // namespace kes::sdktrace
