#include "cmd/kescol/components.h"

#include <gtest/gtest.h>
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
  EXPECT_NE(a->Receivers.at(otlp), b->Receivers.at(otlp));
  EXPECT_EQ(a->ReceiverModules.at(otlp), "corvane.io/kestrion/core/receiver/otlpreceiver v0.158.0");
  // Every key of a factory map has a module text, the same for a type and its alias.
  const auto check = [](const auto& factories, const kescol::ModuleMap& modules) {
    for (const auto& [key, f] : factories) {
      ASSERT_TRUE(modules.count(key)) << key.String();
      EXPECT_EQ(modules.at(key), modules.at(f->Type()));
    }
  };
  // An alias finds the factory of its type, with the same module text.
  const auto otlp_grpc = component::MustNewType("otlp_grpc");
  ASSERT_TRUE(a->Exporters.count(otlp));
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
  ASSERT_EQ(modules.size(), 5u);
  EXPECT_EQ(modules.at("yaml"), "corvane.io/kestrion/core/confmap/provider/yamlprovider v1.64.0");
  EXPECT_EQ(modules.at("https"), "corvane.io/kestrion/core/confmap/provider/httpsprovider v1.64.0");
}

}  // namespace
}  // namespace kes::kescolcmd
