/*
 * Tests the service's feature gates and its telemetry builder against literal expectations. The
 * gate test compares each accessor's gate with a table of settings. The builder tests create a
 * TelemetryBuilder over different meter providers: an in-memory one whose collected metrics are
 * read back, a no-op one, and ones that refuse instruments or callback registrations.
 * Instruments() is the shared list of expected metrics, and its order matters to the refusal test.
 * The last test registers callbacks from several threads while the main thread collects.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/featuregate/registry.h"
#include "core/internal/componenttelemetry/refusing_meter.h"
#include "core/telemetryapi/inmemory.h"
#include "core/service/internal/metadata/feature_gates.h"
#include "core/service/internal/metadata/telemetry.h"
#include "tools/testmain/status_matchers.h"

namespace kes::service::metadata {
namespace {

using featuregate::Stage;

// Expects the default on/off state of each gate, so nothing in the process may have switched one
// before this runs.
TEST(FeatureGatesTest, RegisteredWithTheirSettings) {
  struct Case {
    // A reference, so the checks read the registered gate itself. It makes Case unassignable,
    // which a const vector built from a list does not mind.
    const featuregate::Gate& gate;
    const char* id;
    Stage stage;
    bool enabled;
    const char* description;
    const char* from;
  };
  const std::vector<Case> cases = {
      {ServiceAllowNoPipelinesFeatureGate(), "service.AllowNoPipelines", Stage::kAlpha, false,
       "Allow starting the Collector without starting any pipelines.", "v0.122.0"},
      {ServicePartialReloadFeatureGate(), "service.partialReload", Stage::kAlpha, false,
       "Controls whether configuration changes trigger a partial reload that rebuilds only the affected components.",
       "v0.157.0"},
      {ServicePartialReloadReceiversFeatureGate(), "service.partialReloadReceivers", Stage::kBeta, true,
       "Controls whether receiver-only configuration changes restart only the receivers.", "v0.157.0"},
      {ServiceProfilesSupportFeatureGate(), "service.profilesSupport", Stage::kAlpha, false,
       "Controls whether profiles support can be enabled", "v0.112.0"},
      {TelemetryNewPipelineTelemetryFeatureGate(), "telemetry.newPipelineTelemetry", Stage::kAlpha, false,
       "Injects component-identifying scope attributes in internal Collector metrics", "v0.123.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.gate.ID(), c.id);
    EXPECT_EQ(c.gate.Stage(), c.stage) << c.id;
    EXPECT_EQ(c.gate.IsEnabled(), c.enabled) << c.id;
    EXPECT_EQ(c.gate.Description(), c.description) << c.id;
    EXPECT_EQ(c.gate.FromVersion(), c.from) << c.id;
    EXPECT_EQ(c.gate.ToVersion(), "") << c.id;
    // Only presence is checked, so a link can change without touching the table above.
    EXPECT_FALSE(c.gate.ReferenceURL().empty()) << c.id;
  }
  // They are the gates of the global registry, switchable by id.
  bool found = false;
  featuregate::GlobalRegistry().VisitAll([&](const featuregate::Gate& g) {
    // Compares addresses, so a different gate object with the same id would not count as found.
    if (&g == &TelemetryNewPipelineTelemetryFeatureGate()) found = true;
  });
  EXPECT_TRUE(found);
}

struct Want {
  const char* name;
  const char* unit;
  // Null for the three runtime memory metrics, whose long texts name allocator statistics; for
  // those the test checks only the ending.
  const char* description;
};

// The eighteen instruments in creation order.
const std::vector<Want>& Instruments() {
  // Keep the rows in the order of kInstruments in telemetry.cc. The refusal test joins these names
  // in sequence and compares the result with the builder's error, so a swapped pair fails there
  // even if both metrics exist.
  static const std::vector<Want> w = {
      {"kescol.connector.consumed.items", "{item}", "Number of items passed to the connector. [Development]"},
      {"kescol.connector.consumed.size", "{item}",
       "Size of items passed to the connector, based on ProtoMarshaler.Sizer. [Development]"},
      {"kescol.connector.produced.items", "{item}", "Number of items emitted from the connector. [Development]"},
      {"kescol.connector.produced.size", "{item}",
       "Size of items emitted from the connector, based on ProtoMarshaler.Sizer. [Development]"},
      {"kescol.exporter.consumed.items", "{item}", "Number of items passed to the exporter. [Development]"},
      {"kescol.exporter.consumed.size", "{item}",
       "Size of items passed to the exporter, based on ProtoMarshaler.Sizer. [Development]"},
      {"kescol_process_cpu_seconds", "s", "Total CPU user and system time in seconds [Alpha]"},
      {"kescol_process_memory_rss", "By", "Total physical memory (resident set size) [Alpha]"},
      {"kescol_process_runtime_heap_alloc_bytes", "By", nullptr},
      {"kescol_process_runtime_total_alloc_bytes", "By", nullptr},
      {"kescol_process_runtime_total_sys_memory_bytes", "By", nullptr},
      {"kescol_process_uptime", "s", "Uptime of the process [Alpha]"},
      {"kescol.processor.consumed.items", "{item}", "Number of items passed to the processor. [Development]"},
      {"kescol.processor.consumed.size", "{item}",
       "Size of items passed to the processor, based on ProtoMarshaler.Sizer. [Development]"},
      {"kescol.processor.produced.items", "{item}", "Number of items emitted from the processor. [Development]"},
      {"kescol.processor.produced.size", "{item}",
       "Size of items emitted from the processor, based on ProtoMarshaler.Sizer. [Development]"},
      {"kescol.receiver.produced.items", "{item}", "Number of items emitted from the receiver. [Development]"},
      {"kescol.receiver.produced.size", "{item}",
       "Size of items emitted from the receiver, based on ProtoMarshaler.Sizer. [Development]"},
  };
  return w;
}

// Hands out the in-memory provider's meters, or a refusing meter.
class TestMeterProvider final : public telemetry::MeterProvider {
 public:
  // A null inner provider selects the refusing meter.
  explicit TestMeterProvider(std::shared_ptr<telemetry::MeterProvider> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<telemetry::Meter> Meter(std::string_view name,
                                          const std::vector<telemetry::MeterOption>& opts) override {
    // Recorded before the refusal check, so refused requests are listed too. There is no lock, so
    // use this provider from one thread at a time.
    names.emplace_back(name);
    if (!inner_) return std::make_shared<componenttelemetry::RefusingMeter>("registrations refused");
    return inner_->Meter(name, opts);
  }
  // Scope names in the order the meters were requested.
  std::vector<std::string> names;

 private:
  std::shared_ptr<telemetry::MeterProvider> inner_;
};

// Follows the builder through a whole cycle: options, instrument creation, adds and callback
// registrations, then one collection whose output is checked for metadata and values.
TEST(TelemetryBuilderTest, CreatesTheInstrumentsOnTheServiceMeter) {
  auto mem = std::make_shared<telemetry::InMemoryMeterProvider>();
  auto provider = std::make_shared<TestMeterProvider>(mem);
  component::TelemetrySettings set;
  set.MeterProvider = provider;
  // Counts the option's runs. Without it, an option that was never called would leave the null
  // check inside the lambda unexecuted and the test would still pass.
  int applied = 0;
  auto tb_result = NewTelemetryBuilder(set, {[&](TelemetryBuilder& b) {
                                         EXPECT_EQ(b.ReceiverProducedItems, nullptr);  // options run first
                                         ++applied;
                                       }});
  ASSERT_OK(tb_result);
  auto tb = *tb_result;
  EXPECT_EQ(applied, 1);
  // Exactly one entry: all the instruments come from a single meter request.
  EXPECT_EQ(provider->names, std::vector<std::string>{"kescol/service"});

  const auto ctx = Context::Background();
  // The twelve synchronous counters in table order, leaving out the six process metrics, which
  // take their values from callbacks.
  const std::vector<telemetry::Int64Counter*> counters = {
      tb->ConnectorConsumedItems.get(), tb->ConnectorConsumedSize.get(), tb->ConnectorProducedItems.get(),
      tb->ConnectorProducedSize.get(),  tb->ExporterConsumedItems.get(), tb->ExporterConsumedSize.get(),
      tb->ProcessorConsumedItems.get(), tb->ProcessorConsumedSize.get(), tb->ProcessorProducedItems.get(),
      tb->ProcessorProducedSize.get(),  tb->ReceiverProducedItems.get(), tb->ReceiverProducedSize.get()};
  // Gives each counter a different amount: ConnectorConsumedItems gets 1, ConnectorConsumedSize 2,
  // and so on up to ReceiverProducedSize with 12. The first and last are read back below.
  int64_t n = 1;
  for (auto* c : counters) {
    ASSERT_NE(c, nullptr);
    c->Add(ctx, n++);
  }
  // The six callbacks observe different values, so one bound to the wrong instrument shows up in
  // the value checks.
  ASSERT_OK(tb->RegisterProcessCPUSecondsCallback([](const Context&, telemetry::Float64Observer& o) {
    o.Observe(1.5);
    return Error();
  }));
  ASSERT_OK(tb->RegisterProcessMemoryRssCallback([](const Context&, telemetry::Int64Observer& o) {
    o.Observe(100);
    return Error();
  }));
  ASSERT_OK(tb->RegisterProcessRuntimeHeapAllocBytesCallback([](const Context&, telemetry::Int64Observer& o) {
    o.Observe(200);
    return Error();
  }));
  ASSERT_OK(tb->RegisterProcessRuntimeTotalAllocBytesCallback([](const Context&, telemetry::Int64Observer& o) {
    o.Observe(300);
    return Error();
  }));
  ASSERT_OK(tb->RegisterProcessRuntimeTotalSysMemoryBytesCallback([](const Context&, telemetry::Int64Observer& o) {
    o.Observe(400);
    return Error();
  }));
  // A failing callback is a successful one for the meter; what it observed stands.
  ASSERT_OK(tb->RegisterProcessUptimeCallback([](const Context&, telemetry::Float64Observer& o) {
    o.Observe(9.25);
    return NewError("could not read the clock");
  }));
  // The uptime callback counts as well: registering it succeeded, and its error only arises when a
  // collection runs it.
  EXPECT_EQ(tb->RegistrationCount(), 6u);

  // Runs the six callbacks, so it has to come after the registrations.
  auto got = mem->Collect();
  // Stays OK although the uptime callback returned an error, because the builder does not pass
  // that error on to the meter.
  EXPECT_OK(mem->LastCollectError()) << mem->LastCollectError().Message();
  n = 1;
  for (const auto& w : Instruments()) {
    // Looks the metric up by scope as well as name, so an instrument created under another scope
    // is not found.
    const auto* m = got.Find("kescol/service", w.name);
    ASSERT_NE(m, nullptr) << w.name;
    EXPECT_EQ(m->unit, w.unit) << w.name;
    if (w.description) {
      EXPECT_EQ(m->description, w.description) << w.name;
    } else {
      EXPECT_TRUE(m->description.ends_with(") [Alpha]")) << m->description;
    }
  }
  // Returns the first point of a metric as a double, or -1 if the metric is missing or has no
  // points. All expected values are positive, so -1 cannot pass for one of them.
  auto value = [&](const char* name) -> double {
    const auto* m = got.Find(name);
    if (m == nullptr) return -1;
    if (m->is_float) return m->float_points.empty() ? -1 : m->float_points[0].value;
    return m->int_points.empty() ? -1 : static_cast<double>(m->int_points[0].value);
  };
  EXPECT_EQ(value("kescol.connector.consumed.items"), 1);
  EXPECT_EQ(value("kescol.receiver.produced.size"), 12);
  // 1.5 and 9.25 are exact in binary floating point and are passed through without arithmetic, so
  // plain equality works.
  EXPECT_EQ(value("kescol_process_cpu_seconds"), 1.5);
  EXPECT_EQ(value("kescol_process_memory_rss"), 100);
  EXPECT_EQ(value("kescol_process_runtime_heap_alloc_bytes"), 200);
  EXPECT_EQ(value("kescol_process_runtime_total_alloc_bytes"), 300);
  EXPECT_EQ(value("kescol_process_runtime_total_sys_memory_bytes"), 400);
  // The value observed before the callback returned its error is kept.
  EXPECT_EQ(value("kescol_process_uptime"), 9.25);
  const auto* mono = got.Find("kescol_process_uptime");
  ASSERT_NE(mono, nullptr);
  // Uptime only grows and is an observable counter, while resident memory can shrink and is a
  // gauge.
  EXPECT_TRUE(mono->monotonic);
  const auto* gauge = got.Find("kescol_process_memory_rss");
  ASSERT_NE(gauge, nullptr);
  EXPECT_EQ(gauge->kind, telemetry::MetricKind::kGauge);
}

// With a no-op provider the builder still fills its fields, so callers can add without null
// checks. Enabled returns false, which lets a caller skip working out a value nobody records.
TEST(TelemetryBuilderTest, NoopMeterProviderAcceptsEverything) {
  component::TelemetrySettings set;
  set.MeterProvider = telemetry::NewNoopMeterProvider();
  auto tb_result = NewTelemetryBuilder(set);
  ASSERT_OK(tb_result);
  auto tb = *tb_result;
  tb->ExporterConsumedItems->Add(Context::Background(), 5);
  EXPECT_FALSE(tb->ExporterConsumedItems->Enabled(Context::Background()));
}

TEST(TelemetryBuilderTest, RefusedInstrumentsAndRegistrations) {
  component::TelemetrySettings set;
  // The null inner provider makes every meter a refusing one.
  set.MeterProvider = std::make_shared<TestMeterProvider>(nullptr);
  auto tb_result = NewTelemetryBuilder(set);
  ASSERT_FALSE(tb_result.ok());
  std::string want;
  for (const auto& w : Instruments()) {
    // The separator goes between names only, giving "refused kescol.connector.consumed.items", a
    // newline, "refused kescol.connector.consumed.size" and so on, with no newline at the end. A
    // match shows that creation carries on after the first refusal and reports all eighteen.
    if (!want.empty()) want += "\n";
    want += std::string("refused ") + w.name;
  }
  EXPECT_EQ(tb_result.error().Message(), want);
}

TEST(TelemetryBuilderTest, RefusedRegistrationLeavesNoRegistration) {
  // Instruments from the in-memory provider, registrations refused by the meter.
  component::TelemetrySettings set;
  set.MeterProvider = std::make_shared<componenttelemetry::RefusingMeterProvider>(
      std::make_shared<telemetry::InMemoryMeterProvider>(), "registrations refused");
  auto tb_result = NewTelemetryBuilder(set);
  ASSERT_OK(tb_result);
  auto tb = *tb_result;
  Error reg = tb->RegisterProcessUptimeCallback([](const Context&, telemetry::Float64Observer&) { return Error(); });
  // The meter's error text arrives unchanged.
  EXPECT_EQ(reg.Message(), "registrations refused");
  // The count covers successful registrations only.
  EXPECT_EQ(tb->RegistrationCount(), 0u);
}

}  // namespace
}  // namespace kes::service::metadata

namespace kes::service::metadata {
namespace {

// Registrations may come from several threads and overlap collections.
TEST(TelemetryBuilderTest, ConcurrentRegistrationsAndCollections) {
  auto mem = std::make_shared<telemetry::InMemoryMeterProvider>();
  component::TelemetrySettings set;
  set.MeterProvider = mem;
  auto tb_result = NewTelemetryBuilder(set);
  ASSERT_OK(tb_result);
  auto tb = *tb_result;
  // Four threads with 25 rounds each make 100 registrations and 100 adds of 1.
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Captures the shared pointer by reference, which holds because the threads are joined before
    // tb goes out of scope.
    threads.emplace_back([&tb = tb] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_OK(tb->RegisterProcessMemoryRssCallback([](const Context&, telemetry::Int64Observer& o) {
          o.Observe(1);
          return Error();
        }));
        tb->ReceiverProducedItems->Add(Context::Background(), 1);
      }
    });
  }
  // Collects on the main thread while the workers run. The results are dropped because they depend
  // on timing.
  for (int i = 0; i < 20; ++i) (void)mem->Collect();
  // Join before checking the totals, since earlier counts could fall short. Destroying a thread
  // that is still joinable would also terminate the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(tb->RegistrationCount(), static_cast<size_t>(kThreads * kEach));
  auto got = mem->Collect();
  const auto* items = got.Find("kescol.receiver.produced.items");
  ASSERT_NE(items, nullptr);
  // Every add is made without attributes, so they all land in one point.
  ASSERT_EQ(items->int_points.size(), 1u);
  // Expects the full 100, so the earlier collections must not have reset the sum.
  EXPECT_EQ(items->int_points[0].value, kThreads * kEach);
}

}  // namespace
}  // namespace kes::service::metadata
