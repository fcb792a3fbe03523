/*
 * Drives the processor through its factory with a fake memory figure, and checks what reaches the
 * next consumer, what the counters say and how many cores are made. A test stores a figure in
 * reading_, the core's checking thread picks it up through the ReadMemStats hook, and later
 * Consume calls pass or are refused. The change takes effect only at the next check, so tests wait
 * for it with Eventually. Processors of one test share the fixture's sink, meter provider and log
 * observer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/consumer/consumererror/consumererror.h"
#include "core/log/observer.h"
#include "core/internal/memorylimiter/config.h"
#include "core/telemetryapi/inmemory.h"
#include "core/processor/memorylimiterprocessor/factory.h"
#include "core/processor/memorylimiterprocessor/internal/metadata/telemetry.h"
#include "tools/testmain/status_matchers.h"

namespace kes::memorylimiterprocessor {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kMiB = 1 << 20;

// Counts what reaches the next consumer.
class Sink final : public consumer::Traces,
                   public consumer::Metrics,
                   public consumer::Logs,
                   public xconsumer::Profiles {
 public:
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeTraces(const Context&, const ptrace::Traces& td) override { return Took(td.SpanCount()); }
  Error ConsumeMetrics(const Context&, const pmetric::Metrics& md) override { return Took(md.DataPointCount()); }
  Error ConsumeLogs(const Context&, const plog::Logs& ld) override { return Took(ld.LogRecordCount()); }
  Error ConsumeProfiles(const Context&, const pprofile::Profiles& pd) override { return Took(pd.SampleCount()); }
  int64_t items() const { return items_.load(); }
  int64_t calls() const { return calls_.load(); }

 private:
  // Always succeeds, so an error that a test sees from a Consume call does not come from the sink.
  Error Took(int64_t n) {
    items_ += n;
    calls_ += 1;
    return Error();
  }
  std::atomic<int64_t> items_{0};
  std::atomic<int64_t> calls_{0};
};

ptrace::Traces Spans(int n) {
  ptrace::Traces td = ptrace::NewTraces();
  auto spans = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans();
  for (int i = 0; i < n; ++i) spans.AppendEmpty().SetName("s");
  return td;
}

// All n points sit in one gauge, so the data point count is n while there is just one metric; a
// limiter that counted metrics would be noticed.
pmetric::Metrics Points(int n) {
  pmetric::Metrics md = pmetric::NewMetrics();
  auto g = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty().SetEmptyGauge();
  for (int i = 0; i < n; ++i) g.DataPoints().AppendEmpty().SetIntValue(i);
  return md;
}

plog::Logs Records(int n) {
  plog::Logs ld = plog::NewLogs();
  auto recs = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  for (int i = 0; i < n; ++i) recs.AppendEmpty();
  return ld;
}

// One profile holds all n samples, because the limiter's count for profiles is the sample count.
pprofile::Profiles Samples(int n) {
  pprofile::Profiles pd = pprofile::NewProfiles();
  auto prof = pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty();
  for (int i = 0; i < n; ++i) prof.Samples().AppendEmpty();
  return pd;
}

// A factory whose cores read a memory figure the test sets.
class MemoryLimiterProcessorTest : public ::testing::Test {
 protected:
  MemoryLimiterProcessorTest() {
    memorylimiter::Hooks hooks;
    // Runs on the core's checking thread while the test stores new figures, which is why reading_
    // is atomic.
    hooks.ReadMemStats = [this] { return reading_.load(); };
    // Does nothing, so the reading changes only when a test stores another figure.
    hooks.RunGC = [] {};
    // Always fails and counts its calls; FailedCreationIsNotRemembered uses both to see how often
    // creation was really tried.
    hooks.TotalMemory = [this]() -> Result<uint64_t> {
      ++total_memory_calls_;
      return NewError("no memory size here");
    };
    factory_ = internal::NewFactoryWithHooks(std::move(hooks));
  }

  // check_interval 1ms, hard limit 100 MiB, spike 20 MiB: soft limit 80 MiB.
  component::ConfigPtr Config() {
    // Each call returns a separate object and therefore leads to a separate core. A test that
    // wants processors to share one must pass the same pointer to each create call.
    auto cfg = factory_->CreateDefaultConfig();
    auto& c = confmap::ConfigAs<memorylimiter::Config>(*cfg);
    c.CheckInterval = 1ms;
    c.MemoryLimitMiB = 100;
    c.MemorySpikeLimitMiB = 20;
    return cfg;
  }

  // The logger and meter provider are the fixture's own, so records from several processors can be
  // read in one place.
  processor::Settings Settings(std::string name = "") {
    processor::Settings set;
    set.ID = component::MustNewIDWithName("memory_limiter", std::move(name));
    set.Logger = log::Logger(log_core_);
    set.MeterProvider = meters_;
    return set;
  }

  // Waits (bounded) until accept() gives the wanted answer.
  static bool Eventually(const std::function<bool()>& cond) {
    // The condition is polled about once per check interval and may run many times. Consume calls
    // inside it add to the sink and the counters, so tests cannot expect a fixed total after a
    // wait.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Sums the points of one counter, and gives 0 when the name has not been recorded. It also
  // checks the processor attribute of each point, so it suits processors made by Settings()
  // without a name.
  int64_t Counter(std::string_view name) {
    auto m = meters_->Collect();
    const auto* d = m.Find(metadata::kScopeName, name);
    if (d == nullptr) return 0;
    int64_t n = 0;
    for (const auto& p : d->int_points) {
      EXPECT_EQ(p.attributes, telemetry::attribute::NewSet({telemetry::attribute::String("processor", "memory_limiter")}));
      n += p.value;
    }
    return n;
  }

  std::shared_ptr<xprocessor::Factory> factory_;
  // Starts well below the 80 MiB soft limit, so a new processor accepts data until a test raises
  // the figure.
  std::atomic<uint64_t> reading_{10 * kMiB};
  std::atomic<int> total_memory_calls_{0};
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<telemetry::InMemoryMeterProvider> meters_ = std::make_shared<telemetry::InMemoryMeterProvider>();
  std::pair<std::shared_ptr<log::Core>, std::shared_ptr<log::ObservedLogs>> observer_ = log::NewObserver(log::Level::kDebug);
  std::shared_ptr<log::Core> log_core_ = observer_.first;
  std::shared_ptr<log::ObservedLogs> logs_ = observer_.second;
};

TEST_F(MemoryLimiterProcessorTest, FactoryDescribesTheProcessor) {
  EXPECT_EQ(factory_->Type().String(), "memory_limiter");
  EXPECT_EQ(factory_->TracesStability(), component::StabilityLevelBeta);
  EXPECT_EQ(factory_->MetricsStability(), component::StabilityLevelBeta);
  EXPECT_EQ(factory_->LogsStability(), component::StabilityLevelBeta);
  EXPECT_EQ(factory_->ProfilesStability(), component::StabilityLevelAlpha);
  component::ConfigPtr defcfg = NewFactory()->CreateDefaultConfig();
  const auto& def = confmap::ConfigAs<memorylimiter::Config>(*defcfg);
  EXPECT_EQ(def.MinGCIntervalWhenSoftLimited, 10s);
  EXPECT_EQ(def.MaxGCIntervalWhenHardLimited, 30s);
}

TEST_F(MemoryLimiterProcessorTest, PassesBelowTheSoftLimitAndRefusesAtOrAbove) {
  auto p = factory_->CreateTraces(Context(), Settings(), Config(), sink_);
  ASSERT_OK(p) << p.error().Message();
  EXPECT_FALSE((*p)->Capabilities().MutatesData);
  ASSERT_OK((*p)->Start(Context(), nullptr));

  ASSERT_OK((*p)->ConsumeTraces(Context(), Spans(3)));
  EXPECT_EQ(sink_->items(), 3);

  reading_ = 80 * kMiB;  // exactly the soft limit
  Error refused;
  // Some batches of 2 may still pass until the thread has read the new figure, so the sink's total
  // is noted only after the first refusal.
  ASSERT_TRUE(Eventually([&] {
    refused = (*p)->ConsumeTraces(Context(), Spans(2));
    return static_cast<bool>(refused);
  }));
  EXPECT_TRUE(errors::Is(refused, memorylimiter::ErrRefusedHighMemory()));
  EXPECT_EQ(refused.Message(), "data refused due to high memory usage");
  EXPECT_FALSE(consumererror::IsPermanent(refused));
  const int64_t passed = sink_->items();
  EXPECT_EQ((*p)->ConsumeTraces(Context(), Spans(5)).Message(), "data refused due to high memory usage");
  EXPECT_EQ(sink_->items(), passed);

  reading_ = 10 * kMiB;
  // The wait is needed in this direction too: batches of 1 are refused until a check has seen the
  // lower figure.
  ASSERT_TRUE(Eventually([&] { return !(*p)->ConsumeTraces(Context(), Spans(1)); }));
  ASSERT_OK((*p)->Shutdown(Context()));

  // Each accepted batch went on to the sink, so the two totals must match exactly, however many
  // rounds the waits took.
  EXPECT_EQ(Counter("kescol_processor_memory_limiter_accepted_spans"), sink_->items());
  // The first refused batch of 2 and the one of 5 make 7. Batches of 1 refused during the recovery
  // wait come on top, so only a lower bound is certain.
  EXPECT_GE(Counter("kescol_processor_memory_limiter_refused_spans"), 7);
}

TEST_F(MemoryLimiterProcessorTest, EverySignalIsCountedUnderItsOwnCounter) {
  // One object for all four processors, hence one core.
  auto cfg = Config();
  auto tp = factory_->CreateTraces(Context(), Settings(), cfg, sink_);
  auto mp = factory_->CreateMetrics(Context(), Settings(), cfg, sink_);
  auto lp = factory_->CreateLogs(Context(), Settings(), cfg, sink_);
  auto pp = factory_->CreateProfiles(Context(), Settings(), cfg, sink_);
  ASSERT_TRUE(tp.ok() && mp.ok() && lp.ok() && pp.ok());
  // Starting two of the four is enough: metrics and logs ask the same core, whose thread is then
  // already running.
  ASSERT_OK((*tp)->Start(Context(), nullptr));
  ASSERT_OK((*pp)->Start(Context(), nullptr));

  ASSERT_OK((*tp)->ConsumeTraces(Context(), Spans(1)));
  ASSERT_OK((*mp)->ConsumeMetrics(Context(), Points(2)));
  ASSERT_OK((*lp)->ConsumeLogs(Context(), Records(3)));
  ASSERT_OK((*pp)->ConsumeProfiles(Context(), Samples(4)));
  // 1 + 2 + 3 + 4 = 10: the 4 samples reach the sink although no counter records profiles.
  EXPECT_EQ(sink_->items(), 10);
  EXPECT_EQ(Counter("kescol_processor_memory_limiter_accepted_spans"), 1);
  EXPECT_EQ(Counter("kescol_processor_memory_limiter_accepted_metric_points"), 2);
  EXPECT_EQ(Counter("kescol_processor_memory_limiter_accepted_log_records"), 3);

  // One core: all four refuse once it is over the limit.
  reading_ = 95 * kMiB;
  ASSERT_TRUE(Eventually([&] { return static_cast<bool>((*mp)->ConsumeMetrics(Context(), Points(1))); }));
  EXPECT_TRUE(errors::Is((*tp)->ConsumeTraces(Context(), Spans(1)), memorylimiter::ErrRefusedHighMemory()));
  EXPECT_TRUE(errors::Is((*lp)->ConsumeLogs(Context(), Records(1)), memorylimiter::ErrRefusedHighMemory()));
  EXPECT_TRUE(errors::Is((*pp)->ConsumeProfiles(Context(), Samples(6)), memorylimiter::ErrRefusedHighMemory()));
  EXPECT_EQ(Counter("kescol_processor_memory_limiter_refused_spans"), 1);
  EXPECT_EQ(Counter("kescol_processor_memory_limiter_refused_log_records"), 1);
  EXPECT_GE(Counter("kescol_processor_memory_limiter_refused_metric_points"), 1);

  // The core keeps checking until the last of its processors shuts down.
  ASSERT_OK((*tp)->Shutdown(Context()));
  reading_ = 10 * kMiB;
  // The last state was refusal and only a new check can clear it, so renewed acceptance proves
  // that the thread survived the shutdown of the traces processor.
  ASSERT_TRUE(Eventually([&] { return !(*pp)->ConsumeProfiles(Context(), Samples(1)); }));
  ASSERT_OK((*pp)->Shutdown(Context()));
  // Stopped for good: the flag keeps its last value.
  reading_ = 95 * kMiB;
  // About twenty check intervals of 1 ms, enough for a thread that was still running to notice the
  // 95 MiB.
  std::this_thread::sleep_for(20ms);
  // The metrics processor was neither started nor shut down and still answers from the core's last
  // state, which was acceptance at 10 MiB.
  EXPECT_OK((*mp)->ConsumeMetrics(Context(), Points(1)));
}

TEST_F(MemoryLimiterProcessorTest, OneCorePerConfigurationEntry) {
  auto a = Config();
  auto b = Config();  // the same settings, another entry
  ASSERT_OK(factory_->CreateTraces(Context(), Settings(), a, sink_));
  ASSERT_OK(factory_->CreateMetrics(Context(), Settings(), a, sink_));
  // Both create calls used a, so the second found the core of the first and configured nothing.
  EXPECT_EQ(logs_->FilterMessage("Memory limiter configured").size(), 1u);
  EXPECT_EQ(logs_->FilterMessage("created singleton logger").size(), 1u);
  ASSERT_OK(factory_->CreateLogs(Context(), Settings("2"), b, sink_));
  EXPECT_EQ(logs_->FilterMessage("Memory limiter configured").size(), 2u);
}

TEST_F(MemoryLimiterProcessorTest, FailedCreationIsNotRemembered) {
  auto cfg = factory_->CreateDefaultConfig();
  auto& c = confmap::ConfigAs<memorylimiter::Config>(*cfg);
  c.CheckInterval = 1s;
  // A limit in percent makes the core ask for the total memory, which the fixture's hook refuses
  // to give.
  c.MemoryLimitPercentage = 50;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto p = factory_->CreateTraces(Context(), Settings(), cfg, sink_);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), "failed to get total memory, use fixed memory settings (limit_mib): no memory size here");
    // The count follows the attempts, 1 and then 2. Had the failure been stored in the map, the
    // second attempt would not have called the hook again.
    EXPECT_EQ(total_memory_calls_.load(), attempt);
  }
}

}  // namespace
}  // namespace kes::memorylimiterprocessor
