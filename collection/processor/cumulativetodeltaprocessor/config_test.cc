/*
 * Covers the defaults, the decoding of an include section over them, and the messages of Validate.
 * A bad initial_value is caught while decoding, whereas section rules and metric kinds are caught
 * by validation, so the two tests look for their errors at different stages.
 */
#include "collection/processor/cumulativetodeltaprocessor/config.h"

#include <gtest/gtest.h>

#include "collection/processor/cumulativetodeltaprocessor/factory.h"
#include "core/processor/processortest/processortest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::cumulativetodeltaprocessor {
namespace {

TEST(ConfigTest, DefaultsAndDecoding) {
  const auto defaults = CreateDefaultConfig();
  const auto& d = confmap::ConfigAs<Config>(*defaults);
  EXPECT_EQ(d.MaxStaleness, std::chrono::hours(1));
  EXPECT_EQ(d.InitialValue, tracking::InitialValue::kAuto);
  EXPECT_TRUE(d.Include.Metrics.empty());

  auto cfg = processortest::DecodeOver<Config>(CreateDefaultConfig(), R"(
max_staleness: 10s
initial_value: drop
include:
  match_type: regexp
  metrics: ["^a.*"]
  metric_types: [SUM]
)");
  ASSERT_OK(cfg);
  // The default is one hour, so ten seconds proves that the text replaced it.
  EXPECT_EQ(cfg->MaxStaleness, std::chrono::seconds(10));
  EXPECT_EQ(cfg->InitialValue, tracking::InitialValue::kDrop);
  EXPECT_EQ(cfg->Include.Config.MatchType, "regexp");
  // SUM passes because kinds are compared without regard to letter case.
  EXPECT_OK(cfg->Validate());

  auto bad = processortest::DecodeOver<Config>(CreateDefaultConfig(), "initial_value: sometimes");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("unknown initial_value: sometimes"), std::string::npos);
}

TEST(ConfigTest, Validate) {
  // An empty want means no error. With a bad kind in both sections, the exclude message is
  // expected, as Validate checks that section's kinds first; it quotes Summary in its original
  // case.
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"include: {metrics: [a]}", "match_type must be set if metrics are supplied"},
      {"exclude: {metrics: [a]}", "match_type must be set if metrics are supplied"},
      {"exclude: {match_type: strict}", "metrics must be supplied if match_type is set"},
      {"include: {metric_types: [gauge]}",
       "found invalid metric type in include.metric_types: gauge. Valid values are [exponentialhistogram histogram sum]"},
      {"include: {metric_types: [gauge]}\nexclude: {metric_types: [Summary]}",
       "found invalid metric type in exclude.metric_types: Summary. Valid values are [exponentialhistogram histogram sum]"},
      {"exclude: {match_type: strict, metrics: [a], metric_types: [ExponentialHistogram, histogram]}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(processortest::ValidationMessage<Config>(CreateDefaultConfig(), c.yaml), c.want);
  }
}

}  // namespace
}  // namespace kes::cumulativetodeltaprocessor
