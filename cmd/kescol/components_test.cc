/*
 * Checks the collector's assembled parts in process, without starting a service. The first two
 * tests read what the builders return: factory maps with their module texts, command settings and
 * provider modules. The third sends YAML through parsing, decoding, validation and printing, and
 * one set of factories serves both its good and its bad configuration. Version strings and the
 * provider count are compared exactly, so a version change or an added provider has to be repeated
 * here.
 */
#include "cmd/kescol/components.h"

#include <gtest/gtest.h>

#include "core/confmap/yaml.h"
#include "core/kescol/config.h"
#include "tools/testmain/status_matchers.h"

namespace kes::kescolcmd {
namespace {

TEST(ComponentsTest, EveryCallMakesNewFactoriesWithModules) {
  auto a = components();
  auto b = components();
  ASSERT_OK(a) << a.error().Message();
  ASSERT_OK(b);
  ASSERT_TRUE(a->Telemetry);
  const auto otlp = component::MustNewType("otlp");
  ASSERT_TRUE(a->Receivers.count(otlp));
  // The maps hold pointers, so this compares identity: two calls must not share a factory object,
  // even though both describe the same type.
  EXPECT_NE(a->Receivers.at(otlp), b->Receivers.at(otlp));
  EXPECT_EQ(a->ReceiverModules.at(otlp), "corvane.io/kestrion/core/receiver/otlpreceiver v0.158.0");
  // Every key of a factory map has a module text, the same for a type and its alias.
  const auto check = [](const auto& factories, const kescol::ModuleMap& modules) {
    for (const auto& [key, f] : factories) {
      // A fatal assertion in a lambda returns from the lambda only, so the check calls for the
      // other component kinds still run. It also keeps the at() below from being reached with a
      // key that has no module text.
      ASSERT_TRUE(modules.count(key)) << key.String();
      // For an alias, f->Type() differs from key, so two separate entries are compared. For a
      // type's own key both sides are the same entry and the line holds trivially.
      EXPECT_EQ(modules.at(key), modules.at(f->Type()));
    }
  };
  // An alias finds the factory of its type, with the same module text.
  const auto otlp_grpc = component::MustNewType("otlp_grpc");
  ASSERT_TRUE(a->Exporters.count(otlp));
  // Both keys must lead to the same object, not to two factories of one type.
  EXPECT_EQ(a->Exporters.at(otlp), a->Exporters.at(otlp_grpc));
  EXPECT_EQ(a->ExporterModules.at(otlp), "corvane.io/kestrion/core/exporter/otlpexporter v0.158.0");
  check(a->Receivers, a->ReceiverModules);
  check(a->Processors, a->ProcessorModules);
  check(a->Exporters, a->ExporterModules);
  check(a->Connectors, a->ConnectorModules);
  check(a->Extensions, a->ExtensionModules);
}

TEST(ComponentsTest, SettingsAndProviders) {
  const auto set = BuildCollectorSettings();
  EXPECT_EQ(set.BuildInfo.Command, "kescol");
  EXPECT_EQ(set.BuildInfo.Description, "Corvane build of Kestrion");
  EXPECT_EQ(set.BuildInfo.Version, "0.158.0");
  ASSERT_EQ(set.ConfigProviderSettings.ResolverSettings.ProviderFactories.size(), 5u);
  EXPECT_EQ(set.ConfigProviderSettings.ResolverSettings.DefaultScheme, "");
  const auto modules = ProviderModules();
  // The map is keyed by scheme, so five entries for five provider factories also show that no two
  // providers share a scheme.
  ASSERT_EQ(modules.size(), 5u);
  EXPECT_EQ(modules.at("yaml"), "corvane.io/kestrion/core/confmap/provider/yamlprovider v1.64.0");
  EXPECT_EQ(modules.at("https"), "corvane.io/kestrion/core/confmap/provider/httpsprovider v1.64.0");
}

// The three editing processors through the collector's own configuration loading: decoded through
// their factories, validated, written back and decoded again to the same tree.
TEST(ComponentsTest, EditingProcessorsRoundTrip) {
  auto factories = components();
  ASSERT_OK(factories);
  // The input mixes the shapes the decoders must accept: a nested map holding a list of mixed
  // types as a value, an action in capitals, an action with a pattern but no key, and plain as
  // well as named component ids. Each processor is used by at least one pipeline.
  auto yaml = confmap::ParseYAML(R"(
receivers:
  otlp:
    protocols:
      grpc:
        endpoint: 127.0.0.1:0
processors:
  attributes/tag:
    include:
      match_type: regexp
      span_names: ['^GET']
      attributes: [{key: http.method, value: GET}]
    exclude:
      match_type: strict
      libraries: [{name: lib, version: "1.0"}]
    actions:
      - {key: env, value: {tier: [1, 2.5, true]}, action: insert}
      - {key: tenant, from_context: metadata.tenant, default_value: none, action: UPSERT}
      - {pattern: ^tmp\., action: delete}
      - {key: code, converted_type: int, action: convert}
  resource:
    attributes:
      - {key: host.name, action: hash}
      - {key: url, pattern: '^(?P<scheme>[a-z]+)://', action: extract}
  span:
    include: {match_type: strict, services: [svc]}
    name:
      from_attributes: [a, b]
      separator: "::"
      to_attributes: {rules: ['^/(?P<id>[0-9]+)$'], break_after_match: true, keep_original_name: false}
    status: {code: Error, description: failed}
exporters:
  debug:
service:
  pipelines:
    traces: {receivers: [otlp], processors: [attributes/tag, resource, span], exporters: [debug]}
    metrics: {receivers: [otlp], processors: [attributes/tag, resource], exporters: [debug]}
    logs: {receivers: [otlp], processors: [resource], exporters: [debug]}
)");
  ASSERT_OK(yaml);
  auto cfg = kescol::unmarshal(confmap::Conf::NewFromStringMap(*yaml), *factories);
  ASSERT_OK(cfg);
  EXPECT_OK(kescol::ValidateConfig(*cfg));
  auto printed = kescol::MarshalConfig(*cfg);
  ASSERT_OK(printed);
  EXPECT_EQ(printed->Get("processors::attributes/tag::actions").AsList().size(), 4u);
  // The path puts "::" between its keys and the expected value is the same text, so this also
  // shows that the separator survives as ordinary data.
  EXPECT_EQ(printed->Get("processors::span::name::separator"), confmap::Value("::"));
  // The status is printed by name, in the form the input used, so the printed tree can be decoded
  // again.
  EXPECT_EQ(printed->Get("processors::span::status::code"), confmap::Value("Error"));
  // The printed tree goes back in directly, with no YAML text in between. Comparing two printed
  // trees, and not the input with a printed one, means that fields absent from the input cannot
  // cause a difference.
  auto again = kescol::unmarshal(*printed, *factories);
  ASSERT_OK(again);
  auto reprinted = kescol::MarshalConfig(*again);
  ASSERT_OK(reprinted);
  // The processors' sections come back as they were printed (the other components' absent
  // optional sections are printed as null, which decodes as given).
  EXPECT_EQ(reprinted->Get("processors"), printed->Get("processors"));

  // Each processor's own validation, with its path.
  auto empty = confmap::ParseYAML(R"(
receivers: {otlp: {protocols: {grpc: {endpoint: 127.0.0.1:0}}}}
processors: {attributes: {}, resource: {}}
exporters: {debug: {}}
service:
  pipelines:
    traces: {receivers: [otlp], processors: [attributes, resource], exporters: [debug]}
)");
  ASSERT_OK(empty);
  auto bad = kescol::unmarshal(confmap::Conf::NewFromStringMap(*empty), *factories);
  // Empty sections decode without an error; the missing required lists come to light only in
  // validation.
  ASSERT_OK(bad);
  Error err = kescol::ValidateConfig(*bad);
  ASSERT_TRUE(err);
  // Both messages are searched for in one error, so validation must carry on after the first
  // failing processor and report the two together.
  EXPECT_NE(err.Message().find("missing required field \"actions\""), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("missing required field \"attributes\""), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace kes::kescolcmd
