#include "core/internal/componenttelemetry/builder.h"

#include <gtest/gtest.h>

#include "core/internal/telemetryapi/inmemory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::componenttelemetry {
namespace {

// A builder of two instruments, one of them refused by the meter for its name.
class testBuilder final : public Builder {
 public:
  explicit testBuilder(const component::TelemetrySettings& settings) {
    InitMeter(settings, "test/scope");
    Good = Keep(meter().Int64Counter("good_counter", {telemetry::WithUnit("{item}")}));
    Refused = Keep(meter().Int64Counter("1 bad name"));
    Level = Keep(meter().Int64ObservableGauge("level"));
    Ratio = Keep(meter().Float64ObservableGauge("ratio"));
  }
  std::shared_ptr<telemetry::Int64Counter> Good, Refused;
  std::shared_ptr<telemetry::Int64ObservableGauge> Level;
  std::shared_ptr<telemetry::Float64ObservableGauge> Ratio;

  using Builder::CreationErrors;
  using Builder::RegisterFloat64;
  using Builder::RegisterInt64;
  using Builder::RegistrationCount;
  using Builder::UnregisterAll;
};

TEST(BuilderTest, KeepsInstrumentsAndRefusals) {
  auto provider = std::make_shared<telemetry::InMemoryMeterProvider>();
  testBuilder b(component::TelemetrySettings{.MeterProvider = provider});
  ASSERT_NE(b.Good, nullptr);
  EXPECT_EQ(b.Refused, nullptr);
  EXPECT_TRUE(b.CreationErrors());
  b.Good->Add(Context(), 3);
  auto collected = provider->Collect();
  const auto* got = collected.Find("test/scope", "good_counter");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->int_points.at(0).value, 3);
}

TEST(BuilderTest, CallbacksObserveUntilUnregistered) {
  auto provider = std::make_shared<telemetry::InMemoryMeterProvider>();
  testBuilder b(component::TelemetrySettings{.MeterProvider = provider});
  ASSERT_FALSE(b.RegisterInt64(b.Level, [](const Context&, telemetry::Int64Observer& o) {
    o.Observe(7);
    return NewError("ignored");  // a callback's own error never reaches the meter
  }));
  ASSERT_OK(b.RegisterFloat64(b.Ratio, [](const Context&, telemetry::Float64Observer& o) {
    o.Observe(0.5);
    return Error();
  }));
  EXPECT_EQ(b.RegistrationCount(), 2u);
  auto collected = provider->Collect();
  EXPECT_OK(provider->LastCollectError());
  ASSERT_NE(collected.Find("level"), nullptr);
  EXPECT_EQ(collected.Find("level")->int_points.at(0).value, 7);
  ASSERT_NE(collected.Find("ratio"), nullptr);
  EXPECT_EQ(collected.Find("ratio")->float_points.at(0).value, 0.5);

  EXPECT_OK(b.UnregisterAll());
  EXPECT_EQ(b.RegistrationCount(), 0u);
  auto after = provider->Collect();
  EXPECT_TRUE(after.Find("level") == nullptr || after.Find("level")->int_points.empty());
}

TEST(BuilderTest, NoProviderRecordsNothing) {
  testBuilder b(component::TelemetrySettings{});
  EXPECT_NE(b.Good, nullptr);
  b.Good->Add(Context(), 1);
}

}  // namespace
}  // namespace kes::componenttelemetry
