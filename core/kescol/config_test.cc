/*
 * Checks how a YAML document becomes a Config, which problems validation finds in it and how it is
 * written back into a tree. Decode parses the text and runs unmarshal with the small factory set
 * of TestFactories; the tests then look at the error, the decoded values, the validation message
 * or the marshalled tree. Several validation cases append lines to the shared kValid document. One
 * test switches a gate in the global registry and has to switch it back, since other cases expect
 * it to be off.
 */
#include "core/kescol/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/confmap/yaml.h"
#include "core/featuregate/registry.h"
#include "core/service/internal/testcomponents/testcomponents.h"
#include "core/service/telemetry/kesconftelemetry/factory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::kescol {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A component configuration that YAML can make invalid: the default size of 1 passes, so an entry
// with an empty body is valid, while 0 or -1 gives the error.
struct CheckedConfig {
  int64_t Size = 1;
  template <class V>
  void Visit(V& v) {
    v("size", Size);
  }
  Error Validate() const { return Size > 0 ? Error() : NewError("size must be positive"); }
};

// Builds the factory maps so that "exampleconnector" can be configured as a receiver (by type), as
// an exporter (by alias) and as a connector, which the ambiguous ID cases need. MakeFactoryMap
// returns an error, so EXPECT_FALSE means that the map was built.
Factories TestFactories() {
  Factories f;
  f.Telemetry = service::kesconftelemetry::NewFactory();
  auto recv = service::testcomponents::NewExampleReceiverFactory();
  auto exp = service::testcomponents::NewExampleExporterFactory();
  // Aliases that give a receiver and an exporter the connector's identifier.
  auto recv2 = receiver::NewFactory(component::MustNewType("exampleconnector"),
                                    [] { return confmap::NewConfig(CheckedConfig{}); });
  auto checked = receiver::NewFactory(component::MustNewType("checked"), [] { return confmap::NewConfig(CheckedConfig{}); });
  // The alias is set before the map is built, because the factory has to be found in it under both
  // names.
  checked->SetDeprecatedAlias(component::MustNewType("checkedold"));
  EXPECT_FALSE(MakeFactoryMap<receiver::Factory>({recv, checked, recv2}, f.Receivers));
  EXPECT_FALSE(MakeFactoryMap<processor::Factory>({service::testcomponents::NewExampleProcessorFactory()}, f.Processors));
  exp->SetDeprecatedAlias(component::MustNewType("exampleconnector"));
  EXPECT_FALSE(MakeFactoryMap<exporter::Factory>({exp}, f.Exporters));
  EXPECT_FALSE(MakeFactoryMap<connector::Factory>({service::testcomponents::NewExampleConnectorFactory()}, f.Connectors));
  return f;
}

// A YAML syntax error fails the test here, so an error in the returned Result comes from unmarshal
// alone.
Result<Config> Decode(std::string_view yaml) {
  auto v = confmap::ParseYAML(yaml);
  EXPECT_OK(v) << v.error().Message();
  return unmarshal(confmap::Conf::NewFromStringMap(*v), TestFactories());
}

TEST(UnmarshalTest, DecodingFailures) {
  struct Case {
    std::string name, yaml, want;
  };
  // Each want is a substring of the message. The "logging" case sits under processors on purpose:
  // the deprecation text depends on the type name alone, not on the section.
  const std::vector<Case> cases = {
      {"unknown type lists types and aliases", "receivers:\n  nope: {}\n",
       "unknown type: \"nope\" for id: \"nope\" (valid values: [checked checkedold exampleconnector examplereceiver])"},
      {"logging", "processors:\n  logging: {}\n", "the logging exporter has been deprecated, use the debug exporter instead"},
      {"unknown key in a body", "receivers:\n  checked/a:\n    bogus: 1\n", "error reading configuration for \"checked/a\": "},
      {"unknown top-level key", "nope: {}\n", "has invalid keys: nope"},
      {"invalid identifier", "receivers:\n  /x: {}\n", "id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Decode(c.yaml);
    ASSERT_FALSE(cfg.ok());
    EXPECT_THAT(cfg.error().Message(), HasSubstr(c.want));
  }
  // Factories without a telemetry factory are refused even for an empty tree, since the service
  // section has no defaults to start from.
  Factories none;
  EXPECT_THAT(unmarshal(confmap::Conf(), none).error().Message(),
              StartsWith("kescol.Factories.Telemetry must not be nil."));
}

// An entry with a null body is still created, with the factory's defaults, and one written under
// an alias keeps the alias in its ID. Telemetry is set although the document has no service
// section.
TEST(UnmarshalTest, EmptyBodyAndAliasKeepDefaults) {
  auto cfg = Decode("receivers:\n  checkedold:\n  checked/b:\n    size: 4\n");
  ASSERT_OK(cfg) << cfg.error().Message();
  ASSERT_EQ(cfg->Receivers.size(), 2u);
  EXPECT_EQ(confmap::ConfigAs<CheckedConfig>(*cfg->Receivers.at(component::MustNewID("checkedold"))).Size, 1);
  EXPECT_EQ(confmap::ConfigAs<CheckedConfig>(*cfg->Receivers.at(component::MustNewIDWithName("checked", "b"))).Size, 4);
  ASSERT_TRUE(cfg->Service.Telemetry);
}

// The text ends inside the traces pipeline, so the indentation of an appended line decides where
// it lands: six spaces add to traces, four start another pipeline, two add a key to service and
// none opens a new top-level section.
constexpr char kValid[] = R"(
receivers:
  examplereceiver: {}
exporters:
  exampleexporter: {}
service:
  pipelines:
    traces:
      receivers: [examplereceiver]
      exporters: [exampleexporter]
)";

TEST(ValidateTest, CollectorLevelChecks) {
  struct Case {
    std::string name, yaml, want;
  };
  // Each want is the start of the message, and an empty one means that validation passes. In
  // "connector and exporter" the ID is also a receiver, yet the exporter is named, which pins the
  // order of the two checks.
  const std::vector<Case> cases = {
      {"valid", kValid, ""},
      {"only service", "service:\n  pipelines: {}\n", "empty configuration file"},
      {"no receivers", "exporters:\n  exampleexporter: {}\n", "no receiver configuration specified in config"},
      {"no exporters", "receivers:\n  examplereceiver: {}\n", "no exporter configuration specified in config"},
      {"connector and exporter",
       "receivers: {examplereceiver: {}, exampleconnector: {}}\nexporters: {exampleexporter: {}, exampleconnector: {}}\n"
       "connectors: {exampleconnector: {}}\n",
       "connectors::exampleconnector: ambiguous ID: Found both \"exampleconnector\" exporter and \"exampleconnector\" "
       "connector. Change one of the components' IDs to eliminate ambiguity (e.g. rename \"exampleconnector\" connector "
       "to \"exampleconnector/connector\")"},
      {"connector and receiver",
       "receivers: {examplereceiver: {}, exampleconnector: {}}\nexporters: {exampleexporter: {}}\n"
       "connectors: {exampleconnector: {}}\n",
       "connectors::exampleconnector: ambiguous ID: Found both \"exampleconnector\" receiver"},
      {"extension", std::string(kValid) + "  extensions: [zpages]\n",
       "service::extensions: references extension \"zpages\" which is not configured"},
      {"processor", std::string(kValid) + "      processors: [exampleprocessor]\n",
       "service::pipelines::traces: references processor \"exampleprocessor\" which is not configured"},
      {"receiver", std::string(kValid) + "    logs:\n      receivers: [x]\n      exporters: [exampleexporter]\n",
       "service::pipelines::logs: references receiver \"x\" which is not configured"},
      {"connector as processor",
       std::string(kValid) + "      processors: [exampleconnector]\n" + "connectors:\n  exampleconnector: {}\n",
       "service::pipelines::traces: references processor \"exampleconnector\" which is not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Decode(c.yaml);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    Error err = ValidateConfig(*cfg);
    if (c.want.empty()) {
      EXPECT_OK(err) << err.Message();
    } else {
      EXPECT_THAT(err.Message(), StartsWith(c.want));
    }
  }
  // A connector among receivers and exporters passes.
  auto cfg = Decode(std::string(kValid) + "    logs:\n      receivers: [examplereceiver]\n      exporters: [exampleconnector]\n" +
                    "    logs/2:\n      receivers: [exampleconnector]\n      exporters: [exampleexporter]\n" +
                    "connectors:\n  exampleconnector: {}\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_FALSE(ValidateConfig(*cfg)) << ValidateConfig(*cfg).Message();
}

TEST(ValidateTest, EveryFailureNamesItsPath) {
  std::string yaml = kValid;
  // The 21 is the length of "  examplereceiver: {}" (2 + 15 + 4), so exactly that entry is
  // replaced, by itself and two siblings with the bad sizes 0 and -1. The newline after it stays
  // in place.
  yaml.replace(yaml.find("  examplereceiver: {}"), 21, "  examplereceiver: {}\n  checked:\n    size: 0\n  checked/2:\n    size: -1");
  auto cfg = Decode(yaml + "    logs:\n      receivers: [examplereceiver]\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  Error err = ValidateConfig(*cfg);
  // The full text is compared, which fixes the order too: receivers before the service section,
  // and "checked" before "checked/2".
  EXPECT_EQ(err.Message(),
            "receivers::checked: size must be positive\n"
            "receivers::checked/2: size must be positive\n"
            "service::pipelines::logs: must have at least one exporter");
}

// With the gate on, a document with neither receivers nor exporters passes, but one with no
// component at all is still called empty. Set returns an error, so ASSERT_FALSE means that the
// switch worked.
TEST(ValidateTest, AllowNoPipelinesGate) {
  auto& reg = featuregate::GlobalRegistry();
  ASSERT_FALSE(reg.Set("service.AllowNoPipelines", true));
  auto only_ext = Decode("processors:\n  exampleprocessor: {}\n");
  ASSERT_OK(only_ext);
  EXPECT_OK(only_ext->Validate());
  auto only_service = Decode("service: {}\n");
  ASSERT_OK(only_service);
  EXPECT_EQ(only_service->Validate().Message(), "empty configuration file");
  // The registry is shared by the whole process; left on, the gate would change what the "no
  // receivers" and "no exporters" cases get.
  ASSERT_FALSE(reg.Set("service.AllowNoPipelines", false));
}

TEST(MarshalConfigTest, WritesDefaultsAndLeavesOutEmptyExtensionList) {
  auto cfg = Decode(std::string(kValid) + "processors:\n  exampleprocessor:\n");
  ASSERT_TRUE(cfg.ok());
  auto conf = MarshalConfig(*cfg);
  ASSERT_TRUE(conf.ok()) << conf.error().Message();
  // The processor's body was empty, so this value can only come from the defaults: marshalling
  // writes the whole configuration, not just the keys that the user gave.
  EXPECT_EQ(conf->Get("processors::exampleprocessor::mutates_data"), confmap::Value(false));
  EXPECT_FALSE(conf->IsSet("service::extensions"));
  EXPECT_EQ(conf->Get("service::pipelines::traces::receivers"), confmap::Value(confmap::List{"examplereceiver"}));
  // kValid has no telemetry key, so these are the telemetry factory's defaults written out.
  EXPECT_TRUE(conf->IsSet("service::telemetry::logs"));
}

}  // namespace
}  // namespace kes::kescol
