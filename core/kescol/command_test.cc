/*
 * Runs whole command lines through NewCommand and Execute and checks the returned error and the
 * text on both streams. The settings offer a few example components and the env and yaml
 * configuration providers, so configurations are passed inline as yaml: values. Each run builds a
 * new command, so parsed flags don't carry over, but the feature-gate registry is global and
 * shared by all runs.
 */
#include "core/kescol/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "core/confmap/provider/envprovider/provider.h"
#include "core/confmap/provider/yamlprovider/provider.h"
#include "core/featuregate/registry.h"
#include "core/service/internal/testcomponents/testcomponents.h"
#include "core/service/telemetry/kesconftelemetry/factory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::kescol {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

Result<Factories> TestFactories() {
  Factories f;
  f.Telemetry = service::kesconftelemetry::NewFactory();
  auto kafka = service::testcomponents::NewExampleReceiverFactory();
  // This receiver has a deprecated alias so that the components test can check that k8s_cluster is
  // listed and k8scluster is not. It is built from just a type and a default config, and its logs
  // stability is expected to read Undefined.
  auto alias = receiver::NewFactory(component::MustNewType("k8s_cluster"), [] {
    return confmap::NewConfig(service::testcomponents::ExampleReceiverConfig{});
  });
  alias->SetDeprecatedAlias(component::MustNewType("k8scluster"));
  if (Error err = MakeFactoryMap<receiver::Factory>({kafka, alias}, f.Receivers)) return err;
  f.ReceiverModules = {{component::MustNewType("k8s_cluster"), "m/k8s v1"}};
  MakeModulesMap(f.Receivers, f.ReceiverModules);
  if (Error err = MakeFactoryMap<exporter::Factory>({service::testcomponents::NewExampleExporterFactory()}, f.Exporters)) {
    return err;
  }
  if (Error err = MakeFactoryMap<connector::Factory>({service::testcomponents::NewExampleConnectorFactory()}, f.Connectors)) {
    return err;
  }
  return f;
}

CollectorSettings TestSettings() {
  CollectorSettings set;
  // Factories is a function called later, so a test can swap in one that fails.
  set.Factories = TestFactories;
  set.BuildInfo = {"kescol", "Test build", "1.2.3"};
  set.ConfigProviderSettings.ResolverSettings.ProviderFactories = {envprovider::NewFactory(), yamlprovider::NewFactory()};
  // env has no entry here on purpose: its module must be listed as an empty string, while yaml
  // shows m/yaml v1.
  set.ProviderModules = {{"yaml", "m/yaml v1"}};
  set.SkipSettingGRPCLogger = true;
  return set;
}

struct Out {
  Error err;
  std::string out, errout;
};

// The default argument is evaluated anew for each call, so no two runs share a settings object.
Out Execute(const std::vector<std::string>& args, CollectorSettings set = TestSettings()) {
  auto cmd = NewCommand(set);
  std::ostringstream out, err;
  cmd->SetOut(out);
  cmd->SetErr(err);
  Error e = cmd->Execute(args);
  return {e, out.str(), err.str()};
}

// A small valid configuration: one receiver and one exporter, both used by a single traces
// pipeline.
const std::string kConfig =
    "yaml:{receivers: {examplereceiver: {}}, exporters: {exampleexporter: {}}, service: {telemetry: {metrics: {level: "
    "none}}, pipelines: {traces: {receivers: [examplereceiver], exporters: [exampleexporter]}}}}";

TEST(CommandTest, ComponentsListsEachFactoryOnceInByteOrder) {
  auto r = Execute({"components"});
  ASSERT_OK(r.err) << r.err.Message();
  EXPECT_THAT(r.out, StartsWith("buildinfo:\n  command: kescol\n  description: Test build\n  version: 1.2.3\nreceivers:\n"
                                "  - name: examplereceiver\n"));
  EXPECT_THAT(r.out, HasSubstr("  - name: k8s_cluster\n    module: m/k8s v1\n    stability:\n      logs: Undefined\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("k8scluster")));
  EXPECT_THAT(r.out, HasSubstr("traces-to-traces: "));
  EXPECT_THAT(r.out, HasSubstr("providers:\n  - scheme: env\n    module: \"\"\n  - scheme: yaml\n    module: m/yaml v1\n"));
  // The settings name no converters, so the whole section must be missing.
  EXPECT_THAT(r.out, Not(HasSubstr("converters")));

  // Building the command succeeds even with failing factories; the error shows up when components
  // runs.
  CollectorSettings broken = TestSettings();
  broken.Factories = [] { return Result<Factories>(NewError("boom")); };
  EXPECT_EQ(Execute({"components"}, broken).err.Message(), "failed to initialize factories: boom");
}

TEST(CommandTest, FeatureGateTableIsAligned) {
  auto r = Execute({"featuregate"});
  ASSERT_OK(r.err) << r.err.Message();
  std::istringstream lines(r.out);
  std::string header, row;
  std::getline(lines, header);
  EXPECT_THAT(header, StartsWith("ID"));
  // The offset of "Enabled" in the header fixes where true or false must start in every later row,
  // so a row with wrong padding fails.
  const size_t enabled_col = header.find("Enabled");
  // This must stop the test, since substr with npos as its start would throw.
  ASSERT_NE(enabled_col, std::string::npos);
  while (std::getline(lines, row)) {
    EXPECT_TRUE(row.substr(enabled_col, 4) == "true" || row.substr(enabled_col, 5) == "false") << row;
  }
}

TEST(CommandTest, ArgumentsAndFlagsErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // With no arguments at all, nothing is left over to reject, so the root's run function is
  // reached and asks for a config flag. The entries for print-config need a valid configuration,
  // so that the mode or the format is what fails.
  const std::vector<Case> cases = {
      {{}, "at least one config flag must be provided"},
      {{"components", "x"}, "accepts 0 arg(s), received 1"},
      {{"validate", "x"}, "accepts 0 arg(s), received 1"},
      {{"featuregate", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"featuregate", "SERVICE.partialReload"}, "feature \"SERVICE.partialReload\" not found"},
      {{"bogus"}, "unknown command \"bogus\" for \"kescol\""},
      {{"components", "--config=x"}, "unknown flag: --config"},
      {{"--feature-gates=,"}, "invalid argument \",\" for \"--feature-gates\" flag: "},
      {{"print-config", "--config", kConfig, "--mode=full"}, "invalid mode \"full\": modes are: redacted, unredacted"},
      {{"print-config", "--config", kConfig, "--format=toml"}, "unrecognized print format: toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Execute(c.args);
    ASSERT_TRUE(r.err);
    // Just the start is compared, because a message may go on with detail, as after "flag: " in
    // the --feature-gates case.
    EXPECT_THAT(r.err.Message(), StartsWith(c.want));
    EXPECT_EQ(r.errout, "Error: " + r.err.Message() + "\n");
  }
}

TEST(CommandTest, VersionAndHelp) {
  auto v = Execute({"--version"});
  EXPECT_OK(v.err);
  EXPECT_EQ(v.out, "kescol version 1.2.3\n");
  // Help is printed although no configuration is given, and it lists --config because validate has
  // the shared flags added to itself.
  auto h = Execute({"validate", "--help"});
  EXPECT_OK(h.err);
  EXPECT_THAT(h.out, HasSubstr("--config"));
  EXPECT_FALSE(Execute({"help", "print-config"}).err);
}

TEST(CommandTest, ValidateUsesItsOwnFlags) {
  // This run shows that kConfig passes by itself, so the failure below comes from the override
  // alone. Lists are replaced, not joined: the pipeline's exporters become [nope], which no
  // exporter or connector defines.
  EXPECT_FALSE(Execute({"validate", "--config", kConfig}).err);
  // --set values come after every --config source and win.
  auto bad = Execute({"validate", "--set=service.pipelines.traces.exporters=[nope]", "--config", kConfig});
  ASSERT_TRUE(bad.err);
  EXPECT_THAT(bad.err.Message(), HasSubstr("references exporter \"nope\" which is not configured"));
}

TEST(CommandTest, PrintConfig) {
  auto y = Execute({"print-config", "--config", kConfig});
  ASSERT_OK(y.err) << y.err.Message();
  EXPECT_THAT(y.out, HasSubstr("exporters:\n  exampleexporter: {}\n"));
  EXPECT_THAT(y.out, HasSubstr("pipelines:\n    traces:\n"));
  // The bracket limits the check to a list, as used under service; a map of extensions would print
  // with braces.
  EXPECT_THAT(y.out, Not(HasSubstr("extensions: [")));
  EXPECT_EQ(y.out.substr(y.out.size() - 2), "\n\n");

  // The alias must reach the same command, and the format and mode values must be accepted in any
  // of these letter cases.
  auto j = Execute({"print-initial-config", "--config", kConfig, "--format=JSON", "--mode=Unredacted"});
  ASSERT_OK(j.err) << j.err.Message();
  // An empty section is still printed, and connectors comes first.
  EXPECT_THAT(j.out, StartsWith("{\n  \"connectors\": {},\n"));

  // There is a receiver but no exporter, so validation fails. The same text must print without
  // error once validation is off.
  const std::string invalid = "yaml:{receivers: {examplereceiver: {}}}";
  auto inv = Execute({"print-config", "--config", invalid});
  EXPECT_THAT(inv.err.Message(), StartsWith("invalid configuration: "));
  EXPECT_FALSE(Execute({"print-config", "--config", invalid, "--validate=false"}).err);
}

}  // namespace
}  // namespace kes::kescol
