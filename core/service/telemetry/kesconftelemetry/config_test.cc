/*
 * Runs YAML text through the same steps as a real telemetry section: parse, decode over the
 * defaults, then validate. Read does the first two and returns their errors, so a test can tell a
 * section that fails to decode from one that decodes and is then refused by Validate. The tests
 * cover the defaults and how they are written back, the validation messages, and decoding
 * failures.
 */
#include "core/service/telemetry/kesconftelemetry/config.h"

#include <gtest/gtest.h>

#include "core/service/telemetry/kesconftelemetry/factory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::service::kesconftelemetry {
namespace {

// Decoding starts from DefaultConfig, so a key missing from the YAML keeps its default; starting
// from an empty Config would lose the default reader and schema address.
Result<Config> Read(std::string_view yaml) {
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  confmap::Conf c = confmap::Conf::NewFromStringMap(*v);
  Config cfg = DefaultConfig();
  if (Error e = c.Unmarshal(cfg)) return e;
  return cfg;
}

TEST(ConfigTest, AnEmptySectionGivesTheDefaults) {
  auto cfg = Read("{}");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_FALSE(confmap::Validate(*cfg));
  EXPECT_EQ(cfg->Logs.Level.value(), log::Level::kInfo);
  EXPECT_EQ(cfg->Logs.Encoding, "console");
  ASSERT_TRUE(cfg->Logs.Sampling.has_value());
  EXPECT_TRUE(cfg->Logs.Sampling->Enabled);
  EXPECT_EQ(cfg->Logs.Sampling->Tick, std::chrono::seconds(10));
  EXPECT_EQ(cfg->Logs.Sampling->Initial, 10);
  EXPECT_EQ(cfg->Logs.Sampling->Thereafter, 100);
  EXPECT_EQ(cfg->Logs.OutputPaths, std::vector<std::string>{"stderr"});
  EXPECT_EQ(cfg->Logs.ErrorOutputPaths, std::vector<std::string>{"stderr"});
  EXPECT_EQ(cfg->Metrics.Level, configtelemetry::LevelNormal);
  // Stops the test here if the count is wrong, because the next line indexes the first reader
  // without a check.
  ASSERT_EQ(cfg->Metrics.Readers.size(), 1u);
  const auto& prom = *cfg->Metrics.Readers[0].Pull->Exporter.Prometheus;
  EXPECT_EQ(*prom.Host, "localhost");
  EXPECT_EQ(*prom.Port, 8888);
  EXPECT_TRUE(*prom.WithoutScopeInfo && *prom.WithoutUnits && *prom.WithoutTypeSuffix);
  EXPECT_FALSE(cfg->Metrics.Views.has_value());
  EXPECT_EQ(cfg->Traces.Level, configtelemetry::LevelBasic);
  EXPECT_EQ(*cfg->Resource.SchemaURL, kDefaultSchemaURL);

  // Every call gives a fresh record.
  auto a = CreateDefaultConfig(), b = CreateDefaultConfig();
  // Distinct records matter because a caller decodes into the one it gets; a shared record would
  // carry one caller's settings to the next.
  EXPECT_NE(a.get(), b.get());
  auto printed = a->MarshalConfig({});
  ASSERT_OK(printed);
  const auto& m = printed->AsMap();
  EXPECT_EQ(m.count("traces"), 0u) << "traces at the basic level only are left out";
  // The resource is still written because its default schema address makes it non-empty.
  EXPECT_EQ(m.count("resource"), 1u);
  EXPECT_EQ(confmap::FormatValue(m.at("logs").AsMap().at("sampling")), "map[enabled:true initial:10 thereafter:100 tick:10s]");
}

TEST(ConfigTest, Validation) {
  struct Case {
    std::string yaml;
    std::string want;  // empty: valid
  };
  // The expected texts also fix where an error is reported: one from the resource section carries
  // the prefix "resource: ", while one from the top-level Config has none. Views given with an
  // empty list at level normal must fail just like a filled list.
  const Case cases[] = {
      {"metrics: {level: none, readers: []}", ""},
      {"metrics: {level: basic, readers: []}", "collector telemetry metrics reader should exist when metric level is not none"},
      {"metrics: {level: normal, views: []}",
       "service::telemetry::metrics::views can only be set when service::telemetry::metrics::level is detailed"},
      {"metrics: {level: normal, views: [{selector: {instrument_name: x}, stream: {aggregation: {drop: {}}}}]}",
       "service::telemetry::metrics::views can only be set when service::telemetry::metrics::level is detailed"},
      {"metrics: {level: detailed, views: [{selector: {instrument_name: x}}]}", ""},
      {"resource: {attributes: [{name: a, value: b}], environment: prod}",
       "resource: resource::attributes cannot be used together with legacy inline resource attributes"},
      {"resource: {port: 1}", "resource: legacy resource attribute \"port\" must be string or null"},
      {"resource: {service.name: null}", ""},
      {"resource: {attributes_list: 'a=b'}",
       "resource: resource::attributes_list is not currently supported, please use resource::attributes"},
      {"resource: {detectors: {attributes: {included: [host.name]}}}", ""},
  };
  for (const auto& c : cases) {
    auto cfg = Read(c.yaml);
    // Every case must decode, including the invalid ones; otherwise a decoding error could pass
    // for a validation error.
    ASSERT_OK(cfg) << c.yaml << ": " << cfg.error().Message();
    Error e = confmap::Validate(*cfg);
    EXPECT_EQ(e.Message(), c.want) << c.yaml;
  }
}

TEST(ConfigTest, WrongTypesFailDecoding) {
  // The text "maybe" is not a boolean in the 0.3.0 or the 0.2.0 form, so the fallback cannot
  // rescue the section.
  auto cfg = Read("logs: {disable_caller: maybe}");
  ASSERT_FALSE(cfg.ok());
  EXPECT_NE(cfg.error().Message().find("disable_caller"), std::string::npos) << cfg.error().Message();
  // An unknown key fails in both forms, and the message comes from the 0.3.0 attempt.
  auto unknown = Read("traces: {colour: blue}");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().Message().find("has invalid keys: colour"), std::string::npos) << unknown.error().Message();
}

}  // namespace
}  // namespace kes::service::kesconftelemetry
