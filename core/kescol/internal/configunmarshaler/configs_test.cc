/*
 * Tests the decoding of a single component section, using processors as the kind. Parse turns YAML
 * into a tree, NewConfigs supplies a decoder that knows one factory, and the tests check the
 * decoded values or the start of the error message.
 */
#include "core/kescol/internal/configunmarshaler/configs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/confmap/yaml.h"
#include "core/receiver/receiver.h"
#include "core/service/internal/testcomponents/testcomponents.h"
#include "tools/testmain/status_matchers.h"

namespace kes::kescol::configunmarshaler {
namespace {

confmap::Conf Parse(std::string_view yaml) {
  auto v = confmap::ParseYAML(yaml);
  EXPECT_OK(v);
  return confmap::Conf::NewFromStringMap(*v);
}

// The map is filled by hand with the factory's type as the only key, so the list of valid values
// in the errors has one name.
Configs<processor::Factory> NewConfigs() {
  auto f = service::testcomponents::NewExampleProcessorFactory();
  return Configs<processor::Factory>({{f->Type(), f}});
}

// The first entry has a null body and keeps the default false, while the second overrides it,
// which shows that the two do not share a configuration object.
TEST(ConfigsTest, DecodesEveryEntryOverItsDefaults) {
  auto c = NewConfigs();
  auto conf = Parse("exampleprocessor:\nexampleprocessor/b:\n  mutates_data: true\n");
  ASSERT_OK(c.Unmarshal(conf));
  ASSERT_EQ(c.configs().size(), 2u);
  using Cfg = service::testcomponents::ExampleProcessorConfig;
  EXPECT_FALSE(confmap::ConfigAs<Cfg>(*c.configs().at(component::MustNewID("exampleprocessor"))).MutatesData);
  EXPECT_TRUE(
      confmap::ConfigAs<Cfg>(*c.configs().at(component::MustNewIDWithName("exampleprocessor", "b"))).MutatesData);
}

TEST(ConfigsTest, Errors) {
  struct Case {
    std::string yaml, want;
  };
  // The last two cases fail in the body, one by an unknown key and one by a list where a map is
  // needed; only the prefix with the ID is compared.
  const std::vector<Case> cases = {
      {"other: {}\n", "unknown type: \"other\" for id: \"other\" (valid values: [exampleprocessor])"},
      {"logging: {}\n", "the logging exporter has been deprecated, use the debug exporter instead"},
      {"exampleprocessor/x:\n  nope: 1\n", "error reading configuration for \"exampleprocessor/x\": "},
      {"exampleprocessor: [1]\n", "error reading configuration for \"exampleprocessor\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfgs = NewConfigs();
    auto conf = Parse(c.yaml);
    EXPECT_THAT(cfgs.Unmarshal(conf).Message(), ::testing::StartsWith(c.want));
  }
}

}  // namespace
}  // namespace kes::kescol::configunmarshaler
