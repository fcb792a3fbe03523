/*
 * Runs the counting consumers against fakes. A Sink stands behind the consumer and answers with a
 * fixed error, FakeCounters write their additions into the Fixture's Journal in order, and a log
 * observer keeps the debug entries. A test turns the gate on through GateSetting, builds its
 * consumer, sends a batch and compares journal and log with what is expected. The gate must be
 * switched before the consumer is built, because it is read only at that moment.
 */
#include "core/service/internal/obsconsumer/obsconsumer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/consumer/consumererror/consumererror.h"
#include "core/featuregate/registry.h"
#include "core/log/observer.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"
#include "core/service/internal/metadata/feature_gates.h"
#include "tools/testmain/status_matchers.h"

namespace kes::service::obsconsumer {
namespace {

namespace ta = telemetry::attribute;

// Switches a gate in the process-wide registry for one scope and puts the former value back on the
// way out, so that later tests see the state they expect. Set returns an error that is false on
// success, hence EXPECT_FALSE.
class GateSetting {
 public:
  GateSetting(const featuregate::Gate& g, bool on) : id_(g.ID()), was_(g.IsEnabled()) {
    EXPECT_FALSE(featuregate::GlobalRegistry().Set(id_, on));
  }
  ~GateSetting() { EXPECT_FALSE(featuregate::GlobalRegistry().Set(id_, was_)); }

 private:
  std::string id_;
  bool was_;
};

// One counter addition, with the attributes in encoded form so that they compare as plain text.
struct Add {
  std::string counter;
  int64_t value;
  std::string attrs;
  friend bool operator==(const Add&, const Add&) = default;
};

// Lets GoogleTest print a readable row when a comparison of additions fails.
void PrintTo(const Add& a, std::ostream* os) { *os << a.counter << "+" << a.value << " {" << a.attrs << "}"; }

// The additions of all counters of one test, in order.
struct Journal {
  std::mutex mu;
  std::vector<Add> adds;
  std::vector<Add> Take() {
    std::lock_guard<std::mutex> l(mu);
    // The exchange empties the journal, so a second Take returns only what was added since the
    // first.
    return std::exchange(adds, {});
  }
};

class FakeCounter final : public telemetry::Int64Counter {
 public:
  // The journal is held by reference and has to outlive the counter.
  FakeCounter(std::string name, Journal& j, bool enabled = true) : name_(std::move(name)), j_(j), enabled_(enabled) {}
  void Add(const Context&, int64_t incr, const ta::Set& attrs) override {
    // The lock lets several threads add through counters that share one journal.
    std::lock_guard<std::mutex> l(j_.mu);
    // Inside this class the name Add means the method, so the row is given as a braced list and
    // not by its type name.
    j_.adds.push_back({name_, incr, attrs.Encoded()});
  }
  bool Enabled(const Context&) const override { return enabled_; }

 private:
  std::string name_;
  Journal& j_;
  bool enabled_;
};

// A consumer of every signal answering with a fixed error.
class Sink final : public consumer::Traces,
                   public consumer::Metrics,
                   public consumer::Logs,
                   public xconsumer::Profiles {
 public:
  explicit Sink(Error err = Error()) : err_(std::move(err)) {}
  // The flag is set to true so that a test can see it come through the wrapper.
  consumer::Capabilities Capabilities() const override { return {true}; }
  Error ConsumeTraces(const Context&, const ptrace::Traces&) override { return err_; }
  Error ConsumeMetrics(const Context&, const pmetric::Metrics&) override { return err_; }
  Error ConsumeLogs(const Context&, const plog::Logs&) override { return err_; }
  Error ConsumeProfiles(const Context&, const pprofile::Profiles&) override { return err_; }

 private:
  Error err_;
};

// One resource and one scope with two empty records: an item count of 2 and an encoded size above
// zero.
plog::Logs TwoLogs() {
  auto ld = plog::NewLogs();
  auto lrs = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  lrs.AppendEmpty();
  lrs.AppendEmpty();
  return ld;
}

// Both counters write to the same journal, which makes the order between size and item additions
// visible. The journal is declared before the settings and so is destroyed after the Fixture's own
// hold on the counters.
struct Fixture {
  Journal j;
  std::shared_ptr<log::ObservedLogs> logs;
  Settings set;
  explicit Fixture(bool size_enabled = true) {
    auto [core, observed] = log::NewObserver(log::Level::kDebug);
    logs = observed;
    set.ItemCounter = std::make_shared<FakeCounter>("items", j);
    set.SizeCounter = std::make_shared<FakeCounter>("size", j, size_enabled);
    set.Logger = log::Logger(core);
  }
};

TEST(ObsConsumerTest, GateOffReturnsTheConsumerItself) {
  // The test depends on the gate being off by default, so it stops at once if something left it
  // on.
  ASSERT_FALSE(metadata::TelemetryNewPipelineTelemetryFeatureGate().IsEnabled());
  auto sink = std::make_shared<Sink>();
  Fixture f;
  // Equal pointers prove that no wrapper was put in between.
  EXPECT_EQ(NewLogs(sink, f.set), sink);
  EXPECT_EQ(NewTraces(sink, f.set), sink);
  EXPECT_EQ(NewMetrics(sink, f.set), sink);
  EXPECT_EQ(NewProfiles(sink, f.set), sink);
}

TEST(ObsConsumerTest, Outcomes) {
  GateSetting on(metadata::TelemetryNewPipelineTelemetryFeatureGate(), true);
  // One batch serves all the cases; its size is computed here independently of the wrapper.
  const auto ld = TwoLogs();
  const int64_t size = static_cast<int64_t>(ld.orig()->SizeProto());
  // A size of 0 would make the expected size row below prove little.
  ASSERT_GT(size, 0);
  Error plain = NewError("export failed");
  Error downstream = consumererror::NewDownstream(NewError("further along"));
  struct Case {
    const char* name;
    Error next_err;
    const char* outcome;
  };
  const Case cases[] = {
      {"success", Error(), "success"},
      {"plain error", plain, "failure"},
      {"downstream error", downstream, "refused"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto obs = NewLogs(std::make_shared<Sink>(c.next_err), f.set);
    // The value comes from the Sink, so it shows that the capabilities are passed through.
    EXPECT_TRUE(obs->Capabilities().MutatesData) << c.name;
    Error err = obs->ConsumeLogs(Context::Background(), ld);
    const std::string attrs = std::string("kescol.component.outcome=") + c.outcome;
    // Checks order, values and outcome together: the size first, then 2 items, both with the same
    // attributes.
    EXPECT_EQ(f.j.Take(), (std::vector<Add>{{"size", size, attrs}, {"items", 2, attrs}})) << c.name;
    if (!c.next_err) {
      EXPECT_OK(err) << c.name;
      EXPECT_EQ(f.logs->Len(), 0u);
      continue;
    }
    // A failing call hands back a marked error whether or not the Sink had marked it.
    EXPECT_TRUE(consumererror::IsDownstream(err)) << c.name;
    // Marking must keep the original error reachable and its text unchanged.
    EXPECT_TRUE(errors::Is(err, c.next_err)) << c.name;
    EXPECT_EQ(err.Message(), c.next_err.Message()) << c.name;
    // An error that arrives already marked is returned as it is, with no second wrapping.
    if (c.next_err == downstream) {
      EXPECT_EQ(err, downstream);
    }
    auto entries = f.logs->FilterMessage("Logs pipeline component had an error");
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].entry.level, log::Level::kDebug);
    auto fields = entries[0].ContextMap();
    // Exactly two fields, as no static attribute was given to this consumer.
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].first, "error");
    EXPECT_EQ(fields[0].second, log::Value(c.next_err.Message()));
    EXPECT_EQ(fields[1].first, "item count");
    EXPECT_EQ(fields[1].second, log::Value(int64_t{2}));
  }
}

// Builds the chain outer, inner, Sink. The plain error makes inner count a failure and return it
// marked, so outer counts the same batch as refused: one fault yields one failure, however long
// the chain.
TEST(ObsConsumerTest, TwoInARowCountFailureThenRefused) {
  GateSetting on(metadata::TelemetryNewPipelineTelemetryFeatureGate(), true);
  Fixture inner_f, outer_f;
  auto inner = NewLogs(std::make_shared<Sink>(NewError("boom")), inner_f.set);
  auto outer = NewLogs(inner, outer_f.set);
  Error err = outer->ConsumeLogs(Context::Background(), TwoLogs());
  EXPECT_TRUE(consumererror::IsDownstream(err));
  auto in = inner_f.j.Take();
  auto out = outer_f.j.Take();
  ASSERT_EQ(in.size(), 2u);
  ASSERT_EQ(out.size(), 2u);
  // Index 1 is the item row, because the size is added first.
  EXPECT_EQ(in[1].attrs, "kescol.component.outcome=failure");
  EXPECT_EQ(out[1].attrs, "kescol.component.outcome=refused");
}

TEST(ObsConsumerTest, DisabledSizeCounterIsNotAddedTo) {
  GateSetting on(metadata::TelemetryNewPipelineTelemetryFeatureGate(), true);
  // The counter is present but reports itself disabled, which must have the same effect as having
  // none.
  Fixture f(/*size_enabled=*/false);
  auto obs = NewLogs(std::make_shared<Sink>(), f.set);
  EXPECT_OK(obs->ConsumeLogs(Context::Background(), plog::NewLogs()));
  // An empty batch still adds 0 items.
  EXPECT_EQ(f.j.Take(), (std::vector<Add>{{"items", 0, "kescol.component.outcome=success"}}));
}

TEST(ObsConsumerTest, StaticAttributesOnDataPointsAndLogEntries) {
  GateSetting on(metadata::TelemetryNewPipelineTelemetryFeatureGate(), true);
  Fixture f;
  auto obs = NewMetrics(std::make_shared<Sink>(NewError("no")), f.set,
                        {WithStaticDataPointAttribute(ta::String("kescol.pipeline.id", "metrics/b"))});
  // A single metric with a single data point, so the expected item count is 1.
  auto md = pmetric::NewMetrics();
  md.ResourceMetrics()
      .AppendEmpty()
      .ScopeMetrics()
      .AppendEmpty()
      .Metrics()
      .AppendEmpty()
      .SetEmptyGauge()
      .DataPoints()
      .AppendEmpty();
  Error err = obs->ConsumeMetrics(Context::Background(), md);
  ASSERT_TRUE(err);
  auto adds = f.j.Take();
  ASSERT_EQ(adds.size(), 2u);
  // The static attribute follows the outcome in the encoded set.
  EXPECT_EQ(adds[1], (Add{"items", 1, "kescol.component.outcome=failure,kescol.pipeline.id=metrics/b"}));
  auto entries = f.logs->FilterMessage("Metrics pipeline component had an error");
  ASSERT_EQ(entries.size(), 1u);
  auto fields = entries[0].ContextMap();
  ASSERT_FALSE(fields.empty());
  // The static field comes first because it was attached to the logger at construction, before the
  // error and count of the entry.
  EXPECT_EQ(fields[0].first, "kescol.pipeline.id");
  EXPECT_EQ(fields[0].second, log::Value("metrics/b"));
}

TEST(ObsConsumerTest, EverySignalCountsItsItems) {
  GateSetting on(metadata::TelemetryNewPipelineTelemetryFeatureGate(), true);
  // With the size counter disabled a call leaves one row, so the journal index below is simply the
  // number of the call.
  Fixture f(false);
  auto sink = std::make_shared<Sink>(NewError("x"));
  const auto ctx = Context::Background();

  auto td = ptrace::NewTraces();
  auto spans = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans();
  // Three spans here and four samples below: different counts reveal a mix-up between the signals.
  for (int i = 0; i < 3; ++i) spans.AppendEmpty();
  EXPECT_TRUE(NewTraces(sink, f.set)->ConsumeTraces(ctx, td));

  auto pd = pprofile::NewProfiles();
  auto samples = pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty().Samples();
  for (int i = 0; i < 4; ++i) samples.AppendEmpty();
  EXPECT_TRUE(NewProfiles(sink, f.set)->ConsumeProfiles(ctx, pd));

  auto adds = f.j.Take();
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0].value, 3);
  EXPECT_EQ(adds[1].value, 4);
  EXPECT_EQ(f.logs->FilterMessage("Traces pipeline component had an error").size(), 1u);
  EXPECT_EQ(f.logs->FilterMessage("Profiles pipeline component had an error").size(), 1u);
}

TEST(ObsConsumerTest, NoDebugEntryWhenDebugIsOff) {
  GateSetting on(metadata::TelemetryNewPipelineTelemetryFeatureGate(), true);
  Fixture f;
  auto [core, observed] = log::NewObserver(log::Level::kInfo);
  // Replaces only the logger. The observer now starts at info level, so Enabled is false for debug
  // although the call fails.
  f.set.Logger = log::Logger(core);
  auto obs = NewLogs(std::make_shared<Sink>(NewError("x")), f.set);
  EXPECT_TRUE(obs->ConsumeLogs(Context::Background(), TwoLogs()));
  EXPECT_EQ(observed->Len(), 0u);
}

}  // namespace
}  // namespace kes::service::obsconsumer

namespace kes::service::obsconsumer {
namespace {

// One counting consumer entered from many threads at once.
TEST(ObsConsumerTest, ConcurrentCallers) {
  GateSetting on(metadata::TelemetryNewPipelineTelemetryFeatureGate(), true);
  // Declared before the consumer and the threads, so the journal outlives everything that writes
  // to it.
  Fixture f;
  auto obs = NewLogs(std::make_shared<Sink>(), f.set,
                     {WithStaticDataPointAttribute(ta::String("kescol.pipeline.id", "logs"))});
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) EXPECT_OK(obs->ConsumeLogs(Context::Background(), TwoLogs()));
    });
  }
  // All threads are joined before the journal is read, so the sum misses no addition.
  for (auto& th : threads) th.join();
  int64_t items = 0;
  for (const auto& a : f.j.Take()) {
    // The journal also holds size rows, which would spoil the sum.
    if (a.counter == "items") items += a.value;
  }
  // 8 threads with 50 calls of 2 records each make 800 items; a lost or doubled addition would
  // change the total.
  EXPECT_EQ(items, 2 * kThreads * kEach);
}

}  // namespace
}  // namespace kes::service::obsconsumer
