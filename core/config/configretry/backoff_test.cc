/*
 * Checks the back-off settings by decoding YAML over the defaults, then validating or encoding the
 * result. Keys left out of a case keep their default, so each case changes only what it names.
 * Decoding must succeed in each case; the expected error comes from Validate alone.
 */
#include "core/config/configretry/backoff.h"

#include <gtest/gtest.h>
#include "tools/testmain/status_matchers.h"

namespace kes::configretry {
namespace {

TEST(BackOffConfigTest, DecodeAndValidate) {
  struct Case {
    const char* yaml;
    // Null when validation must pass. The table also fixes the order of the rules: with a 10s
    // limit and a 20s initial interval, the default 30s maximum breaks its rule as well, but the
    // initial interval is reported first.
    const char* err;
  } cases[] = {
      {"{}", nullptr},
      {"enabled: false\ninitial_interval: -1s", "'initial_interval' must be non-negative"},
      {"randomization_factor: 1.5", "'randomization_factor' must be within [0, 1]"},
      {"randomization_factor: -0.1", "'randomization_factor' must be within [0, 1]"},
      {"multiplier: -1", "'multiplier' must be non-negative"},
      {"max_interval: -1s", "'max_interval' must be non-negative"},
      {"max_elapsed_time: -1s", "'max_elapsed_time' must be non-negative"},
      {"max_elapsed_time: 0s\ninitial_interval: 1h\nmax_interval: 2h", nullptr},
      {"max_elapsed_time: 10s\nmax_interval: 30s\ninitial_interval: 1s", "'max_elapsed_time' must not be less than 'max_interval'"},
      {"max_elapsed_time: 10s\ninitial_interval: 20s", "'max_elapsed_time' must not be less than 'initial_interval'"},
  };
  for (const auto& tc : cases) {
    BackOffConfig cfg = NewDefaultBackOffConfig();
    auto v = confmap::ParseYAML(tc.yaml);
    ASSERT_OK(v);
    ASSERT_OK(confmap::Conf::NewFromStringMap(*v).Unmarshal(cfg)) << tc.yaml;
    Error err = cfg.Validate();
    if (tc.err) {
      EXPECT_EQ(err.Message(), tc.err) << tc.yaml;
    } else {
      EXPECT_OK(err) << tc.yaml << ": " << err.Message();
    }
  }
}

TEST(BackOffConfigTest, DefaultsEncode) {
  auto enc = confmap::Encode(NewDefaultBackOffConfig());
  ASSERT_OK(enc);
  // The interval is encoded as a Duration value and not as text.
  EXPECT_EQ(enc->AsMap().at("initial_interval"), confmap::Value(confmap::Duration(std::chrono::seconds(5))));
  EXPECT_EQ(enc->AsMap().at("multiplier"), confmap::Value(1.5));
  EXPECT_EQ(enc->AsMap().at("enabled"), confmap::Value(true));
}

}  // namespace
}  // namespace kes::configretry
