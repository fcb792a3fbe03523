/*
 * Exercises the factory maps, the flag set and the settings helpers through their public
 * functions. The --set tests work at two levels: one compares the exact source text, the other
 * passes that text through a real resolver and looks up the value. The flag tests follow the order
 * a command uses, which is Add, then Apply, then UpdateSettingsUsingFlags. An Error converts to
 * true when it holds a failure, so ASSERT_FALSE around a call that returns one means the call
 * succeeded.
 */
#include "core/kescol/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/confmap/provider/envprovider/provider.h"
#include "core/confmap/provider/fileprovider/provider.h"
#include "core/confmap/provider/yamlprovider/provider.h"
#include "core/confmap/resolver.h"
#include "core/featuregate/registry.h"
#include "tools/testmain/status_matchers.h"

namespace kes::kescol {
namespace {

using ::testing::ElementsAre;

// A configuration type without fields, enough to build a factory whose settings play no part in
// these tests.
struct Empty {
  template <class V>
  void Visit(V&) {}
};

// Builds a receiver factory with just a type and, when alias is not empty, a deprecated alias.
std::shared_ptr<receiver::Factory> Recv(std::string_view type, std::string_view alias = "") {
  auto f = receiver::NewFactory(component::MustNewType(type), [] { return confmap::NewConfig(Empty{}); });
  if (!alias.empty()) f->SetDeprecatedAlias(component::MustNewType(alias));
  return f;
}

TEST(MakeFactoryMapTest, TypesAndAliases) {
  FactoryMap<receiver::Factory> m;
  ASSERT_FALSE(MakeFactoryMap<receiver::Factory>({Recv("otlp"), Recv("file_log", "filelog")}, m));
  // Two factories give three keys, "otlp", "file_log" and "filelog", because the alias gets an
  // entry of its own.
  ASSERT_EQ(m.size(), 3u);
  // Both keys must hold the same factory object, not two equal ones.
  EXPECT_EQ(m.at(component::MustNewType("filelog")), m.at(component::MustNewType("file_log")));

  ModuleMap modules{{component::MustNewType("otlp"), "mod/otlp v0.158.0"},
                    {component::MustNewType("file_log"), "mod/filelog v0.158.0"}};
  // The map starts with the two real types. The call adds "filelog" with the text found under
  // "file_log", which makes three entries.
  MakeModulesMap(m, modules);
  EXPECT_EQ(modules.size(), 3u);
  EXPECT_EQ(modules.at(component::MustNewType("filelog")), "mod/filelog v0.158.0");
}

TEST(MakeFactoryMapTest, Duplicates) {
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<receiver::Factory>> factories;
    std::string want;
    // The number of map entries left after the clash, since the walk stops there without undoing
    // earlier ones.
    size_t kept;
  };
  // The counts follow the order of insertion, type before alias. For {a, b alias a}, "a" and "b"
  // are stored before the alias clashes, so 2 stay. For {b alias x, c alias x}, the entries "b",
  // "x" and "c" are in place when the second "x" is refused, so 3 stay.
  const std::vector<Case> cases = {
      {"same type", {Recv("a"), Recv("a")}, "duplicate component factory \"a\"", 1},
      {"alias equals earlier type", {Recv("a"), Recv("b", "a")}, "duplicate component factory \"a\" (alias of \"b\")", 2},
      {"alias equals later type", {Recv("b", "a"), Recv("a")}, "duplicate component factory \"a\"", 2},
      {"alias equals earlier alias", {Recv("b", "x"), Recv("c", "x")}, "duplicate component factory \"x\" (alias of \"c\")", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FactoryMap<receiver::Factory> m;
    Error err = MakeFactoryMap(c.factories, m);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(m.size(), c.kept);
    // In each case the smallest key belongs to the first factory, so this shows that the clash did
    // not replace an earlier entry.
    EXPECT_EQ(m.begin()->second, c.factories[0]);
  }
}

TEST(SetFlagSourceTest, KeyPathIsStructuralAndOnlyTheValueIsYAML) {
  struct Case {
    std::string arg;
    std::string want_source;
  };
  // Expected texts are exact, spacing included. The value decides its own kind: 12 and true stay
  // bare, 2s and x are strings and come out quoted, and nothing after "=" becomes null.
  const std::vector<Case> cases = {
      {"processors.batch.timeout=2s", R"(yaml:{"processors": {"batch": {"timeout": "2s"}}})"},
      {"  a.b  =  c  ", R"(yaml:{"a": {"b": "c"}})"},
      {"a=b=c", R"(yaml:{"a": "b=c"})"},
      {"a=true", R"(yaml:{"a": true})"},
      {"a=12", R"(yaml:{"a": 12})"},
      {"a=1.0", R"(yaml:{"a": 1.0})"},
      {"a=[x, 2]", R"(yaml:{"a": ["x", 2]})"},
      {"a=", R"(yaml:{"a": null})"},
      {"a={k: v}", R"(yaml:{"a": {"k": "v"}})"},
      {"a=\"quoted: text #1\"", R"(yaml:{"a": "quoted: text #1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto src = SetFlagSource(c.arg);
    ASSERT_TRUE(src.ok()) << src.error().Message();
    EXPECT_EQ(*src, c.want_source);
  }
  EXPECT_EQ(SetFlagSource("a").error().Message(), "missing equal sign");
}

// The sources made from --set read back, through the resolver, as the key path holding the value
// the value text means on its own.
TEST(SetFlagSourceTest, ResolvesToTheValueAtTheKeyPath) {
  struct Case {
    std::string arg;
    std::string path;
    confmap::Value want;
  };
  // Paths join the segments with "::", while the argument uses ".". The rows with ": ", "#" and
  // quotes show which side of "=" they matter on: in a key they are plain characters, in a value
  // they keep their YAML meaning, so an unquoted "# comment" is dropped and a quoted one is kept.
  const std::vector<Case> cases = {
      {"exporters.debug.verbosity=detailed", "exporters::debug::verbosity", "detailed"},
      {"a.b=x: y", "a::b", confmap::Value(confmap::Map{{"x", "y"}})},
      {"a.b=- 1", "a::b", confmap::Value(confmap::List{int64_t{1}})},
      {"a.b=[x, y]", "a::b", confmap::Value(confmap::List{"x", "y"})},
      {"a.b=keep # comment", "a::b", "keep"},
      {"a.b='text #1: kept'", "a::b", "text #1: kept"},
      {"a: b.c=1", "a: b::c", int64_t{1}},
      {"a.\"q\".b=1", "a::\"q\"::b", int64_t{1}},
      {"a.b=\"\\t\\u00e9\"", "a::b", "\t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto src = SetFlagSource(c.arg);
    ASSERT_TRUE(src.ok()) << src.error().Message();
    confmap::ResolverSettings rs;
    rs.URIs = {*src};
    // The yaml provider is enough, because every source made by SetFlagSource starts with "yaml:".
    rs.ProviderFactories = {yamlprovider::NewFactory()};
    auto r = confmap::NewResolver(rs);
    ASSERT_OK(r) << r.error().Message();
    auto conf = (*r)->Resolve(Context::Background());
    ASSERT_OK(conf) << conf.error().Message();
    EXPECT_EQ(conf->Get(c.path), c.want);
  }
  EXPECT_FALSE(SetFlagSource("a=[unclosed").ok());
}

TEST(FlagSetTest, ConfigThenSetSourcesInCommandLineOrder) {
  featuregate::Registry reg;
  auto fs = flags(&reg);
  // The two flags are interleaved on purpose. In the final URIs both config texts come before both
  // set sources, and each group keeps its own order.
  fs->Add("set", "processors.batch.timeout=2s");
  fs->Add("config", "file:a.yaml");
  fs->Add("set", "a=1");
  fs->Add("config", "b.yaml");
  ASSERT_OK(fs->Apply());
  EXPECT_EQ(fs->Config().String(), "[file:a.yaml, b.yaml]");

  CollectorSettings set;
  set.ConfigProviderSettings.ResolverSettings.ProviderFactories = {yamlprovider::NewFactory()};
  ASSERT_FALSE(UpdateSettingsUsingFlags(set, *fs));
  EXPECT_THAT(set.ConfigProviderSettings.ResolverSettings.URIs,
              ElementsAre("file:a.yaml", "b.yaml", R"(yaml:{"processors": {"batch": {"timeout": "2s"}}})",
                          R"(yaml:{"a": 1})"));
  EXPECT_EQ(set.ConfigProviderSettings.ResolverSettings.DefaultScheme, "env");
  EXPECT_EQ(ConfigFlagValue().String(), "[]");
}

TEST(FlagSetTest, RefusedArguments) {
  featuregate::Registry reg;
  ASSERT_OK(reg.Register("a.gate", featuregate::Stage::kAlpha));
  struct Case {
    std::string flag, value, want;
  };
  const std::vector<Case> cases = {
      {"set", "a", R"(invalid argument "a" for "--set" flag: missing equal sign)"},
      {"feature-gates", "+a.gate,,", R"(invalid argument "+a.gate,," for "--feature-gates" flag: )"},
  };
  // Each case gets a fresh flag set but shares the registry, so gate changes made by the refused
  // argument can still be seen after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    auto fs = flags(&reg);
    fs->Add(c.flag, c.value);
    Error err = fs->Apply();
    ASSERT_TRUE(err);
    // The comparison is by prefix, which leaves the wording of the feature-gate error itself open.
    EXPECT_THAT(err.Message(), ::testing::StartsWith(c.want));
  }
  // The pieces that are valid are applied all the same.
  reg.VisitAll([](const featuregate::Gate& g) { EXPECT_TRUE(g.IsEnabled()); });
}

TEST(UpdateSettingsUsingFlagsTest, Failures) {
  featuregate::Registry reg;
  auto fs = flags(&reg);
  CollectorSettings set;
  // With neither URIs nor providers the URI error wins, since that check runs first.
  EXPECT_EQ(UpdateSettingsUsingFlags(set, *fs).Message(), "at least one config flag must be provided");
  set.ConfigProviderSettings.ResolverSettings.URIs = {"file:x"};
  EXPECT_EQ(UpdateSettingsUsingFlags(set, *fs).Message(), "at least one Provider must be supplied");
  // The default scheme has been filled in although the call failed on the missing providers.
  EXPECT_EQ(set.ConfigProviderSettings.ResolverSettings.DefaultScheme, "env");
  // URIs already in the settings stay when no flag gives any.
  EXPECT_THAT(set.ConfigProviderSettings.ResolverSettings.URIs, ElementsAre("file:x"));
}

TEST(SortTest, ProvidersBySchemeAndConverters) {
  // The factories are passed as yaml, file, env to show the sorting. "file" is absent from the
  // module map, so its entry stays with an empty module text.
  auto out = SortProvidersByScheme({{"env", "m/env v1.64.0"}, {"yaml", "m/yaml v1.64.0"}},
                                   {yamlprovider::NewFactory(), fileprovider::NewFactory(), envprovider::NewFactory()},
                                   log::NewNop());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Scheme, "env");
  EXPECT_EQ(out[0].Module, "m/env v1.64.0");
  EXPECT_EQ(out[1].Scheme, "file");
  EXPECT_EQ(out[1].Module, "");
  EXPECT_EQ(out[2].Scheme, "yaml");

  auto conv = SortConverterModules({"b v1", "a v1"});
  ASSERT_EQ(conv.size(), 2u);
  EXPECT_EQ(conv[0].Module, "a v1");
  EXPECT_EQ(conv[0].Scheme, "");
  EXPECT_TRUE(SortConverterModules({}).empty());
}

}  // namespace
}  // namespace kes::kescol
