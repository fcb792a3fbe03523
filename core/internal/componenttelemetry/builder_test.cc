/*
 * Checks Builder through a test builder whose table has a row for each instrument type. Static
 * assertions cover the table rules and the shapes derived from member types, so a mistake there
 * stops the compilation. The tests then build the table on an in-memory meter, a refusing meter or
 * no meter provider, and look at what is collected, which errors come back and how many
 * registrations remain. Observable instruments show values only when Collect runs after their
 * callbacks were registered.
 */
#include "core/internal/componenttelemetry/builder.h"

#include <gtest/gtest.h>

#include "core/internal/componenttelemetry/refusing_meter.h"
#include "core/telemetryapi/inmemory.h"
#include <initializer_list>
#include <string>
#include "tools/testmain/status_matchers.h"

namespace kes::componenttelemetry {
namespace {

// A builder with one instrument of every type.
class TestBuilder final : public Builder {
 public:
  // The members start null; New fills each one through the table row that points at it.
  std::shared_ptr<telemetry::Int64Counter> IntCounter;
  std::shared_ptr<telemetry::Float64Counter> FloatCounter;
  std::shared_ptr<telemetry::Int64UpDownCounter> IntUpDown;
  std::shared_ptr<telemetry::Float64UpDownCounter> FloatUpDown;
  std::shared_ptr<telemetry::Int64Histogram> IntHistogram;
  std::shared_ptr<telemetry::Float64Histogram> FloatHistogram;
  std::shared_ptr<telemetry::Int64Gauge> IntGauge;
  std::shared_ptr<telemetry::Float64Gauge> FloatGauge;
  std::shared_ptr<telemetry::Int64ObservableCounter> IntObservableCounter;
  std::shared_ptr<telemetry::Float64ObservableCounter> FloatObservableCounter;
  std::shared_ptr<telemetry::Int64ObservableUpDownCounter> IntObservableUpDown;
  std::shared_ptr<telemetry::Float64ObservableUpDownCounter> FloatObservableUpDown;
  std::shared_ptr<telemetry::Int64ObservableGauge> Level;
  std::shared_ptr<telemetry::Float64ObservableGauge> Ratio;

  using Builder::Register;
};

using B = TestBuilder;
using K = InstrumentKind;
using N = NumberKind;

// Given to int_histogram but not to float_histogram, so one table covers both explicit and default
// boundaries.
constexpr double kBounds[] = {1, 10, 100};

// The shape assertions below index the rows by position, so inserting or moving a row shifts them.
// Rows 0 to 7 are synchronous and rows 8 to 13 observable.
constexpr Instrument<B> kTable[] = {
    {&B::IntCounter, "int_counter", "Int counter.", "{item}"},
    {&B::FloatCounter, "float_counter", "Float counter.", "s"},
    {&B::IntUpDown, "int_up_down", "Int up-down.", "{request}"},
    {&B::FloatUpDown, "float_up_down", "Float up-down.", "1"},
    {&B::IntHistogram, "int_histogram", "Int histogram.", "By", kBounds},
    {&B::FloatHistogram, "float_histogram", "Float histogram.", "s"},
    {&B::IntGauge, "int_gauge", "Int gauge.", "{thing}"},
    {&B::FloatGauge, "float_gauge", "Float gauge.", "1"},
    {&B::IntObservableCounter, "int_observable_counter", "Int observable counter.", "By"},
    {&B::FloatObservableCounter, "float_observable_counter", "Float observable counter.", "s"},
    {&B::IntObservableUpDown, "int_observable_up_down", "Int observable up-down.", "{item}"},
    {&B::FloatObservableUpDown, "float_observable_up_down", "Float observable up-down.", "1"},
    {&B::Level, "level", "Level.", "{item}"},
    {&B::Ratio, "ratio", "Ratio.", "1"},
};
static_assert(WellFormed<B>(kTable));

// The shape of every row comes from its member's type.
static_assert(kTable[0].Shape() == InstrumentShape{K::kCounter, false, N::kInt64});
static_assert(kTable[1].Shape() == InstrumentShape{K::kCounter, false, N::kFloat64});
static_assert(kTable[2].Shape() == InstrumentShape{K::kUpDownCounter, false, N::kInt64});
static_assert(kTable[3].Shape() == InstrumentShape{K::kUpDownCounter, false, N::kFloat64});
static_assert(kTable[4].Shape() == InstrumentShape{K::kHistogram, false, N::kInt64});
static_assert(kTable[5].Shape() == InstrumentShape{K::kHistogram, false, N::kFloat64});
static_assert(kTable[6].Shape() == InstrumentShape{K::kGauge, false, N::kInt64});
static_assert(kTable[7].Shape() == InstrumentShape{K::kGauge, false, N::kFloat64});
static_assert(kTable[8].Shape() == InstrumentShape{K::kCounter, true, N::kInt64});
static_assert(kTable[9].Shape() == InstrumentShape{K::kCounter, true, N::kFloat64});
static_assert(kTable[10].Shape() == InstrumentShape{K::kUpDownCounter, true, N::kInt64});
static_assert(kTable[11].Shape() == InstrumentShape{K::kUpDownCounter, true, N::kFloat64});
static_assert(kTable[12].Shape() == InstrumentShape{K::kGauge, true, N::kInt64});
static_assert(kTable[13].Shape() == InstrumentShape{K::kGauge, true, N::kFloat64});

// Tables a builder refuses at compile time.
constexpr Instrument<B> kUnnamed[] = {{&B::IntCounter, "", "d", "1"}};
// Each refused table breaks a single rule, so its assertion tests that rule alone. Here the
// members differ and the name repeats; in kSameMember the names differ and the member repeats.
constexpr Instrument<B> kSameName[] = {{&B::IntCounter, "a", "d", "1"}, {&B::FloatCounter, "a", "d", "1"}};
constexpr Instrument<B> kSameMember[] = {{&B::IntCounter, "a", "d", "1"}, {&B::IntCounter, "b", "d", "1"}};
constexpr Instrument<B> kBoundsOnCounter[] = {{&B::IntCounter, "a", "d", "1", kBounds}};
static_assert(!WellFormed<B>(kUnnamed));
static_assert(!WellFormed<B>(kSameName));
static_assert(!WellFormed<B>(kSameMember));
static_assert(!WellFormed<B>(kBoundsOnCounter));

// Fixes the scope to the one under which the first test looks up its metrics, and defaults to the
// full table without options.
Result<std::shared_ptr<B>> NewTestBuilder(const component::TelemetrySettings& settings,
                                          std::span<const Instrument<B>> table = kTable,
                                          const std::vector<Option<B>>& options = {}) {
  return Builder::New<B>(settings, "test/scope", table, options);
}

// Feeds each instrument once and compares the collected metric with its table row, so a row wired
// to the wrong type, unit or description shows up under its name.
TEST(BuilderTest, CreatesEveryInstrumentOfTheTable) {
  auto provider = std::make_shared<telemetry::InMemoryMeterProvider>();
  // Counts the option's runs, since an option that was never called would also never fail the
  // check inside it.
  int applied = 0;
  auto tb = NewTestBuilder(component::TelemetrySettings{.MeterProvider = provider}, kTable,
                           {[&](B& b) {
                             EXPECT_EQ(b.IntCounter, nullptr);  // options run before the creations
                             ++applied;
                           }});
  ASSERT_OK(tb);
  EXPECT_EQ(applied, 1);
  // Each synchronous instrument gets exactly one recording, which is what the check for a single
  // point per metric below relies on.
  const Context ctx;
  (*tb)->IntCounter->Add(ctx, 3);
  (*tb)->FloatCounter->Add(ctx, 1.5);
  (*tb)->IntUpDown->Add(ctx, -2);
  (*tb)->FloatUpDown->Add(ctx, 0.25);
  (*tb)->IntHistogram->Record(ctx, 50);
  (*tb)->FloatHistogram->Record(ctx, 0.5);
  (*tb)->IntGauge->Record(ctx, 7);
  (*tb)->FloatGauge->Record(ctx, 0.75);
  // The list's element type converts the three different observable types to their common
  // Int64Observable, so one loop and one callback serve them all.
  for (const auto& inst : std::initializer_list<std::shared_ptr<telemetry::Int64Observable>>{
           (*tb)->IntObservableCounter, (*tb)->IntObservableUpDown, (*tb)->Level}) {
    ASSERT_NE(inst, nullptr);
    ASSERT_OK((*tb)->Register(inst, [](const Context&, telemetry::Int64Observer& o) {
      o.Observe(4);
      return Error();
    }));
  }
  // The float64 observables need their own loop, because Register picks its overload, and with it
  // the callback type, from the instrument's base.
  for (const auto& inst : std::initializer_list<std::shared_ptr<telemetry::Float64Observable>>{
           (*tb)->FloatObservableCounter, (*tb)->FloatObservableUpDown, (*tb)->Ratio}) {
    ASSERT_NE(inst, nullptr);
    ASSERT_OK((*tb)->Register(inst, [](const Context&, telemetry::Float64Observer& o) {
      o.Observe(0.5);
      return Error();
    }));
  }

  struct Want {
    telemetry::MetricKind kind;
    bool monotonic;
  };
  // Maps a row's shape to the metric it should be collected as. Counters and up-down counters both
  // become sums and differ only in monotonic: row 0 gives kSum with true, row 2 gives kSum with
  // false. Whether the instrument is observable makes no difference.
  auto want = [](InstrumentShape s) -> Want {
    switch (s.kind) {
      case K::kCounter: return {telemetry::MetricKind::kSum, true};
      case K::kUpDownCounter: return {telemetry::MetricKind::kSum, false};
      case K::kHistogram: return {telemetry::MetricKind::kHistogram, false};
      case K::kGauge: return {telemetry::MetricKind::kGauge, false};
    }
    // The four kinds all return above; this gives the lambda a value on the remaining path.
    return {};
  };
  // Collecting runs the registered callbacks, so it has to come after both registration loops and
  // all recordings.
  auto collected = provider->Collect();
  ASSERT_OK(provider->LastCollectError());
  for (const auto& row : kTable) {
    const auto* got = collected.Find("test/scope", row.name);
    ASSERT_NE(got, nullptr) << row.name;
    EXPECT_EQ(got->description, row.description) << row.name;
    EXPECT_EQ(got->unit, row.unit) << row.name;
    EXPECT_EQ(got->kind, want(row.Shape()).kind) << row.name;
    // The monotonic flag is compared for sums alone, as it has no meaning for gauges and
    // histograms.
    if (got->kind == telemetry::MetricKind::kSum) {
      EXPECT_EQ(got->monotonic, want(row.Shape()).monotonic) << row.name;
    }
    // Histograms keep their points in histogram_points and are checked after the loop. For the
    // others the int and float points are added up, so a single point is expected whichever number
    // type the row has.
    if (got->kind != telemetry::MetricKind::kHistogram) {
      EXPECT_EQ(got->is_float, row.Shape().number == N::kFloat64) << row.name;
      EXPECT_EQ(got->int_points.size() + got->float_points.size(), 1u) << row.name;
    }
  }
  // Spot checks of values: 3 comes from the counter's one Add, while 4 and 0.5 come from
  // callbacks. 0.5 is exact in binary, so plain equality works for it.
  EXPECT_EQ(collected.Find("int_counter")->int_points.at(0).value, 3);
  EXPECT_EQ(collected.Find("level")->int_points.at(0).value, 4);
  EXPECT_EQ(collected.Find("ratio")->float_points.at(0).value, 0.5);
  const auto* hist = collected.Find("int_histogram");
  ASSERT_EQ(hist->histogram_points.size(), 1u);
  EXPECT_EQ(hist->histogram_points[0].bounds, (std::vector<double>{1, 10, 100}));
  // This row has no bounds, so Options adds no boundaries option and the meter's defaults must
  // appear.
  const auto* defaults = collected.Find("float_histogram");
  ASSERT_EQ(defaults->histogram_points.size(), 1u);
  EXPECT_EQ(defaults->histogram_points[0].bounds, telemetry::DefaultHistogramBoundaries());
  // Ends the six registrations made above, three for each number type.
  EXPECT_OK((*tb)->Shutdown());
}

// New has to carry on past a refusal: with a meter that refuses everything, the message must hold
// a line for each row, not just the first.
TEST(BuilderTest, RefusalsAreJoinedInTableOrder) {
  auto tb = NewTestBuilder(component::TelemetrySettings{.MeterProvider = std::make_shared<RefusingMeterProvider>()});
  ASSERT_FALSE(tb.ok());
  std::string want;
  // Only later rows get a leading newline, so the text starts with "refused int_counter",
  // continues with "refused float_counter" on the next line and has no newline at the end.
  for (const auto& row : kTable) want += (want.empty() ? "refused " : "\nrefused ") + std::string(row.name);
  EXPECT_EQ(tb.error().Message(), want);

  // One refused name among accepted ones fails the whole builder with that one refusal.
  constexpr Instrument<B> kOneBad[] = {{&B::IntCounter, "good_counter", "d", "{item}"},
                                       {&B::FloatCounter, "1 bad name", "d", "1"}};
  auto one = NewTestBuilder(
      component::TelemetrySettings{.MeterProvider = std::make_shared<telemetry::InMemoryMeterProvider>()}, kOneBad);
  ASSERT_FALSE(one.ok());
  // The meter's wording is left open: the refused name has to appear and the accepted one must
  // not.
  EXPECT_NE(one.error().Message().find("1 bad name"), std::string::npos) << one.error().Message();
  EXPECT_EQ(one.error().Message().find("good_counter"), std::string::npos) << one.error().Message();
}

// Follows two callbacks from registration through a collection to Shutdown, one for each Register
// overload.
TEST(BuilderTest, CallbacksObserveUntilShutdown) {
  auto provider = std::make_shared<telemetry::InMemoryMeterProvider>();
  auto tb = NewTestBuilder(component::TelemetrySettings{.MeterProvider = provider});
  ASSERT_OK(tb);
  // Refers to the object tb owns, so it is valid only while tb holds it.
  B& b = **tb;
  ASSERT_OK(b.Register(b.Level, [](const Context&, telemetry::Int64Observer& o) {
    o.Observe(7);
    return NewError("ignored");  // a callback's own error never reaches the meter
  }));
  ASSERT_OK(b.Register(b.Ratio, [](const Context&, telemetry::Float64Observer& o) {
    o.Observe(0.5);
    return Error();
  }));
  EXPECT_EQ(b.RegistrationCount(), 2u);
  auto collected = provider->Collect();
  // The level callback returned an error, so an OK result here shows that the wrapper dropped it;
  // the 7 it observed first must still arrive.
  EXPECT_OK(provider->LastCollectError());
  ASSERT_NE(collected.Find("level"), nullptr);
  EXPECT_EQ(collected.Find("level")->int_points.at(0).value, 7);
  ASSERT_NE(collected.Find("ratio"), nullptr);
  EXPECT_EQ(collected.Find("ratio")->float_points.at(0).value, 0.5);

  EXPECT_OK(b.Shutdown());
  EXPECT_EQ(b.RegistrationCount(), 0u);
  auto after = provider->Collect();
  // Accepts both a metric that is gone and one that is still listed without points, as either
  // means the callback no longer ran.
  EXPECT_TRUE(after.Find("level") == nullptr || after.Find("level")->int_points.empty());
}

// The provider creates instruments on an in-memory meter and refuses only callbacks, so New
// succeeds and the failure comes from Register alone.
TEST(BuilderTest, RefusedRegistrationLeavesNoRegistration) {
  auto provider =
      std::make_shared<RefusingMeterProvider>(std::make_shared<telemetry::InMemoryMeterProvider>(), "no callbacks");
  auto tb = NewTestBuilder(component::TelemetrySettings{.MeterProvider = provider});
  ASSERT_OK(tb);
  Error err = (*tb)->Register((*tb)->Level, [](const Context&, telemetry::Int64Observer&) { return Error(); });
  EXPECT_EQ(err.Message(), "no callbacks");
  // Add returns the refusal before it stores anything, so Shutdown would have nothing to end.
  EXPECT_EQ((*tb)->RegistrationCount(), 0u);
  // An instrument that was never created cannot be observed.
  EXPECT_TRUE((*tb)->Register(std::shared_ptr<telemetry::Int64ObservableGauge>(),
                              [](const Context&, telemetry::Int64Observer&) { return Error(); }));
}

TEST(BuilderTest, NoProviderRecordsNothing) {
  auto tb = NewTestBuilder(component::TelemetrySettings{});
  ASSERT_OK(tb);
  // Without a provider the instrument must still exist, so that components can record through it
  // unconditionally; Enabled then reports that nothing listens.
  ASSERT_NE((*tb)->IntCounter, nullptr);
  (*tb)->IntCounter->Add(Context(), 1);
  EXPECT_FALSE((*tb)->IntCounter->Enabled(Context()));
}

}  // namespace
}  // namespace kes::componenttelemetry
