/*
 * Exercises the connector's configuration from YAML text to validated values: the factory's
 * defaults, decoding into typed fields, the exact messages of failed validation, and the identity
 * of the feature gates. Decoding and validating are separate steps, so a test decodes first and
 * then calls Validate on the result. Feature gates are process-wide state that CreateDefaultConfig
 * and Validate read when they are called, so several tests pin a gate through GateScope before the
 * call it affects.
 */
#include "collection/connector/spanmetricsconnector/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "collection/connector/spanmetricsconnector/factory.h"
#include "collection/connector/spanmetricsconnector/internal/metadata/metadata.h"
#include "collection/connector/spanmetricsconnector/test_util.h"
#include "tools/testmain/status_matchers.h"

namespace kes::spanmetricsconnector {
namespace {

using namespace std::chrono_literals;

// Pins the values a user gets from an empty section. A changed default in Config or
// CreateDefaultConfig has to be changed here as well.
TEST(ConfigTest, Defaults) {
  const Config cfg = confmap::ConfigAs<Config>(*CreateDefaultConfig());
  EXPECT_TRUE(cfg.Dimensions.empty());
  EXPECT_EQ(cfg.ResourceMetricsCacheSize, 1000);
  EXPECT_EQ(cfg.AggregationTemporality, "AGGREGATION_TEMPORALITY_CUMULATIVE");
  EXPECT_EQ(cfg.GetAggregationTemporality(), pmetric::AggregationTemporalityCumulative);
  EXPECT_FALSE(cfg.Histogram.Disable);
  // Holds only while the seconds gate is off, because CreateDefaultConfig overwrites the unit when
  // the gate is on.
  EXPECT_EQ(cfg.Histogram.Unit, metrics::Unit::kMilliseconds);
  EXPECT_FALSE(cfg.Histogram.Exponential.HasValue());
  EXPECT_FALSE(cfg.Histogram.Explicit.HasValue());
  EXPECT_EQ(cfg.MetricsFlushInterval, 60s);
  EXPECT_EQ(cfg.MetricsExpiration, 0s);
  EXPECT_EQ(cfg.SeriesExpiration, 0s);
  // TimestampCacheSize is an optional without a value here, so the 1000 comes from the getter and
  // not from the field.
  EXPECT_EQ(cfg.GetDeltaTimestampCacheSize(), 1000);
  EXPECT_EQ(cfg.Namespace, "traces.span.metrics");
  EXPECT_FALSE(cfg.Exemplars.Enabled);
  EXPECT_EQ(cfg.Exemplars.MaxPerDataPoint, 5);
  EXPECT_FALSE(cfg.Events.Enabled);
  EXPECT_EQ(cfg.AggregationCardinalityLimit, 0);
  // The zero expirations and the zero cardinality limit must pass, otherwise the connector would
  // reject its own defaults.
  EXPECT_OK(cfg.Validate());
  {
    // The gate has to be on before CreateDefaultConfig runs, since the unit is chosen during that
    // call.
    GateScope gate(metadata::UseSecondAsDefaultMetricsUnitFeatureGate(), true);
    EXPECT_EQ(confmap::ConfigAs<Config>(*CreateDefaultConfig()).Histogram.Unit, metrics::Unit::kSeconds);
  }
}

// Sets fields to values that differ from their defaults, so that a key missing from a Visit method
// would show up as a default left in place.
TEST(ConfigTest, Decodes) {
  auto cfg = Decode(
      "dimensions: [{name: http.method, default: GET}, {glob: 'db.*'}]\n"
      "histogram: {unit: S, explicit: {buckets: [10ms, 1s]}}\n"
      "aggregation_temporality: AGGREGATION_TEMPORALITY_DELTA\n"
      "metric_timestamp_cache_size: 7\n"
      "metrics_flush_interval: 15s\n"
      "exemplars: {enabled: true, max_per_data_point: 2}\n"
      "events: {enabled: true, dimensions: [{name: exception.type}]}\n");
  ASSERT_OK(cfg);
  ASSERT_EQ(cfg->Dimensions.size(), 2u);
  EXPECT_EQ(cfg->Dimensions[0].Name, "http.method");
  EXPECT_EQ(cfg->Dimensions[0].Default, "GET");
  EXPECT_EQ(cfg->Dimensions[1].Glob, "db.*");
  // The upper-case "S" decodes to seconds, so the unit text is matched without regard to case.
  EXPECT_EQ(cfg->Histogram.Unit, metrics::Unit::kSeconds);
  ASSERT_TRUE(cfg->Histogram.Explicit.HasValue());
  // The bucket texts become nanosecond counts: 10ms is stored as 10,000,000 and 1s as
  // 1,000,000,000.
  EXPECT_EQ(cfg->Histogram.Explicit.Get()->Buckets, (std::vector<std::chrono::nanoseconds>{10ms, 1s}));
  EXPECT_EQ(cfg->GetAggregationTemporality(), pmetric::AggregationTemporalityDelta);
  EXPECT_EQ(cfg->GetDeltaTimestampCacheSize(), 7);
  EXPECT_EQ(cfg->MetricsFlushInterval, 15s);
  EXPECT_OK(cfg->Validate());
  // Any other temporality text means cumulative.
  auto other = Decode("aggregation_temporality: delta\n");
  // The short text "delta" decodes without an error and then silently means cumulative, so a
  // misspelt temporality is not reported at this step.
  ASSERT_OK(other);
  EXPECT_EQ(other->GetAggregationTemporality(), pmetric::AggregationTemporalityCumulative);
  // A bad unit fails decoding with the unit's message.
  auto bad = Decode("histogram: {unit: Min}\n");
  ASSERT_FALSE(bad.ok());
  // Searches for the unit's message instead of comparing the whole text, which leaves room for
  // context added by the decoder. "Min" is reported as "min" because the message quotes the
  // lower-cased form.
  EXPECT_NE(bad.error().Message().find("unknown Unit \"min\", allowed units are \"ms\" and \"s\""), std::string::npos)
      << bad.error().Message();
  // The exponential section with max_size.
  auto expo = Decode("histogram: {exponential: {max_size: 10}}\n");
  ASSERT_OK(expo);
  ASSERT_TRUE(expo->Histogram.Exponential.HasValue());
  EXPECT_EQ(expo->Histogram.Exponential.Get()->MaxSize, 10);
}

// Compares whole messages, so both the wording and the prefix naming the offending list are fixed.
// Pinning the instance ID gate off keeps "collector.instance.id" unreserved for the last accepted
// case below.
TEST(ConfigTest, Validation) {
  GateScope no_instance_id(metadata::IncludeCollectorInstanceIDFeatureGate(), false);
  struct Case {
    std::string yaml, want;
  };
  // Each entry is YAML that decodes but must not validate. Reserved names count as already taken:
  // "span.kind" is a duplicate although it is listed once, and the glob "span.*" fails in a list
  // without any names because it matches that reserved name. Negative durations are printed in
  // normalised form, so -1m appears as "-1m0s".
  const Case cases[] = {
      {"dimensions: [{name: a, glob: b}]",
       "failed validating dimensions: dimension entry must set only one of `name` or `glob`, got both: name=\"a\" "
       "glob=\"b\""},
      {"dimensions: [{default: x}]", "failed validating dimensions: dimension entry must set one of `name` or `glob`"},
      {"calls_dimensions: [{glob: 'a.*', default: x}]",
       "failed validating calls dimensions: `default` is not supported on `glob` dimension \"a.*\""},
      {"histogram: {dimensions: [{glob: '[z-a]'}]}",
       "failed validating histogram dimensions: invalid dimension glob \"[z-a]\": invalid character class range: z-a"},
      {"dimensions: [{name: span.kind}]", "failed validating dimensions: duplicate dimension name \"span.kind\""},
      {"dimensions: [{name: a}, {name: a}]", "failed validating dimensions: duplicate dimension name \"a\""},
      {"dimensions: [{name: http.method}, {glob: 'http.*'}]",
       "failed validating dimensions: duplicate dimension name \"http.method\" conflicting with glob \"http.*\""},
      {"dimensions: [{glob: 'span.*'}]",
       "failed validating dimensions: duplicate dimension name \"span.kind\" conflicting with glob \"span.*\""},
      {"events: {enabled: true}", "failed validating event dimensions: no dimensions configured for events"},
      {"events: {enabled: true, dimensions: [{name: status.code}]}",
       "failed validating event dimensions: duplicate dimension name \"status.code\""},
      {"histogram: {explicit: {}, exponential: {}}", "use either `explicit` or `exponential` buckets histogram"},
      {"metrics_flush_interval: 0s", "invalid metrics_flush_interval: 0s, the duration should be positive"},
      {"metrics_expiration: -1m", "invalid metrics_expiration: -1m0s, the duration should be positive"},
      {"series_expiration: -2s", "invalid series_expiration: -2s, the duration should be positive"},
      {"aggregation_temporality: AGGREGATION_TEMPORALITY_DELTA\nmetric_timestamp_cache_size: 0",
       "invalid delta timestamp cache size: 0, the maximum number of the items in the cache should be positive"},
      {"aggregation_cardinality_limit: -1", "invalid aggregation_cardinality_limit: -1, the limit should be positive"},
      {"exemplars: {enabled: true, max_per_data_point: -3}",
       "invalid max_per_data_point: -3, the value should be positive"},
  };
  for (const Case& c : cases) {
    auto cfg = Decode(c.yaml);
    // A decoding failure would mean the case never reached Validate, so it ends the test; the YAML
    // is printed to identify the entry.
    ASSERT_OK(cfg) << c.yaml;
    Error err = cfg->Validate();
    ASSERT_TRUE(err) << c.yaml;
    // Validate returns only its first failure, so this comparison also shows that no earlier check
    // tripped on the input.
    EXPECT_EQ(err.Message(), c.want) << c.yaml;
  }
  // Accepted edge values: zero expirations, limit and exemplar cap; a cumulative cache size of 0;
  // one name in two lists; "rizi.status_code" is not reserved; a negative exemplar cap while
  // exemplars are off.
  for (const char* yaml :
       {"metrics_expiration: 0s\nseries_expiration: 0s\naggregation_cardinality_limit: 0\n"
        "exemplars: {enabled: true, max_per_data_point: 0}",
        "metric_timestamp_cache_size: 0", "dimensions: [{name: a}]\ncalls_dimensions: [{name: a}]",
        "dimensions: [{name: rizi.status_code}]", "exemplars: {max_per_data_point: -1}",
        "dimensions: [{glob: 'http.**'}, {name: collector.instance.id}]"}) {
    auto cfg = Decode(yaml);
    ASSERT_OK(cfg) << yaml;
    // "http.**" beside "collector.instance.id" passes because the glob matches neither that name
    // nor a reserved one.
    EXPECT_OK(cfg->Validate()) << yaml;
  }
}

// Validates one decoded config under both gate states, which shows that the reserved names are
// worked out in Validate and not fixed at decoding.
TEST(ConfigTest, InstanceIDIsReservedWhileItsGateIsOn) {
  auto cfg = Decode("dimensions: [{name: collector.instance.id}]");
  ASSERT_OK(cfg);
  {
    // Confined to its own block so that this scope has ended before the next one turns the same
    // gate on.
    GateScope off(metadata::IncludeCollectorInstanceIDFeatureGate(), false);
    EXPECT_OK(cfg->Validate());
  }
  GateScope gate(metadata::IncludeCollectorInstanceIDFeatureGate(), true);
  Error err = cfg->Validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed validating dimensions: duplicate dimension name \"collector.instance.id\"");
}

// Gate IDs are what users type to switch a gate, so renaming one breaks existing command lines.
// The stage is pinned along with it.
TEST(ConfigTest, FeatureGates) {
  struct Case {
    // A reference suffices because the accessors return gates held through function-local statics,
    // which outlive the table.
    const featuregate::Gate& gate;
    std::string id;
    featuregate::Stage stage;
  };
  const Case cases[] = {
      {metadata::ExcludeResourceMetricsFeatureGate(), "connector.spanmetrics.excludeResourceMetrics",
       featuregate::Stage::kAlpha},
      {metadata::IncludeCollectorInstanceIDFeatureGate(), "connector.spanmetrics.includeCollectorInstanceID",
       featuregate::Stage::kBeta},
      {metadata::LegacyMetricNamesFeatureGate(), "connector.spanmetrics.legacyMetricNames",
       featuregate::Stage::kAlpha},
      {metadata::UseSecondAsDefaultMetricsUnitFeatureGate(), "connector.spanmetrics.useSecondAsDefaultMetricsUnit",
       featuregate::Stage::kAlpha},
      {metadata::UseKesPrefixFeatureGate(), "spanmetrics.statusCodeConvention.useKesPrefix",
       featuregate::Stage::kAlpha},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.gate.ID(), c.id);
    EXPECT_EQ(c.gate.Stage(), c.stage) << c.id;
    // Only presence is checked; the URL itself is derived from the ID at registration.
    EXPECT_FALSE(c.gate.ReferenceURL().empty()) << c.id;
  }
}

}  // namespace
}  // namespace kes::spanmetricsconnector
