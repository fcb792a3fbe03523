/*
 * Runs one set of typed tests over traces, metrics and logs, then checks the helper's instruments
 * and the skip sentinel on their own. A small adapter per signal builds data with a given item
 * count, creates the processor and calls the matching consume method, so the test bodies name no
 * signal. The fixture points the settings at in-memory meter and tracer providers and uses a
 * recording sink as the next consumer; the tests read their results back from these. Counts add up
 * for as long as a provider lives, so the table test installs new providers and a new sink for
 * each case.
 */
#include "core/processor/processorhelper/processorhelper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/internal/componenttelemetry/refusing_meter.h"
#include "core/telemetryapi/inmemory.h"
#include "core/processor/processorhelper/internal/metadata/telemetry.h"
#include "tools/testmain/status_matchers.h"

namespace kes::processorhelper {
namespace {

namespace attr = telemetry::attribute;

using componenttelemetry::RefusingMeterProvider;

// A consumer of every signal that records the item count of each call and returns err.
class Sink final : public consumer::Traces, public consumer::Metrics, public consumer::Logs {
 public:
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeTraces(const Context&, const ptrace::Traces& td) override { return Took(td.SpanCount()); }
  Error ConsumeMetrics(const Context&, const pmetric::Metrics& md) override { return Took(md.DataPointCount()); }
  Error ConsumeLogs(const Context&, const plog::Logs& ld) override { return Took(ld.LogRecordCount()); }

  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<int64_t> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Written without the lock, so it has to be set before the first consume call.
  Error err;

 private:
  // The call is recorded even when err is set, which lets a test tell a next consumer that failed
  // from one that was not reached.
  Error Took(int64_t n) {
    std::lock_guard lock(mu_);
    calls_.push_back(n);
    return err;
  }
  mutable std::mutex mu_;
  std::vector<int64_t> calls_;
};

// Adapter that gives the typed tests one set of names for the signal. kName has to match the
// helper's own signal name, since the tests build both the kes.signal attribute and the "nil
// tracesFunc" message from it.
struct TracesSignal {
  using Data = ptrace::Traces;
  static constexpr const char* kName = "traces";
  // All n spans go into one scope of one resource. Make(0) still has that resource and scope but
  // no spans, so it counts as 0 items.
  static Data Make(int n) {
    Data td = ptrace::NewTraces();
    // spans is a handle into td, so appending through it fills the container that is returned.
    auto spans = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans();
    for (int i = 0; i < n; ++i) spans.AppendEmpty().SetName("s" + std::to_string(i));
    return td;
  }
  static int64_t Count(const Data& d) { return d.SpanCount(); }
  static auto New(const processor::Settings& set, std::shared_ptr<Sink> next,
                  std::function<Result<Data>(const Context&, const Data&)> fn, const std::vector<Option>& opts = {}) {
    // The configuration is null because the helper does not use it.
    return NewTraces(Context(), set, nullptr, std::move(next), std::move(fn), opts);
  }
  template <class P>
  static Error Consume(P& p, const Context& ctx, const Data& d) {
    return p.ConsumeTraces(ctx, d);
  }
};

struct MetricsSignal {
  using Data = pmetric::Metrics;
  static constexpr const char* kName = "metrics";
  static Data Make(int n) {
    Data md = pmetric::NewMetrics();
    auto metrics = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();
    // Two metrics, so that data points and not metrics are counted.
    auto g = metrics.AppendEmpty().SetEmptyGauge();
    auto s = metrics.AppendEmpty().SetEmptySum();
    // Even values go to the gauge and odd ones to the sum: Make(10) puts five points in each and
    // must count as 10, where counting metrics would give 2.
    for (int i = 0; i < n; ++i) (i % 2 == 0 ? g.DataPoints() : s.DataPoints()).AppendEmpty().SetIntValue(i);
    return md;
  }
  static int64_t Count(const Data& d) { return d.DataPointCount(); }
  static auto New(const processor::Settings& set, std::shared_ptr<Sink> next,
                  std::function<Result<Data>(const Context&, const Data&)> fn, const std::vector<Option>& opts = {}) {
    return NewMetrics(Context(), set, nullptr, std::move(next), std::move(fn), opts);
  }
  template <class P>
  static Error Consume(P& p, const Context& ctx, const Data& d) {
    return p.ConsumeMetrics(ctx, d);
  }
};

struct LogsSignal {
  using Data = plog::Logs;
  static constexpr const char* kName = "logs";
  // As for spans, the n records share one scope of one resource, so the record count is exactly n.
  static Data Make(int n) {
    Data ld = plog::NewLogs();
    auto records = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
    for (int i = 0; i < n; ++i) records.AppendEmpty().Body().SetStr("r" + std::to_string(i));
    return ld;
  }
  static int64_t Count(const Data& d) { return d.LogRecordCount(); }
  static auto New(const processor::Settings& set, std::shared_ptr<Sink> next,
                  std::function<Result<Data>(const Context&, const Data&)> fn, const std::vector<Option>& opts = {}) {
    return NewLogs(Context(), set, nullptr, std::move(next), std::move(fn), opts);
  }
  template <class P>
  static Error Consume(P& p, const Context& ctx, const Data& d) {
    return p.ConsumeLogs(ctx, d);
  }
};

template <class S>
class ProcessorHelperTest : public ::testing::Test {
 protected:
  using Data = typename S::Data;
  using Fn = std::function<Result<Data>(const Context&, const Data&)>;

  // The member initialisers have already created both providers when this body runs. The ID is
  // written out as "filter/a", the text that Attrs expects.
  ProcessorHelperTest() {
    set_.ID = component::MustNewIDWithName("filter", "a");
    set_.MeterProvider = meters_;
    set_.TracerProvider = tracers_;
  }

  // Looks for the point whose attribute set equals Attrs exactly, so a missing or additional
  // attribute means no match. The empty optional keeps "never recorded" apart from a recorded 0,
  // which matters for the cases that expect 0 outgoing items.
  std::optional<int64_t> Counter(std::string_view name) {
    auto got = meters_->Collect();
    const auto* m = got.Find(metadata::kScopeName, name);
    if (m == nullptr) return std::nullopt;
    for (const auto& p : m->int_points) {
      if (p.attributes == Attrs()) return p.value;
    }
    return std::nullopt;
  }
  // Returns the number of recorded durations, not their length, which varies from run to run. A
  // missing histogram also gives 0, so the tests compare with positive numbers.
  uint64_t DurationCount() {
    auto got = meters_->Collect();
    const auto* m = got.Find(metadata::kScopeName, "kescol_processor_internal_duration");
    if (m == nullptr) return 0;
    for (const auto& p : m->histogram_points) {
      if (p.attributes == Attrs()) return p.count;
    }
    return 0;
  }
  attr::Set Attrs() const {
    return attr::NewSet({attr::String("processor", "filter/a"), attr::String("kes.signal", S::kName)});
  }

  processor::Settings set_;
  std::shared_ptr<telemetry::InMemoryMeterProvider> meters_ = std::make_shared<telemetry::InMemoryMeterProvider>();
  std::shared_ptr<telemetry::InMemoryTracerProvider> tracers_ = std::make_shared<telemetry::InMemoryTracerProvider>();
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

using Signals = ::testing::Types<TracesSignal, MetricsSignal, LogsSignal>;
// Each TYPED_TEST below is instantiated once per signal. Fixture members need this-> there,
// because the base class depends on the type parameter.
TYPED_TEST_SUITE(ProcessorHelperTest, Signals);

// Covers each way a consume call can end and checks the returned error, the calls of the sink, the
// counters, the duration and the span events for it.
TYPED_TEST(ProcessorHelperTest, ConsumeRunsTheFunctionAndObservesIt) {
  using S = TypeParam;
  using Data = typename S::Data;
  const Error other = NewError("function failed");
  struct Case {
    const char* name;
    std::function<Result<Data>(const Context&, const Data&)> fn;
    Error next_err;
    Error want_err;       // empty: success
    bool next_called;
    int64_t want_out;     // items handed on and counted as outgoing
  };
  // Every case is fed ten items, so the incoming count is 10 throughout, also where the function
  // fails. In the last case the outgoing count is 10 despite the error, because the items are
  // counted before the next consumer is called.
  const std::vector<Case> cases = {
      {"unchanged", [](const Context&, const Data& d) -> Result<Data> { return d; }, Error(), Error(), true, 10},
      {"ten become four", [](const Context&, const Data&) -> Result<Data> { return S::Make(4); }, Error(), Error(),
       true, 4},
      {"empty result is handed on", [](const Context&, const Data&) -> Result<Data> { return S::Make(0); }, Error(),
       Error(), true, 0},
      {"skip sentinel", [](const Context&, const Data&) -> Result<Data> { return ErrSkipRestOfPipeline(); }, Error(),
       Error(), false, 0},
      {"wrapped skip sentinel",
       [](const Context&, const Data&) -> Result<Data> { return Wrap(ErrSkipRestOfPipeline(), "dropped"); }, Error(),
       Error(), false, 0},
      {"other error", [&](const Context&, const Data&) -> Result<Data> { return other; }, Error(), other, false, 0},
      {"next consumer's error", [](const Context&, const Data& d) -> Result<Data> { return d; }, other, other, true,
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    this->meters_ = std::make_shared<telemetry::InMemoryMeterProvider>();
    // The settings keep the earlier tracer provider. That does not matter here, since the
    // processor adds its events to the span it finds in the context.
    this->tracers_ = std::make_shared<telemetry::InMemoryTracerProvider>();
    // set_ holds its own pointer, so replacing meters_ alone would leave the processor recording
    // to the old provider.
    this->set_.MeterProvider = this->meters_;
    this->sink_ = std::make_shared<Sink>();
    this->sink_->err = c.next_err;
    auto p = S::New(this->set_, this->sink_, c.fn);
    ASSERT_OK(p) << p.error().Message();

    // The returned context carries the new span, and passing it to Consume is what lets the
    // processor find that span.
    auto [ctx, span] = this->tracers_->Tracer("test")->Start(Context(), "request");
    Error err = S::Consume(**p, ctx, S::Make(10));
    // The span has to end before the check below, which reads only ended spans.
    span->End();

    if (c.want_err) {
      EXPECT_EQ(err, c.want_err);  // the very error, never wrapped
    } else {
      EXPECT_OK(err) << err.Message();
    }
    // Tells an empty container that was handed on, one call with 0, from no call at all. The
    // outgoing counter is 0 in both cases and cannot show the difference.
    EXPECT_EQ(this->sink_->Calls(), c.next_called ? std::vector<int64_t>{c.want_out} : std::vector<int64_t>{});
    EXPECT_EQ(this->Counter("kescol_processor_incoming_items"), 10);
    EXPECT_EQ(this->Counter("kescol_processor_outgoing_items"), c.want_out);
    EXPECT_EQ(this->DurationCount(), 1u);

    auto spans = this->tracers_->Ended();
    ASSERT_EQ(spans.size(), 1u);
    // Both events are expected in the error cases too, so a failing function must not cut the pair
    // short.
    ASSERT_EQ(spans[0].events.size(), 2u);
    EXPECT_EQ(spans[0].events[0].name, "Start processing.");
    EXPECT_EQ(spans[0].events[1].name, "End processing.");
    for (const auto& ev : spans[0].events) {
      EXPECT_EQ(ev.attributes, (std::vector<attr::KeyValue>{attr::String("processor", "filter/a")}));
    }
  }
}

// Guards the order of steps in the consume call: if the input were counted after the function ran,
// the incoming counter would read 0 here instead of 6.
TYPED_TEST(ProcessorHelperTest, IncomingItemsAreCountedBeforeTheFunctionChangesThem) {
  using S = TypeParam;
  using Data = typename S::Data;
  auto p = S::New(this->set_, this->sink_, [](const Context&, const Data& d) -> Result<Data> {
    Data fresh = S::Make(0);
    // d is a const reference, yet its contents can be moved out: const covers the handle and not
    // the data behind it.
    d.MoveTo(fresh);  // empties the incoming container in place
    return fresh;
  });
  ASSERT_OK(p) << p.error().Message();
  EXPECT_FALSE(S::Consume(**p, Context(), S::Make(6)));
  EXPECT_EQ(this->Counter("kescol_processor_incoming_items"), 6);
  EXPECT_EQ(this->Counter("kescol_processor_outgoing_items"), 6);
  EXPECT_EQ(this->sink_->Calls(), std::vector<int64_t>{6});
}

// Checks the defaults first, then that each option takes effect, then the order in which options
// apply.
TYPED_TEST(ProcessorHelperTest, LifecycleAndCapabilities) {
  using S = TypeParam;
  using Data = typename S::Data;
  auto pass = [](const Context&, const Data& d) -> Result<Data> { return d; };

  auto plain = S::New(this->set_, this->sink_, pass);
  ASSERT_OK(plain);
  // Without options, Start and Shutdown succeed and do nothing else that needs a host, so a null
  // one will do.
  EXPECT_OK((*plain)->Start(Context(), nullptr));
  EXPECT_OK((*plain)->Shutdown(Context()));
  EXPECT_TRUE((*plain)->Capabilities().MutatesData);

  // The callbacks below capture these locals by reference. They are declared before the processor,
  // so they outlive it.
  std::vector<std::string> calls;
  const Error start_err = NewError("cannot start");
  const Error stop_err = NewError("cannot stop");
  auto full = S::New(this->set_, this->sink_, pass,
                     {WithStart([&](const Context&, const std::shared_ptr<component::Host>&) {
                        calls.push_back("start");
                        return start_err;
                      }),
                      WithShutdown([&](const Context&) {
                        calls.push_back("shutdown");
                        return stop_err;
                      }),
                      WithCapabilities({.MutatesData = false})});
  ASSERT_OK(full);
  // The callbacks' errors must come back unchanged, and each callback must run once per call.
  EXPECT_EQ((*full)->Start(Context(), nullptr), start_err);
  EXPECT_EQ((*full)->Shutdown(Context()), stop_err);
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "shutdown"}));
  EXPECT_FALSE((*full)->Capabilities().MutatesData);

  // A later capabilities option wins over an earlier one.
  auto last = S::New(this->set_, this->sink_, pass,
                     {WithCapabilities({.MutatesData = false}), WithCapabilities({.MutatesData = true})});
  ASSERT_OK(last);
  EXPECT_TRUE((*last)->Capabilities().MutatesData);
}

TYPED_TEST(ProcessorHelperTest, ConstructionErrors) {
  using S = TypeParam;
  // nullptr becomes an empty std::function, which is the case the helper refuses.
  auto nil = S::New(this->set_, this->sink_, nullptr);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().Message(), std::string("nil ") + S::kName + "Func");

  // A copy, so the refusing provider does not replace the one in the fixture's settings.
  processor::Settings refusing = this->set_;
  refusing.MeterProvider = std::make_shared<RefusingMeterProvider>();
  auto r = S::New(refusing, this->sink_, [](const Context&, const typename S::Data& d) -> Result<typename S::Data> {
    return d;
  });
  ASSERT_FALSE(r.ok());
  // All three names appear, which shows that creation goes on after the first refusal and joins
  // the errors in table order.
  EXPECT_EQ(r.error().Message(),
            "refused kescol_processor_incoming_items\nrefused kescol_processor_internal_duration\n"
            "refused kescol_processor_outgoing_items");
}

// Eight threads make 50 calls of 3 items each: 1200 items on each counter, and 400 durations and
// sink calls. A lost update in the processor, the instruments or the sink would show as a smaller
// number.
TYPED_TEST(ProcessorHelperTest, ConcurrentConsumersAddUp) {
  using S = TypeParam;
  using Data = typename S::Data;
  auto p = S::New(this->set_, this->sink_, [](const Context&, const Data& d) -> Result<Data> { return d; });
  ASSERT_OK(p);
  constexpr int kThreads = 8;
  constexpr int kCalls = 50;
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all calls to finish
    // before the totals are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) EXPECT_FALSE(S::Consume(**p, Context(), S::Make(3)));
      });
    }
  }
  EXPECT_EQ(this->Counter("kescol_processor_incoming_items"), kThreads * kCalls * 3);
  EXPECT_EQ(this->Counter("kescol_processor_outgoing_items"), kThreads * kCalls * 3);
  EXPECT_EQ(this->DurationCount(), static_cast<uint64_t>(kThreads * kCalls));
  EXPECT_EQ(this->sink_->Calls().size(), static_cast<size_t>(kThreads * kCalls));
}

// Uses the builder without a processor and compares with names, units and descriptions written out
// in full, so a change to the instrument table has to be repeated here.
TEST(ProcessorHelperMetadataTest, InstrumentsOfTheHelperMeter) {
  auto mem = std::make_shared<telemetry::InMemoryMeterProvider>();
  component::TelemetrySettings set;
  set.MeterProvider = mem;
  auto tb_result = metadata::NewTelemetryBuilder(set);
  ASSERT_OK(tb_result);
  auto tb = *tb_result;
  // The three amounts differ, so a table row bound to the wrong field is noticed: with the two
  // counters swapped, the incoming one would read 2.
  tb->ProcessorIncomingItems->Add(Context(), 1);
  tb->ProcessorInternalDuration->Record(Context(), 0.5);
  tb->ProcessorOutgoingItems->Add(Context(), 2);
  auto got = mem->Collect();
  ASSERT_EQ(got.scopes.size(), 1u);
  EXPECT_EQ(got.scopes[0].name, "kescol/processor/processorhelper");
  ASSERT_EQ(got.scopes[0].metrics.size(), 3u);

  const auto* in = got.Find(metadata::kScopeName, "kescol_processor_incoming_items");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->unit, "{item}");
  EXPECT_EQ(in->description, "Number of items passed to the processor. [Alpha]");
  EXPECT_EQ(in->kind, telemetry::MetricKind::kSum);
  // Item counts only grow, so the counter has to be exported as a monotonic sum.
  EXPECT_TRUE(in->monotonic);
  ASSERT_EQ(in->int_points.size(), 1u);
  EXPECT_EQ(in->int_points[0].value, 1);

  const auto* dur = got.Find(metadata::kScopeName, "kescol_processor_internal_duration");
  ASSERT_NE(dur, nullptr);
  EXPECT_EQ(dur->unit, "s");
  EXPECT_EQ(dur->description,
            "Duration of time taken to process a batch of telemetry data through the processor. [Alpha]");
  EXPECT_EQ(dur->kind, telemetry::MetricKind::kHistogram);
  EXPECT_TRUE(dur->is_float);
  ASSERT_EQ(dur->histogram_points.size(), 1u);
  // The instrument table gives no bucket boundaries, so the defaults are expected.
  EXPECT_EQ(dur->histogram_points[0].bounds, telemetry::DefaultHistogramBoundaries());

  const auto* out = got.Find(metadata::kScopeName, "kescol_processor_outgoing_items");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->unit, "{item}");
  EXPECT_EQ(out->description, "Number of items emitted from the processor. [Alpha]");
  ASSERT_EQ(out->int_points.size(), 1u);
  EXPECT_EQ(out->int_points[0].value, 2);
  EXPECT_OK(tb->Shutdown());
}

// The text is pinned as a literal. The second check requires separate calls to give equal errors,
// on which recognising the sentinel depends.
TEST(ProcessorHelperMetadataTest, SkipSentinelText) {
  EXPECT_EQ(ErrSkipRestOfPipeline().Message(),
            "sentinel error to skip processing data from the remainder of the pipeline");
  EXPECT_EQ(ErrSkipRestOfPipeline(), ErrSkipRestOfPipeline());
}

}  // namespace
}  // namespace kes::processorhelper
