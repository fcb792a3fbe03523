/*
 * Checks what the derived component settings really emit, using in-memory sinks in place of real
 * exporters. Each test makes a fresh Telemetry, derives settings from its set, writes through the
 * derived logger, tracer or meter, and reads the result back from the sinks underneath. The
 * original and the derived settings share those sinks, so one test can compare entries from both
 * in the order they were written. Feature gates are process-wide state, so the test that turns one
 * on does it through GateSetting, which restores the old value when the test ends.
 */
#include "core/service/internal/componentattribute/componentattribute.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/featuregate/registry.h"
#include "core/log/observer.h"
#include "core/telemetryapi/inmemory.h"
#include "core/service/internal/metadata/feature_gates.h"
#include "tools/testmain/status_matchers.h"

namespace kes::service::componentattribute {
namespace {

namespace ta = telemetry::attribute;

// Holds a gate at a given value for the lifetime of the object. The old value is read in the
// initializer list, before the body calls Set, and the destructor puts it back even when an ASSERT
// leaves the test early.
class GateSetting {
 public:
  GateSetting(const featuregate::Gate& g, bool on) : id_(g.ID()), was_(g.IsEnabled()) {
    // Set returns an error that converts to true on failure, so EXPECT_FALSE here means the gate
    // was found and changed.
    EXPECT_FALSE(featuregate::GlobalRegistry().Set(id_, on));
  }
  ~GateSetting() { EXPECT_FALSE(featuregate::GlobalRegistry().Set(id_, was_)); }

 private:
  std::string id_;
  bool was_;
};

// Field keys and texts of an entry, in order.
std::vector<std::pair<std::string, std::string>> Fields(const log::LoggedEntry& e) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : e.ContextMap()) {
    // Only string and int64 values are turned into text. Another type becomes "?", so it shows up
    // as a mismatch in the comparison instead of vanishing from the list.
    if (const auto* s = v.Get<std::string>()) {
      out.emplace_back(k, *s);
    } else if (const auto* i = v.Get<int64_t>()) {
      out.emplace_back(k, std::to_string(*i));
    } else {
      out.emplace_back(k, "?");
    }
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The attributes are listed out of key order here, while the expectations below have them sorted:
// component.id, component.kind, pipeline.id, signal.
ta::Set ProcessorAttrs() {
  return ta::NewSet({ta::String("kescol.component.kind", "processor"), ta::String("kescol.signal", "traces"),
                     ta::String("kescol.pipeline.id", "traces/a"), ta::String("kescol.component.id", "batch")});
}

// The service's side of a test: the three sinks, plus settings that write into them. The sinks are
// kept by their concrete types so that a test can read back what arrived.
struct Telemetry {
  std::shared_ptr<log::ObservedLogs> logs;
  std::shared_ptr<telemetry::InMemoryTracerProvider> tracer = std::make_shared<telemetry::InMemoryTracerProvider>();
  std::shared_ptr<telemetry::InMemoryMeterProvider> meter = std::make_shared<telemetry::InMemoryMeterProvider>();
  component::TelemetrySettings set;
  Telemetry() {
    auto [core, observed] = log::NewObserver(log::Level::kDebug);
    logs = observed;
    // "before" is attached ahead of the derivation, so it must come first in each entry and
    // survive any dropping of attributes.
    set.Logger = log::Logger(core, "svc").With(log::String("before", "x"));
    set.TracerProvider = tracer;
    set.MeterProvider = meter;
  }
};

TEST(ComponentAttributeTest, LoggerFieldOrder) {
  Telemetry t;
  auto set = TelemetrySettingsWithAttributes(t.set, ProcessorAttrs());
  EXPECT_EQ(set.Logger.Name(), "svc");
  // Adds one field through With and one at the call itself, to pin the full order: fields from
  // before the derivation, the attributes, With fields, then call fields.
  set.Logger.With(log::String("later", "y")).Info("hello", log::Int64("own", 1));
  auto all = t.logs->All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(Fields(all[0]), (Pairs{{"before", "x"},
                                   {"kescol.component.id", "batch"},
                                   {"kescol.component.kind", "processor"},
                                   {"kescol.pipeline.id", "traces/a"},
                                   {"kescol.signal", "traces"},
                                   {"later", "y"},
                                   {"own", "1"}}));
  // The attributes travel in one scope-attributes field that log-record cores can recognise.
  const ScopeAttributesField* scope = nullptr;
  // The check reads the raw context because ContextMap has already flattened the inline object
  // into separate keys, where the carrying field can no longer be seen.
  for (const auto& f : all[0].context) {
    if (const auto* s = AsScopeAttributesField(f)) scope = s;
  }
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(scope->Attributes(), ProcessorAttrs().ToSlice());
  EXPECT_EQ(scope->Fields().size(), 4u);
  // The service's logger is left as it was.
  t.set.Logger.Info("plain");
  EXPECT_EQ(Fields(t.logs->All()[1]), (Pairs{{"before", "x"}}));
}

TEST(ComponentAttributeTest, DropInjectedAttributesKeepsLaterFields) {
  Telemetry t;
  auto set = TelemetrySettingsWithAttributes(t.set, ProcessorAttrs());
  // Both loggers branch from the same derived logger, so dropping attributes from a must change
  // neither b nor a itself.
  auto a = set.Logger.With(log::String("a", "1"));
  auto b = set.Logger.With(log::String("b", "2"));
  component::TelemetrySettings sa = set;
  sa.Logger = a;
  // "no.such.key" is not among the attributes and must simply have no effect.
  auto dropped = telemetry::DropInjectedAttributes(sa, {"kescol.signal", "kescol.pipeline.id", "no.such.key"});
  dropped.Logger.Info("dropped");
  b.Info("b");
  a.Info("a");
  auto all = t.logs->All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(
      Fields(all[0]),
      (Pairs{{"before", "x"}, {"kescol.component.id", "batch"}, {"kescol.component.kind", "processor"}, {"a", "1"}}));
  EXPECT_EQ(Fields(all[1]), (Pairs{{"before", "x"},
                                   {"kescol.component.id", "batch"},
                                   {"kescol.component.kind", "processor"},
                                   {"kescol.pipeline.id", "traces/a"},
                                   {"kescol.signal", "traces"},
                                   {"b", "2"}}));
  // Six fields: "before", the four attributes and "a". The drop above left this logger whole.
  EXPECT_EQ(Fields(all[2]).size(), 6u);

  // Every key dropped: no component attribute, the added fields stay.
  auto none = telemetry::DropInjectedAttributes(
      sa, {"kescol.component.id", "kescol.component.kind", "kescol.pipeline.id", "kescol.signal"});
  none.Logger.Info("none");
  EXPECT_EQ(Fields(t.logs->All()[3]), (Pairs{{"before", "x"}, {"a", "1"}}));
  // A key that matches nothing gives an equivalent logger.
  auto same = telemetry::DropInjectedAttributes(sa, {"nothing"});
  same.Logger.Info("same");
  EXPECT_EQ(Fields(t.logs->All()[4]), Fields(t.logs->All()[2]));
}

TEST(ComponentAttributeTest, EmptyAttributeSet) {
  Telemetry t;
  auto set = TelemetrySettingsWithAttributes(t.set, ta::EmptySet());
  set.Logger.Info("m");
  EXPECT_EQ(Fields(t.logs->All()[0]), (Pairs{{"before", "x"}}));
  // With no injected attributes, the caller's own attribute must be the only one on the scope.
  auto tracer =
      set.TracerProvider->Tracer("scope", {telemetry::WithInstrumentationAttributes({ta::String("own", "1")})});
  tracer->Start(Context::Background(), "span").second->End();
  auto spans = t.tracer->Ended();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].scope.attributes.Encoded(), "own=1");
}

TEST(ComponentAttributeTest, TracersCarryTheAttributesAndCallerWins) {
  Telemetry t;
  auto set = TelemetrySettingsWithAttributes(t.set, ProcessorAttrs());
  // kescol.signal is both injected ("traces") and given by the caller ("mine"). The scope must
  // hold it once, as "mine", with x=y added beside the other three injected keys.
  auto tracer = set.TracerProvider->Tracer(
      "my.scope",
      {telemetry::WithInstrumentationVersion("v1"),
       telemetry::WithInstrumentationAttributes({ta::String("kescol.signal", "mine"), ta::String("x", "y")})});
  tracer->Start(Context::Background(), "span").second->End();
  auto spans = t.tracer->Ended();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].scope_name, "my.scope");
  EXPECT_EQ(spans[0].scope.version, "v1");
  EXPECT_EQ(spans[0].scope.attributes.Encoded(),
            "kescol.component.id=batch,kescol.component.kind=processor,kescol.pipeline.id=traces/a,"
            "kescol.signal=mine,x=y");

  const auto* unwrapper = dynamic_cast<const TracerProviderUnwrapper*>(set.TracerProvider.get());
  ASSERT_NE(unwrapper, nullptr);
  // The wrapper must hand out the very provider it was given, compared here by pointer.
  EXPECT_EQ(unwrapper->Unwrap(), t.tracer);

  auto dropped = telemetry::DropInjectedAttributes(set, {"kescol.pipeline.id"});
  dropped.TracerProvider->Tracer("other")->Start(Context::Background(), "s2").second->End();
  spans = t.tracer->Ended();
  ASSERT_EQ(spans.size(), 2u);
  // kescol.signal is "traces" again: the value "mine" belonged to that one tracer and not to the
  // provider.
  EXPECT_EQ(spans[1].scope.attributes.Encoded(),
            "kescol.component.id=batch,kescol.component.kind=processor,kescol.signal=traces");
}

TEST(ComponentAttributeTest, MetersCarryTheAttributesOnlyWithTheGate) {
  {
    Telemetry t;
    auto set = TelemetrySettingsWithAttributes(t.set, ProcessorAttrs());
    EXPECT_EQ(set.MeterProvider, t.meter);  // gate off: the service's own provider
    auto dropped = telemetry::DropInjectedAttributes(set, {"kescol.signal"});
    EXPECT_EQ(dropped.MeterProvider, t.meter);
  }
  // The gate goes on before the settings are derived, since the derivation is what decides whether
  // the meter provider is wrapped.
  GateSetting on(metadata::TelemetryNewPipelineTelemetryFeatureGate(), true);
  Telemetry t;
  auto set = TelemetrySettingsWithAttributes(t.set, ProcessorAttrs());
  ASSERT_NE(set.MeterProvider, t.meter);
  auto c = set.MeterProvider
               ->Meter("m", {telemetry::WithInstrumentationAttributes({ta::String("kescol.component.id", "own")})})
               ->Int64Counter("c");
  ASSERT_OK(c);
  (*c)->Add(Context::Background(), 1);
  auto dropped = telemetry::DropInjectedAttributes(set, {"kescol.signal", "kescol.pipeline.id"});
  auto d = dropped.MeterProvider->Meter("m")->Int64Counter("c");
  ASSERT_OK(d);
  (*d)->Add(Context::Background(), 2);
  auto got = t.meter->Collect();
  std::vector<std::string> scopes;
  for (const auto& s : got.scopes) scopes.push_back(s.scope.attributes.Encoded());
  // Both meters are named "m" and both counters "c", yet two scopes are collected because their
  // attributes differ. In the first the caller's "own" replaces "batch"; the second lacks the two
  // dropped keys.
  EXPECT_EQ(scopes, (std::vector<std::string>{
                        "kescol.component.id=own,kescol.component.kind=processor,kescol.pipeline.id=traces/a,"
                        "kescol.signal=traces",
                        "kescol.component.id=batch,kescol.component.kind=processor"}));
}

}  // namespace
}  // namespace kes::service::componentattribute
