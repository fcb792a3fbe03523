/*
 * Pins the sampler's defaults, the YAML keys and the exact error texts. YAML is decoded over a
 * fresh default configuration, so a key left out keeps its default and a case needs to name only
 * the keys it is about. Decoding and validation are tested apart because a bad mode already fails
 * in the first, while the other faults surface in the second.
 */
#include "collection/processor/probabilisticsamplerprocessor/config.h"

#include <gtest/gtest.h>

#include <string>

#include "collection/processor/probabilisticsamplerprocessor/factory.h"
#include "core/confmap/confmap.h"
#include "core/confmap/yaml.h"
#include "core/processor/processortest/processortest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::probabilisticsamplerprocessor {
namespace {

Result<Config> Decode(std::string_view yaml) {
  return processortest::DecodeOver<Config>(CreateDefaultConfig(), yaml);
}

TEST(Factory, TypeStabilityDefaults) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "probabilistic_sampler");
  EXPECT_EQ(f->TracesStability(), component::StabilityLevelBeta);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevelAlpha);
  // The factory registers traces and logs only, so metrics have no stability level.
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevelUndefined);
  auto def = f->CreateDefaultConfig();
  const Config& cfg = confmap::ConfigAs<Config>(*def);
  EXPECT_EQ(cfg.SamplingPercentage, 0);
  EXPECT_EQ(cfg.HashSeed, 0u);
  EXPECT_EQ(cfg.Mode.RawText(), "");
  EXPECT_TRUE(cfg.FailClosed);
  EXPECT_EQ(cfg.SamplingPrecision, 4);
  EXPECT_EQ(cfg.AttributeSource, "traceID");
  EXPECT_EQ(cfg.FromAttribute, "");
  EXPECT_EQ(cfg.SamplingPriority, "");
  // The default rate of 0 has to pass, although other rates below the minimum are refused.
  EXPECT_OK(cfg.Validate());
}

TEST(Config, DecodesEveryKey) {
  // Each value differs from its default, so a key that Visit failed to bind would show up as an
  // unchanged field.
  auto cfg = Decode(
      "sampling_percentage: 15.3\nhash_seed: 22\nmode: proportional\nfail_closed: false\nsampling_precision: 7\n"
      "attribute_source: record\nfrom_attribute: foo\nsampling_priority: prio\n");
  ASSERT_OK(cfg);
  EXPECT_FLOAT_EQ(cfg->SamplingPercentage, 15.3f);
  EXPECT_EQ(cfg->HashSeed, 22u);
  EXPECT_EQ(cfg->Mode.RawText(), "proportional");
  EXPECT_FALSE(cfg->FailClosed);
  EXPECT_EQ(cfg->SamplingPrecision, 7);
  EXPECT_EQ(cfg->AttributeSource, "record");
  EXPECT_EQ(cfg->FromAttribute, "foo");
  EXPECT_EQ(cfg->SamplingPriority, "prio");
}

// Decoding and validation messages: the first failure of each configuration.
TEST(Config, Errors) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: valid
  };
  // The accepted cases mark the limits: a percentage of 150 passes because there is no upper
  // bound, and 14 is the last valid precision while 15 fails. The last case has two faults and
  // expects the rate's message, which fixes the order of the checks.
  const Case cases[] = {
      {"sampling_percentage: 150", ""},
      {"mode: equalizing", ""},
      {"mode: hash_seed", ""},
      {"attribute_source: ''", ""},
      {"sampling_precision: -3", ""},  // acts as 1 (with a warning at creation)
      {"sampling_precision: 14", ""},
      {"sampling_percentage: .nan", "sampling rate is invalid: NaN%"},
      {"sampling_percentage: .inf", "sampling rate is invalid: +Inf%"},
      {"sampling_percentage: -.inf", "sampling rate is invalid: -Inf%"},
      {"sampling_percentage: -1", "sampling rate is negative: -1.000000%"},
      {"sampling_percentage: 1e-15", "sampling rate is too small: 1e-15%"},
      {"attribute_source: span", "invalid attribute source: span. Expected: traceID or record"},
      {"sampling_precision: 0", "invalid sampling precision: 0"},
      {"sampling_precision: 15", "sampling precision is too great, should be <= 14: 15"},
      {"sampling_percentage: -1\nsampling_precision: 0", "sampling rate is negative: -1.000000%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(processortest::ValidationMessage<Config>(CreateDefaultConfig(), c.yaml), c.error) << c.yaml;
  }
  // The mode is refused by UnmarshalText during decoding, so no configuration comes back to
  // validate. The message is searched rather than compared whole, which leaves room for context
  // added around it by the decoder.
  auto bad_mode = Decode("mode: unknown");
  ASSERT_FALSE(bad_mode.ok());
  EXPECT_NE(bad_mode.error().Message().find("unsupported sampler mode \"unknown\""), std::string::npos)
      << bad_mode.error().Message();
}

}  // namespace
}  // namespace kes::probabilisticsamplerprocessor
