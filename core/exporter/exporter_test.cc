/*
 * Checks what an exporter factory promises its callers: which create function runs, which
 * stability each signal reports, and which error comes back when a signal or a component type does
 * not fit. The exporters made here do nothing; where it matters, a tag number tells which create
 * function built one. SettingsFor supplies the component ID whose type part the factory compares
 * with its own type. The first two tests use the base factory, the last one the extended factory
 * with profiles and a deprecated alias.
 */
#include "core/exporter/exporter.h"

#include <gtest/gtest.h>

#include "core/confmap/config_interface.h"
#include "core/consumer/consumertest/nop.h"
#include "core/exporter/xexporter.h"
#include "core/pipeline/pipeline.h"
#include "tools/testmain/status_matchers.h"

namespace kes::exporter {
namespace {

// Minimal configuration for the factories under test. Its distinct type lets a test prove that the
// default configuration came from DefaultConfig.
struct TestConfig {
  std::string endpoint = "localhost:1";
  template <class V>
  void Visit(V& v) {
    v("endpoint", endpoint);
  }
};

component::ConfigPtr DefaultConfig() { return confmap::NewConfig(TestConfig{}); }

// The tag is set by the create function, so a test can tell apart two exporters of the same class.
class TestTraces final : public Traces {
 public:
  explicit TestTraces(int tag) : tag(tag) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeTraces(const Context&, const ptrace::Traces&) override { return Error(); }
  int tag;
};

class TestMetrics final : public Metrics {
 public:
  explicit TestMetrics(int tag) : tag(tag) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeMetrics(const Context&, const pmetric::Metrics&) override { return Error(); }
  int tag;
};

class TestLogs final : public Logs {
 public:
  explicit TestLogs(int tag) : tag(tag) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeLogs(const Context&, const plog::Logs&) override { return Error(); }
  int tag;
};

class TestProfiles final : public xexporter::Profiles {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  consumer::Capabilities Capabilities() const override { return {}; }
  Error ConsumeProfiles(const Context&, const pprofile::Profiles&) override { return Error(); }
};

// Builds settings that carry only an ID, parsed from text such as "test/a", where "test" is the
// type and "a" the name. Text that doesn't parse fails the running test, but the settings are
// still returned.
Settings SettingsFor(std::string_view id) {
  Settings set;
  component::ID parsed;
  EXPECT_OK(parsed.UnmarshalText(id));
  set.ID = parsed;
  return set;
}

// Registers traces twice, logs once and metrics not at all, so one factory covers an overridden, a
// plain and an absent signal.
TEST(FactoryTest, SignalsStabilityAndTypeCheck) {
  auto f = NewFactory(
      component::MustNewType("test"), DefaultConfig,
      {WithTraces(
           [](const Context&, const Settings&, const component::ConfigPtr&) -> Result<std::shared_ptr<Traces>> {
             return std::shared_ptr<Traces>(std::make_shared<TestTraces>(1));
           },
           component::StabilityLevelAlpha),
       WithTraces(
           [](const Context&, const Settings&, const component::ConfigPtr&) -> Result<std::shared_ptr<Traces>> {
             return std::shared_ptr<Traces>(std::make_shared<TestTraces>(2));
           },
           component::StabilityLevelBeta),
       WithLogs([](const Context&, const Settings&, const component::ConfigPtr&)
                    -> Result<std::shared_ptr<Logs>> { return std::shared_ptr<Logs>(std::make_shared<TestLogs>(3)); },
                component::StabilityLevelStable)});
  EXPECT_EQ(f->Type().String(), "test");
  EXPECT_TRUE(f->DeprecatedAlias().empty());
  auto cfg = f->CreateDefaultConfig();
  // The typed lookup gives null for any other configuration type, so this shows that the factory
  // called the function it was given.
  ASSERT_NE(confmap::TryConfigAs<TestConfig>(*cfg), nullptr);
  EXPECT_EQ(f->TracesStability(), component::StabilityLevelBeta);
  // No option was given for metrics, so its level stays undefined.
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevelUndefined);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevelStable);

  // The later option for a signal wins.
  auto traces = f->CreateTraces(Context(), SettingsFor("test/a"), cfg);
  // This check must stop the test on failure, because the next step dereferences the result.
  ASSERT_OK(traces);
  // The first dereference opens the result and the second the shared pointer. The downcast is
  // valid because both create functions registered for traces make a TestTraces; tag 2 shows that
  // the second one ran.
  EXPECT_EQ(static_cast<TestTraces&>(**traces).tag, 2);
  EXPECT_OK(f->CreateLogs(Context(), SettingsFor("test"), cfg));

  // An unsupported signal wins over a foreign type, and is the one shared error value.
  auto metrics = f->CreateMetrics(Context(), SettingsFor("other"), cfg);
  ASSERT_FALSE(metrics.ok());
  EXPECT_EQ(metrics.error(), pipeline::ErrSignalNotSupported());
  EXPECT_EQ(metrics.error().Message(), "telemetry type is not supported");

  // Traces are supported here, so the call gets as far as the type check, where "other" from
  // "other/x" differs from "test". The message quotes the whole ID, not just its type.
  auto foreign = f->CreateTraces(Context(), SettingsFor("other/x"), cfg);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().Message(), "component type mismatch: component ID \"other/x\" does not have type \"test\"");
}

// An error from the create function must reach the caller as it is, with no wrapping or added
// text.
TEST(FactoryTest, CreateErrorPassesThrough) {
  Error boom = NewError("cannot create");
  // The lambda holds boom by reference, which is valid because the factory is only called while
  // boom is still in scope.
  auto f =
      NewFactory(component::MustNewType("test"), DefaultConfig,
                 {WithMetrics([&](const Context&, const Settings&,
                                  const component::ConfigPtr&) -> Result<std::shared_ptr<Metrics>> { return boom; },
                              component::StabilityLevelDevelopment)});
  auto r = f->CreateMetrics(Context(), SettingsFor("test"), DefaultConfig());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), boom);
}

// Uses two extended factories: one with neither profiles nor alias, to show the defaults, and one
// with both.
TEST(ExtendedFactoryTest, ProfilesAndAlias) {
  auto plain = xexporter::NewFactory(
      component::MustNewType("test"), DefaultConfig,
      {xexporter::WithTraces(
          [](const Context&, const Settings&, const component::ConfigPtr&) -> Result<std::shared_ptr<Traces>> {
            return std::shared_ptr<Traces>(std::make_shared<TestTraces>(1));
          },
          component::StabilityLevelAlpha)});
  EXPECT_TRUE(plain->DeprecatedAlias().empty());
  EXPECT_EQ(plain->ProfilesStability(), component::StabilityLevelUndefined);
  // The ID has the right type, so the missing profiles option is the only reason for this error.
  auto none = plain->CreateProfiles(Context(), SettingsFor("test"), DefaultConfig());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), pipeline::ErrSignalNotSupported());
  EXPECT_EQ(plain->TracesStability(), component::StabilityLevelAlpha);

  // The factory's own type is "test_new" and its alias "test", so IDs of either type must pass the
  // type check.
  auto f = xexporter::NewFactory(
      component::MustNewType("test_new"), DefaultConfig,
      {xexporter::WithTraces(
           [](const Context&, const Settings&, const component::ConfigPtr&) -> Result<std::shared_ptr<Traces>> {
             return std::shared_ptr<Traces>(std::make_shared<TestTraces>(1));
           },
           component::StabilityLevelAlpha),
       xexporter::WithProfiles(
           [](const Context&, const Settings&,
              const component::ConfigPtr&) -> Result<std::shared_ptr<xexporter::Profiles>> {
             return std::shared_ptr<xexporter::Profiles>(std::make_shared<TestProfiles>());
           },
           component::StabilityLevelDevelopment),
       xexporter::WithDeprecatedTypeAlias(component::MustNewType("test"))});
  EXPECT_EQ(f->Type().String(), "test_new");
  EXPECT_EQ(f->DeprecatedAlias().String(), "test");
  EXPECT_EQ(f->ProfilesStability(), component::StabilityLevelDevelopment);
  // The alias is accepted by every create operation, the base signals included.
  EXPECT_OK(f->CreateTraces(Context(), SettingsFor("test/legacy"), DefaultConfig()));
  // Profiles are tried with the alias and then with the current type, as both must lead to the
  // same create function.
  EXPECT_OK(f->CreateProfiles(Context(), SettingsFor("test/legacy"), DefaultConfig()));
  EXPECT_OK(f->CreateProfiles(Context(), SettingsFor("test_new"), DefaultConfig()));
  // With an alias set, the mismatch message names both accepted types; without one, as in the
  // first test, it ends after the factory's own type.
  auto bad = f->CreateProfiles(Context(), SettingsFor("zipkin"), DefaultConfig());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "component type mismatch: component ID \"zipkin\" does not have type \"test_new\" or deprecated alias type "
            "\"test\"");
  // The alias lets an ID through the type check but adds no signal: "test" is accepted here, yet
  // metrics were never registered.
  EXPECT_EQ(f->CreateMetrics(Context(), SettingsFor("test"), DefaultConfig()).error(),
            pipeline::ErrSignalNotSupported());

  // An extended factory is a base factory of the kind.
  std::shared_ptr<Factory> as_base = f;
  EXPECT_EQ(as_base->TracesStability(), component::StabilityLevelAlpha);
  // Code that holds only the base pointer can get back to the profiles methods by this cast.
  EXPECT_NE(std::dynamic_pointer_cast<xexporter::Factory>(as_base), nullptr);
}

}  // namespace
}  // namespace kes::exporter
