/*
 * Checks the defaults, the decoding of YAML over them, and the two stages at which a bad
 * configuration is refused. Decoding starts from CreateDefaultConfig, so a key that the YAML
 * leaves out is expected to keep its default.
 */
#include "collection/processor/resourcedetectionprocessor/config.h"

#include <gtest/gtest.h>

#include "collection/processor/resourcedetectionprocessor/factory.h"
#include "core/confmap/validate.h"
#include "core/processor/processortest/processortest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::resourcedetectionprocessor {
namespace {

using namespace std::chrono_literals;

// Takes the same starting point as the factory, so the tests see the HTTP defaults that a plain
// Config lacks.
Result<Config> Decode(std::string_view yaml) { return processortest::DecodeOver<Config>(CreateDefaultConfig(), yaml); }

TEST(ConfigTest, Defaults) {
  const auto defaults = CreateDefaultConfig();
  const Config& cfg = confmap::ConfigAs<Config>(*defaults);
  EXPECT_EQ(cfg.Detectors, std::vector<std::string>{"env"});
  EXPECT_TRUE(cfg.Override);
  EXPECT_EQ(cfg.RefreshInterval, 0s);
  EXPECT_FALSE(cfg.FailOnMissingMetadata);
  EXPECT_EQ(cfg.ClientConfig.Timeout, 5s);
  EXPECT_EQ(cfg.ClientConfig.MaxIdleConns, 100);
  EXPECT_EQ(cfg.ClientConfig.IdleConnTimeout, 90s);
  EXPECT_TRUE(cfg.ClientConfig.ForceAttemptHTTP2);
  const auto& ra = cfg.DetectorConfig.SystemConfig.ResourceAttributes;
  EXPECT_TRUE(ra.HostName.Enabled);
  EXPECT_TRUE(ra.OsType.Enabled);
  EXPECT_FALSE(ra.HostID.Enabled);
  EXPECT_TRUE(cfg.DetectorConfig.SystemConfig.HostnameSources.empty());
}

TEST(ConfigTest, Sections) {
  auto cfg = Decode(
      "detectors: [system, env]\noverride: false\ntimeout: 2s\nrefresh_interval: 1m\n"
      "system:\n  hostname_sources: [os]\n  resource_attributes:\n    host.id:\n      enabled: true\n");
  ASSERT_OK(cfg);
  EXPECT_FALSE(cfg->Override);
  // "timeout" sits at the top level of the YAML because the client settings are squashed into the
  // processor's section.
  EXPECT_EQ(cfg->ClientConfig.Timeout, 2s);
  EXPECT_EQ(cfg->RefreshInterval, 60s);
  EXPECT_EQ(cfg->DetectorConfig.SystemConfig.HostnameSources, std::vector<std::string>{"os"});
  EXPECT_TRUE(cfg->DetectorConfig.SystemConfig.ResourceAttributes.HostID.Enabled);
  EXPECT_TRUE(cfg->DetectorConfig.SystemConfig.ResourceAttributes.HostID.enabled_set_by_user);
  // Naming only host.id in resource_attributes must not reset its siblings: host.name keeps its
  // default of enabled.
  EXPECT_TRUE(cfg->DetectorConfig.SystemConfig.ResourceAttributes.HostName.Enabled);
  EXPECT_OK(confmap::Validate(*cfg));

  DetectorSectionsConfig sections(cfg->DetectorConfig);
  auto sys = sections.GetConfigFromType("system");
  // The cast succeeds only for the exact section type, so this proves that "system" got its own
  // section and not another.
  ASSERT_NE(std::any_cast<internal::system::Config>(&sys), nullptr);
  EXPECT_FALSE(sections.GetConfigFromType("env").has_value());
}

// A wrong value decodes and is caught by Validate, whereas an unknown key already fails in Decode.
TEST(ConfigTest, Errors) {
  auto bogus = Decode("system:\n  hostname_sources: [dns, bogus]\n");
  ASSERT_OK(bogus);
  Error err = confmap::Validate(*bogus);
  ASSERT_TRUE(err);
  // "dns" is a valid source, so the message has to name "bogus" alone.
  EXPECT_NE(err.Message().find("hostname_sources contains invalid value: \"bogus\""), std::string::npos)
      << err.Message();
  auto extra = Decode("system:\n  resource_attributes:\n    host.id:\n      enabled: true\n      extra: 1\n");
  ASSERT_FALSE(extra.ok());
  EXPECT_NE(extra.error().Message().find("extra"), std::string::npos) << extra.error().Message();
}

}  // namespace
}  // namespace kes::resourcedetectionprocessor
