/*
 * Pins the factory's defaults, the exact validation messages and the decoding of nested policy
 * entries. The validation and decoding tests start from CreateDefaultConfig and lay YAML over it,
 * so they also exercise the key names bound in the Visit functions. Expected texts are written out
 * literally instead of using the header's constants, which makes a changed key, default or message
 * show up as a failure.
 */
#include "collection/processor/tailsamplingprocessor/config.h"

#include <gtest/gtest.h>

#include "collection/processor/tailsamplingprocessor/factory.h"
#include "collection/processor/tailsamplingprocessor/internal/metadata/metadata.h"
#include "core/processor/processortest/processortest.h"

namespace kes::tailsamplingprocessor {
namespace {

// A default that changes here changes the behaviour of every configuration that leaves the key
// out, so each value is spelled out.
TEST(Factory, TypeStabilityDefaults) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "tail_sampling");
  EXPECT_EQ(f->TracesStability(), component::StabilityLevelBeta);
  const auto defaults = CreateDefaultConfig();
  const auto& cfg = confmap::ConfigAs<Config>(*defaults);
  EXPECT_EQ(cfg.DecisionWait, std::chrono::seconds(30));
  EXPECT_EQ(cfg.DecisionWaitAfterRootReceived, std::chrono::nanoseconds(0));
  EXPECT_EQ(cfg.NumTraces, 50000u);
  EXPECT_FALSE(cfg.BlockOnOverflow);
  EXPECT_EQ(cfg.ExpectedNewTracesPerSec, 0u);
  EXPECT_TRUE(cfg.PolicyCfgs.empty());
  EXPECT_EQ(cfg.DecisionCache.SampledCacheSize, 0);
  EXPECT_FALSE(cfg.TailStorageID.has_value());
  EXPECT_EQ(cfg.SamplingStrategy, "trace-complete");
  EXPECT_FALSE(cfg.DropPendingTracesOnShutdown);
  EXPECT_EQ(cfg.MaximumTraceSizeBytes, 0u);
  // The identifier is part of the user interface: it appears in the error message and is what a
  // user passes to --feature-gates.
  EXPECT_EQ(metadata::TailStorageExtensionFeatureGate().ID(), "processor.tailsamplingprocessor.tailstorageextension");
  EXPECT_FALSE(metadata::UseTracestateFeatureGate().IsEnabled());
}

// Each case pairs a YAML fragment with the message it should give, where an empty message means
// that the configuration is accepted. The first case checks that the defaults themselves are
// valid.
TEST(Config, Validation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"sampling_strategy: span-ingest", ""},
      {"sampling_strategy: \"\"", "invalid sampling_strategy \"\", expected one of \"trace-complete\" or \"span-ingest\""},
      {"sampling_strategy: Trace-Complete",
       "invalid sampling_strategy \"Trace-Complete\", expected one of \"trace-complete\" or \"span-ingest\""},
      {"tail_storage: store",
       "'tail_storage' requires the \"processor.tailsamplingprocessor.tailstorageextension\" feature gate to be enabled, "
       "use --feature-gates=+processor.tailsamplingprocessor.tailstorageextension"},
      {"policies: [{name: a, type: ktl_condition, ktl_condition: {error_mode: loud}}]",
       "decoding failed: policies::0::ktl_condition::error_mode: unknown error mode loud"},
  };
  for (const auto& [yaml, want] : cases) {
    std::string got = processortest::ValidationMessage<Config>(CreateDefaultConfig(), yaml);
    // A search from position 0 that returns 0 is a prefix test. Decoding failures are matched on
    // their last part only, so the wording around the path may vary; validation messages must
    // match in full.
    if (want.rfind("decoding failed", 0) == 0) {
      EXPECT_NE(got.find("unknown error mode loud"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, want) << yaml;
    }
  }
}

// Entry b goes through the deepest nesting the types allow, composite to and to not to a leaf
// policy, and entry f has a type that no built-in section covers.
TEST(Config, DecodesEveryPolicySection) {
  auto cfg = processortest::DecodeOver<Config>(CreateDefaultConfig(), R"(
decision_wait: 10s
num_traces: 7
decision_cache: {sampled_cache_size: 3, non_sampled_cache_size: 4}
policies:
  - {name: a, type: latency, latency: {threshold_ms: 5, upper_threshold_ms: 9}}
  - {name: b, type: composite, composite: {max_total_spans_per_second: 100, policy_order: [c],
     composite_sub_policy: [{name: c, type: and, and: {and_sub_policy: [{name: d, type: not,
       not: {not_sub_policy: {name: e, type: trace_flags}}}]}}],
     rate_allocation: [{policy: c, percent: 50}]}}
  - {name: f, type: ext/one, ext/one: {any: thing}}
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->DecisionWait, std::chrono::seconds(10));
  EXPECT_EQ(cfg->NumTraces, 7u);
  EXPECT_EQ(cfg->DecisionCache.NonSampledCacheSize, 4);
  ASSERT_EQ(cfg->PolicyCfgs.size(), 3u);
  EXPECT_EQ(cfg->PolicyCfgs[0].Latency.UpperThresholdMs, 9);
  const auto& comp = cfg->PolicyCfgs[1].Composite;
  EXPECT_EQ(comp.RateAllocation.at(0).Percent, 50);
  // Follows c, then d, then e, so a key lost at any level makes this fail.
  EXPECT_EQ(comp.SubPolicyCfg.at(0).And.SubPolicy.at(0).Not.SubPolicy.Type, "trace_flags");
  EXPECT_TRUE(cfg->PolicyCfgs[2].ExtensionCfg.at("ext/one").IsMap());
}

}  // namespace
}  // namespace kes::tailsamplingprocessor
