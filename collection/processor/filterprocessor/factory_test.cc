/*
 * Tests the factory from the outside: its type and stability levels, the contents of the default
 * config, the creation of a processor for each signal, and the path of an overridden function
 * table. Harness supplies the settings and captures log entries, which lets the tests check both
 * that a debug entry appears and that it stays away. One test also pins the state of a feature
 * gate in the global registry.
 */
#include "collection/processor/filterprocessor/factory.h"

#include <gtest/gtest.h>

#include <string>

#include "collection/processor/filterprocessor/filter_test_util.h"
#include "collection/processor/filterprocessor/internal/metadata/metadata.h"
#include "core/consumer/consumer.h"
#include "core/consumer/xconsumer.h"
#include "core/featuregate/registry.h"
#include "tools/testmain/status_matchers.h"

namespace kes::filterprocessor {
namespace {

using testutil::Harness;

TEST(Factory, TypeStabilityDefaults) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "filter");
  EXPECT_EQ(f->TracesStability(), component::StabilityLevelAlpha);
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevelAlpha);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevelAlpha);
  EXPECT_EQ(f->ProfilesStability(), component::StabilityLevelDevelopment);
  auto def = f->CreateDefaultConfig();
  const Config& cfg = confmap::ConfigAs<Config>(*def);
  EXPECT_EQ(cfg.ErrorMode, ktl::ErrorMode::Ignore());
  // A size check alone would still pass if a function vanished from the default table, because
  // both sides would shrink together. The name checks below catch that case.
  EXPECT_EQ(cfg.spanFunctions.size(), DefaultSpanFunctionsMap().size());
  EXPECT_EQ(cfg.resourceFunctions.size(), DefaultResourceFunctionsMap().size());
  EXPECT_TRUE(cfg.spanFunctions.contains("IsRootSpan"));
  EXPECT_TRUE(cfg.metricFunctions.contains("HasAttrKeyOnDatapoint"));
}

// The gate must be on and must refuse to be turned off; Set reports the refusal as a non-empty
// Error, whose exact text is pinned.
TEST(Factory, GateIsStable) {
  const auto& gate = metadata::ProcessorFilterDefaultErrorModeIgnoreFeatureGate();
  EXPECT_EQ(gate.ID(), "processor.filter.defaultErrorModeIgnore");
  EXPECT_TRUE(gate.IsEnabled());
  Error err = featuregate::GlobalRegistry().Set("processor.filter.defaultErrorModeIgnore", false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "feature gate \"processor.filter.defaultErrorModeIgnore\" is stable, can not be disabled");
}

// The default config has no conditions, and creation must still succeed. The next consumers do
// nothing but answer with an empty Error, which means success.
TEST(Factory, CreatesEverySignalMutatingData) {
  auto f = NewFactory();
  Harness h;
  auto cfg = f->CreateDefaultConfig();
  auto traces = f->CreateTraces(Context(), h.settings(), cfg, *consumer::NewTraces([](auto&, auto&) { return Error(); }));
  ASSERT_OK(traces);
  EXPECT_TRUE((*traces)->Capabilities().MutatesData);
  auto metrics =
      f->CreateMetrics(Context(), h.settings(), cfg, *consumer::NewMetrics([](auto&, auto&) { return Error(); }));
  ASSERT_OK(metrics);
  EXPECT_TRUE((*metrics)->Capabilities().MutatesData);
  auto logs = f->CreateLogs(Context(), h.settings(), cfg, *consumer::NewLogs([](auto&, auto&) { return Error(); }));
  ASSERT_OK(logs);
  auto profiles =
      f->CreateProfiles(Context(), h.settings(), cfg, *xconsumer::NewProfiles([](auto&, auto&) { return Error(); }));
  ASSERT_OK(profiles);
  EXPECT_TRUE((*profiles)->Capabilities().MutatesData);
  EXPECT_TRUE(h.Logged("non-default KTL trace functions have been registered in the \"filter\" processor").empty());
}

// An option that replaces a table sets its flag; creating a processor of a signal that uses the
// table then writes one debug entry naming the flags.
TEST(Factory, OverriddenTablesAreLogged) {
  // The option starts from a fresh default table, removes one function and sets the flag itself,
  // since nothing else would set it.
  auto f = NewFactoryWithOptions({[](FilterProcessorFactory& ff) {
    ff.spanFunctions = DefaultSpanFunctionsMap();
    ff.spanFunctions.erase("IsRootSpan");
    ff.defaultSpanFunctionsOverridden = true;
  }});
  auto def = f->CreateDefaultConfig();
  const Config& cfg = confmap::ConfigAs<Config>(*def);
  // Shows that the option's table, not the default one, reached the config.
  EXPECT_FALSE(cfg.spanFunctions.contains("IsRootSpan"));
  Harness h;
  ASSERT_OK(f->CreateTraces(Context(), h.settings(), f->CreateDefaultConfig(),
                            *consumer::NewTraces([](auto&, auto&) { return Error(); })));
  // The log signal looks at the resource and log flags, both still false, so this call must add no
  // entry.
  ASSERT_OK(f->CreateLogs(Context(), h.settings(), f->CreateDefaultConfig(),
                          *consumer::NewLogs([](auto&, auto&) { return Error(); })));
  auto entries = h.Logged("non-default KTL trace functions have been registered in the \"filter\" processor");
  // Exactly one entry: it comes from CreateTraces, and making the default configs logs nothing
  // under this message.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].entry.level, log::Level::kDebug);
  auto fields = entries[0].ContextMap();
  ASSERT_EQ(fields.size(), 3u);
  // The fields are compared by position, so they must keep the order of the Debug call in
  // create_traces.
  EXPECT_EQ(fields[0], (std::pair<std::string, log::Value>("resource", false)));
  EXPECT_EQ(fields[1], (std::pair<std::string, log::Value>("span", true)));
  EXPECT_EQ(fields[2], (std::pair<std::string, log::Value>("spanevent", false)));
  EXPECT_TRUE(h.Logged("non-default KTL log functions have been registered in the \"filter\" processor").empty());
}

}  // namespace
}  // namespace kes::filterprocessor
