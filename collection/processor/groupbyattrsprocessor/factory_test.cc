/*
 * Checks the factory from the outside: its type, stability levels and default config, how the
 * "keys" setting is decoded, and what the create calls return. Creation is tried with a working
 * meter provider and with one that refuses every instrument. The next consumers are stubs that
 * return no error, as no batch is sent through.
 */
#include "collection/processor/groupbyattrsprocessor/factory.h"

#include <gtest/gtest.h>

#include "collection/processor/groupbyattrsprocessor/internal/metadata/metadata.h"
#include "core/component/identifiable.h"
#include "core/confmap/confmap.h"
#include "core/confmap/yaml.h"
#include "core/consumer/consumer.h"
#include "core/internal/componenttelemetry/refusing_meter.h"
#include "core/telemetryapi/inmemory.h"
#include "core/telemetryapi/trace.h"
#include "tools/testmain/status_matchers.h"

namespace kes::groupbyattrsprocessor {
namespace {

// Uses a real in-memory meter provider, because creating the processor also creates its
// instruments; a test can swap in another provider to make that step fail.
processor::Settings Settings() {
  processor::Settings s;
  s.MeterProvider = std::make_shared<telemetry::InMemoryMeterProvider>();
  s.TracerProvider = telemetry::NewNoopTracerProvider();
  s.ID = component::NewID(metadata::Type());
  return s;
}

TEST(Factory, TypeStabilityDefaults) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "groupbyattrs");
  EXPECT_EQ(f->TracesStability(), component::StabilityLevelBeta);
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevelBeta);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevelBeta);
  EXPECT_TRUE(confmap::ConfigAs<Config>(*f->CreateDefaultConfig()).GroupByKeys.empty());
}

TEST(Factory, DecodesKeysAndRefusesOthers) {
  Config cfg;
  auto v = confmap::ParseYAML("keys: [a, b, a]");
  ASSERT_OK(v);
  ASSERT_OK(confmap::Conf::NewFromStringMap(*v).Unmarshal(cfg));
  // The repeated "a" is still there after decoding, since duplicates are dropped later, when the
  // processor is created.
  EXPECT_EQ(cfg.GroupByKeys, (std::vector<std::string>{"a", "b", "a"}));
  Config bad;
  auto w = confmap::ParseYAML("key: [a]");
  ASSERT_OK(w);
  // Unmarshal returns an error that converts to true, so this expects a failure: "key" is not a
  // known setting, and a misspelt name must not be ignored.
  EXPECT_TRUE(confmap::Conf::NewFromStringMap(*w).Unmarshal(bad));
}

TEST(Factory, CreatesEverySignalMutatingData) {
  auto f = NewFactory();
  // The default config has no keys, so this also shows that an empty list is accepted at creation.
  auto cfg = f->CreateDefaultConfig();
  auto traces = f->CreateTraces(Context(), Settings(), cfg, *consumer::NewTraces([](auto&, auto&) { return Error(); }));
  ASSERT_OK(traces);
  EXPECT_TRUE((*traces)->Capabilities().MutatesData);
  auto metrics =
      f->CreateMetrics(Context(), Settings(), cfg, *consumer::NewMetrics([](auto&, auto&) { return Error(); }));
  ASSERT_OK(metrics);
  EXPECT_TRUE((*metrics)->Capabilities().MutatesData);
  auto logs = f->CreateLogs(Context(), Settings(), cfg, *consumer::NewLogs([](auto&, auto&) { return Error(); }));
  ASSERT_OK(logs);
  EXPECT_TRUE((*logs)->Capabilities().MutatesData);
}

// Every instrument is attempted; the refusals, one per line, are the create call's error.
TEST(Factory, RefusedInstrumentsFailCreation) {
  auto set = Settings();
  set.MeterProvider = std::make_shared<componenttelemetry::RefusingMeterProvider>();
  auto p = NewFactory()->CreateLogs(Context(), set, CreateDefaultConfig(),
                                    *consumer::NewLogs([](auto&, auto&) { return Error(); }));
  // An ASSERT, because the error read on the next line exists only when creation failed.
  ASSERT_FALSE(p.ok());
  const std::string msg = p.error().Message();
  // The newline after the first name shows that another refusal follows, and the check below finds
  // a later one, so creation did not stop at the first.
  EXPECT_TRUE(msg.starts_with("refused kescol_processor_groupbyattrs_num_grouped_spans\n")) << msg;
  EXPECT_NE(msg.find("refused kescol_processor_groupbyattrs_metric_groups"), std::string::npos) << msg;
}

}  // namespace
}  // namespace kes::groupbyattrsprocessor
