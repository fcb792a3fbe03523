/*
 * Checks how the collector's resource is put together from build info, configuration and
 * detection, and how it is turned back into SDK config. ConfigWith parses a YAML snippet,
 * CreateResource builds the resource, and AttributesOf flattens it into a text map for comparison.
 * Tests that care about value types or attribute order read the attributes directly, because the
 * map loses both.
 */
#include <gtest/gtest.h>

#include "core/pdata/pcommon/slice.h"
#include "core/pdata/pcommon/value.h"
#include "core/service/telemetry/kesconftelemetry/factory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::service::kesconftelemetry {
namespace {

// Applies the YAML on top of the default config, so a snippet names just the keys under test.
component::ConfigPtr ConfigWith(std::string_view yaml) {
  auto cfg = CreateDefaultConfig();
  auto v = confmap::ParseYAML(yaml);
  EXPECT_OK(v);
  confmap::Conf c = confmap::Conf::NewFromStringMap(*v);
  EXPECT_OK(cfg->UnmarshalConfig(c, {}));
  return cfg;
}

// Values are rendered as text and the map sorts by key, so this cannot show a value's type or the
// resource's own order.
std::map<std::string, std::string> AttributesOf(const servicetelemetry::ResourcePtr& r) {
  std::map<std::string, std::string> out;
  r->Attributes().Range([&](std::string_view k, pcommon::Value v) {
    out[std::string(k)] = v.AsString();
    return true;
  });
  return out;
}

servicetelemetry::Settings Build() { return servicetelemetry::Settings{{"kescol", "Kescol", "1.2.3"}, nullptr}; }

TEST(ResourceTest, DefaultAttributes) {
  auto cfg = CreateDefaultConfig();
  auto a = CreateResource(Context(), Build(), *cfg);
  auto b = CreateResource(Context(), Build(), *cfg);
  ASSERT_TRUE(a.ok() && b.ok());
  auto attrs = AttributesOf(*a);
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs["service.name"], "kescol");
  EXPECT_EQ(attrs["service.version"], "1.2.3");
  // The text form of a UUID is 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(attrs["service.instance.id"].size(), 36u);
  // Both resources come from the same config and build info, so a difference proves the id is made
  // per call.
  EXPECT_NE(attrs["service.instance.id"], AttributesOf(*b)["service.instance.id"]);
  // Sorted by name.
  std::vector<std::string> order;
  (*a)->Attributes().Range([&](std::string_view k, pcommon::Value) {
    order.emplace_back(k);
    return true;
  });
  EXPECT_EQ(order, (std::vector<std::string>{"service.instance.id", "service.name", "service.version"}));
}

TEST(ResourceTest, ConfiguredAttributes) {
  // One YAML snippet with the complete set of attributes it must produce; an extra or missing key
  // fails the case.
  struct Case {
    std::string yaml;
    std::map<std::string, std::string> want;  // values in text form; "*" means any
  };
  const Case cases[] = {
      {"resource: {service.name: null}", {{"service.version", "1.2.3"}, {"service.instance.id", "*"}}},
      {"resource: {service.name: gateway}",
       {{"service.name", "gateway"}, {"service.version", "1.2.3"}, {"service.instance.id", "*"}}},
      {"resource: {service.instance.id: null, region: eu}",
       {{"service.name", "kescol"}, {"service.version", "1.2.3"}, {"region", "eu"}}},
      {"resource: {attributes: [{name: service.name, value: edge}]}",
       {{"service.name", "edge"}, {"service.version", "1.2.3"}, {"service.instance.id", "*"}}},
  };
  for (const auto& c : cases) {
    auto r = CreateResource(Context(), Build(), *ConfigWith(c.yaml));
    ASSERT_TRUE(r.ok()) << c.yaml;
    auto got = AttributesOf(*r);
    // The instance id is random, so its value is replaced by "*" where the case asks for that. The
    // key must still be present, since the replacement touches existing entries only.
    for (auto& [k, v] : got) {
      if (c.want.count(k) && c.want.at(k) == "*") v = "*";
    }
    EXPECT_EQ(got, c.want) << c.yaml;
  }
}

// Scalars keep the type YAML gave them. The list arrives as a string, because it has already
// become text by the time the resource is built.
TEST(ResourceTest, ValueKindsFollowTheConfiguration) {
  auto r = CreateResource(
      Context(), Build(),
      *ConfigWith("resource: {attributes: [{name: n, value: 42}, {name: b, value: true}, {name: f, value: 1.5}, "
                  "{name: l, value: [a, b]}]}"));
  ASSERT_OK(r);
  auto attrs = (*r)->Attributes();
  EXPECT_EQ(attrs.Get("n").first.Type(), pcommon::ValueType::Int);
  EXPECT_EQ(attrs.Get("n").first.Int(), 42);
  EXPECT_EQ(attrs.Get("b").first.Type(), pcommon::ValueType::Bool);
  EXPECT_EQ(attrs.Get("f").first.Type(), pcommon::ValueType::Double);
  EXPECT_EQ(attrs.Get("l").first.Type(), pcommon::ValueType::Str);
  // This text separates elements with a space and has no quotes, unlike the ["x"] form that
  // CreateFixedResourceConfig gives for a pdata list.
  EXPECT_EQ(attrs.Get("l").first.Str(), "[a b]");
}

// host.name is both configured and found by the host detector, so it shows which side wins. The
// os.type and process.pid values prove that detection ran, and the former ties this test to Linux.
TEST(ResourceTest, DetectionGoesUnderTheConfiguredAttributes) {
  auto r = CreateResource(Context(), Build(),
                          *ConfigWith("resource:\n  attributes: [{name: host.name, value: configured}]\n"
                                      "  detection/development: {detectors: [{host: {}}, {process: {}}]}\n"));
  ASSERT_OK(r) << r.error().Message();
  auto attrs = AttributesOf(*r);
  EXPECT_EQ(attrs["host.name"], "configured");
  EXPECT_EQ(attrs["os.type"], "linux");
  EXPECT_EQ(attrs["process.pid"], std::to_string(::getpid()));
  EXPECT_EQ(attrs["service.name"], "kescol");
}

TEST(ResourceTest, FixedResourceConfig) {
  Config section = DefaultConfig();
  auto absent = CreateFixedResourceConfig(section.Resource, nullptr);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Message(), "collector resource must be initialized before creating telemetry providers");

  auto res = std::make_shared<pcommon::OwnedResource>(pcommon::NewResource());
  // Inserted out of alphabetical order on purpose: z staying first shows that the conversion does
  // not sort.
  res->Attributes().PutStr("z", "last");
  res->Attributes().PutInt("a", 7);
  auto list = res->Attributes().PutEmptySlice("list");
  list.AppendEmpty().SetStr("x");
  auto fixed = CreateFixedResourceConfig(section.Resource, res);
  ASSERT_TRUE(fixed.ok());
  ASSERT_EQ(fixed->Attributes.size(), 3u);
  EXPECT_EQ(fixed->Attributes[0].Name, "z") << "the resource's own order";
  EXPECT_EQ(fixed->Attributes[1].Value, confmap::Value(int64_t{7}));
  EXPECT_EQ(fixed->Attributes[2].Value, confmap::Value("[\"x\"]"));
  // The resource built above has no schema address, so this value comes from the config section's
  // default.
  EXPECT_EQ(*fixed->SchemaURL, kDefaultSchemaURL);
}

}  // namespace
}  // namespace kes::service::kesconftelemetry
