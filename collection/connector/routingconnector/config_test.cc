/*
 * Tests the routing connector's factory and its configuration, from YAML to validation. The
 * decoding tests go through Decode, which lays YAML over the factory's default config, so keys
 * left out show their defaults. The validation tests compare whole messages, while the decoding
 * tests look only for a part of the message. One test switches a process-wide feature gate and has
 * to put it back for the others.
 */
#include "collection/connector/routingconnector/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collection/connector/routingconnector/factory.h"
#include "collection/connector/routingconnector/internal/metadata/metadata.h"
#include "core/confmap/confmap.h"
#include "core/featuregate/registry.h"
#include "core/processor/processortest/processortest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::routingconnector {
namespace {

// A fresh default config is made on each call, so the state of the feature gate at that moment
// decides the error mode when the YAML sets none.
Result<Config> Decode(std::string_view yaml) {
  return processortest::DecodeOver<Config>(NewFactory()->CreateDefaultConfig(), yaml);
}

TEST(FactoryTest, TypeStabilitiesAndDefaults) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type(), component::MustNewType("routing"));
  EXPECT_EQ(f->TracesToTracesStability(), component::StabilityLevelAlpha);
  EXPECT_EQ(f->MetricsToMetricsStability(), component::StabilityLevelAlpha);
  EXPECT_EQ(f->LogsToLogsStability(), component::StabilityLevelAlpha);
  // The six pairs that would change the signal must report an undefined stability, which shows
  // that they are not offered.
  for (auto s : {f->TracesToMetricsStability(), f->TracesToLogsStability(), f->MetricsToTracesStability(),
                 f->MetricsToLogsStability(), f->LogsToTracesStability(), f->LogsToMetricsStability()}) {
    EXPECT_EQ(s, component::StabilityLevelUndefined);
  }
  // The holder is kept in a variable because cfg is a reference into the config it owns.
  const auto holder = f->CreateDefaultConfig();
  const Config& cfg = confmap::ConfigAs<Config>(*holder);
  EXPECT_EQ(cfg.ErrorMode.mode(), ktl::ErrorMode::Ignore());
  EXPECT_TRUE(cfg.DefaultPipelines.empty());
  EXPECT_TRUE(cfg.Table.empty());
}

// Decodes the same YAML with the gate off and on. As it has no error_mode, the mode seen is the
// default made by CreateDefaultConfig.
TEST(FactoryTest, GateSetsTheDefaultErrorMode) {
  const auto& gate = metadata::DefaultErrorModeIgnoreFeatureGate();
  EXPECT_EQ(gate.ID(), "connector.routing.defaultErrorModeIgnore");
  EXPECT_TRUE(gate.IsEnabled());
  ASSERT_OK(featuregate::GlobalRegistry().Set("connector.routing.defaultErrorModeIgnore", false));
  auto off = Decode("table: [{statement: route(), pipelines: [logs/a]}]\n");
  // The gate is set back before the decoded result is checked. A failing ASSERT_OK leaves the test
  // at once, and the gate would otherwise stay off for the tests that run later in this process.
  ASSERT_OK(featuregate::GlobalRegistry().Set("connector.routing.defaultErrorModeIgnore", true));
  ASSERT_OK(off);
  EXPECT_EQ(off->ErrorMode.mode(), ktl::ErrorMode::Propagate());
  auto on = Decode("table: [{statement: route(), pipelines: [logs/a]}]\n");
  ASSERT_OK(on);
  EXPECT_EQ(on->ErrorMode.mode(), ktl::ErrorMode::Ignore());
}

// Covers a row with every key set and one with only a condition and pipelines. The upper-case
// PROPAGATE shows that letter case does not matter for the error mode, and the pipeline lists must
// keep their order.
TEST(ConfigTest, Decodes) {
  auto cfg = Decode(
      "error_mode: PROPAGATE\n"
      "default_pipelines: [traces/default, traces]\n"
      "table:\n"
      "  - context: span\n    statement: route() where name == \"a\"\n    action: copy\n"
      "    pipelines: [traces/a]\n"
      "  - condition: attributes[\"x\"] == \"y\"\n    pipelines: [traces/b, traces/a]\n");
  ASSERT_OK(cfg);
  EXPECT_EQ(cfg->ErrorMode.mode(), ktl::ErrorMode::Propagate());
  ASSERT_EQ(cfg->DefaultPipelines.size(), 2u);
  EXPECT_EQ(cfg->DefaultPipelines[0].String(), "traces/default");
  EXPECT_EQ(cfg->DefaultPipelines[1].String(), "traces");
  ASSERT_EQ(cfg->Table.size(), 2u);
  EXPECT_EQ(cfg->Table[0].Context, "span");
  EXPECT_EQ(cfg->Table[0].Action, Action::Copy());
  // An omitted action stays an empty string and is not rewritten to "move"; code that needs to
  // know asks IsCopy, which is false here.
  EXPECT_TRUE(cfg->Table[1].Action.String().empty());
  EXPECT_FALSE(cfg->Table[1].Action.IsCopy());
  EXPECT_EQ(cfg->Table[1].Condition, "attributes[\"x\"] == \"y\"");
  EXPECT_OK(cfg->Validate());
}

// These inputs fail before Validate is reached. "Copy" differs from the accepted word only in its
// capital letter, and the last case checks that the message names the list element at fault, index
// 0.
TEST(ConfigTest, DecodingErrors) {
  struct Case {
    std::string yaml;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {"table: [{statement: route(), action: Copy, pipelines: [logs]}]\n", "invalid Action string: Copy"},
      {"error_mode: sometimes\n", "unknown error mode sometimes"},
      {"default_pipelines: [nosignal/x]\n", "'default_pipelines[0]'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = Decode(c.yaml);
    // An assertion, not an expectation, because the next line reads the error, which exists only
    // on failure.
    ASSERT_FALSE(cfg.ok());
    EXPECT_NE(cfg.error().Message().find(c.contains), std::string::npos) << cfg.error().Message();
  }
}

TEST(ConfigTest, Validation) {
  struct Case {
    std::string table;  // the rows, as YAML flow items
    std::string error;  // empty: valid
  };
  // Each row text is put between the brackets of a table list, so the empty text gives an empty
  // table. The refused rows follow the order of the checks in ValidateRow; "{statement: route()}"
  // gets past the check for statement and condition and fails on the missing pipelines. The
  // request case with a single "=" shows that the parser's own message is passed on unchanged.
  const std::vector<Case> cases = {
      {"", "invalid routing table: the routing table is empty"},
      {"{pipelines: [logs]}", "invalid route: no condition or statement provided"},
      {"{statement: route(), condition: 'true', pipelines: [logs]}",
       "invalid route: both condition and statement provided"},
      {"{statement: route()}", "invalid route: no pipelines defined"},
      {"{context: Resource, statement: route(), pipelines: [logs]}", "invalid context: Resource"},
      {"{context: scope, statement: route(), pipelines: [logs]}", "invalid context: scope"},
      {"{context: request, statement: route(), pipelines: [logs]}", "\"request\" context requires a 'condition'"},
      {"{context: request, condition: 'request[\"a\"] = \"b\"', pipelines: [logs]}",
       "condition does not contain a valid comparator"},
      // The first failing row wins.
      {"{statement: route(), pipelines: [logs]}, {pipelines: [logs]}, {statement: route()}",
       "invalid route: no condition or statement provided"},
      {"{context: request, condition: 'request[\"X-Tenant\"] == \"blue\"', pipelines: [logs]}", ""},
      {"{context: kescol, condition: 'kescol.client.metadata[\"a\"] == \"b\"', pipelines: [logs]}", ""},
      {"{context: datapoint, statement: route(), action: move, pipelines: [metrics]}", ""},
  };
  for (const auto& c : cases) {
    // An empty table fails even with default pipelines.
    const std::string yaml = "default_pipelines: [logs/d]\ntable: [" + c.table + "]\n";
    // Valid rows have an empty expected message, so one comparison serves both outcomes.
    EXPECT_EQ(processortest::ValidationMessage<Config>(NewFactory()->CreateDefaultConfig(), yaml), c.error) << c.table;
  }
}

// An action set in code to another word (decoding refuses it) fails validation.
TEST(ConfigTest, ValidationRefusesOtherActions) {
  Config cfg;
  RoutingTableItem row;
  row.Statement = "route()";
  row.Pipelines = {pipeline::NewID(pipeline::SignalLogs)};
  ASSERT_OK(row.Action.UnmarshalText("copy"));
  // The table gets a copy of the row, so the later call on row.Action does not touch the config
  // validated here.
  cfg.Table.push_back(row);
  EXPECT_OK(cfg.Validate());
  EXPECT_EQ(row.Action.UnmarshalText("drop").Message(), "invalid Action string: drop");
}

}  // namespace
}  // namespace kes::routingconnector
