/*
 * Checks the processor from the outside, through its configuration and its factory. The
 * configuration test pins the defaults and the exact message for each faulty YAML text. The
 * factory test builds processors directly from configurations, without calling validation, then
 * sends batches and reads the points back through handles kept from before the call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collection/processor/metricstarttimeprocessor/config.h"
#include "collection/processor/metricstarttimeprocessor/factory.h"
#include "collection/processor/metricstarttimeprocessor/internal/metadata/metadata.h"
#include "core/consumer/consumer.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/processor/processortest/processortest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::metricstarttimeprocessor {
namespace {

TEST(ConfigTest, DefaultsAndValidation) {
  const auto defaults = CreateDefaultConfig();
  const auto& d = confmap::ConfigAs<Config>(*defaults);
  EXPECT_EQ(d.Strategy, "true_reset_point");
  EXPECT_EQ(d.GCInterval, std::chrono::minutes(10));
  EXPECT_EQ(d.StartTimeMetricRegex, "");

  // An empty want means the configuration is valid. Only the first failure is reported: with
  // strategy foo and a zero gc_interval, the strategy is named. Likewise 'a(b' under the default
  // strategy gives the pattern's syntax error, not the complaint about the wrong strategy, so the
  // pattern is compiled before that pairing is checked.
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"{}", ""},
      {"strategy: foo", "\"foo\" is not a valid strategy"},
      {"strategy: True_Reset_Point", "\"True_Reset_Point\" is not a valid strategy"},
      {"strategy: foo\ngc_interval: 0s", "\"foo\" is not a valid strategy"},
      {"gc_interval: 0s", "gc_interval must be positive"},
      {"gc_interval: -1s", "gc_interval must be positive"},
      {"start_time_metric_regex: 'a(b'", "missing ): a(b"},
      {"strategy: subtract_initial_point\nstart_time_metric_regex: start",
       "start_time_metric_regex can only be used with the start_time_metric strategy"},
      {"strategy: start_time_metric\nstart_time_metric_regex: start", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(processortest::ValidationMessage<Config>(CreateDefaultConfig(), c.yaml), c.want);
  }
}

// Two processors from one configuration keep separate series; an unvalidated strategy leaves no
// processing function.
TEST(FactoryTest, ProcessorsKeepTheirOwnSeries) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "metric_start_time");
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevelBeta);
  auto cfg = f->CreateDefaultConfig();
  auto next = consumer::NewMetrics([](const Context&, const pmetric::Metrics&) { return Error(); });
  auto make = [&](const component::ConfigPtr& c) {
    return f->CreateMetrics(Context(), processortest::NewNopSettings(metadata::Type()), c, *next);
  };
  auto p1 = make(cfg);
  auto p2 = make(cfg);
  ASSERT_OK(p1);
  ASSERT_OK(p2);
  EXPECT_TRUE((*p1)->Capabilities().MutatesData);
  // The returned point refers into the returned metrics, so it shows what the processor later
  // writes. Timestamps here are plain nanoseconds, not seconds.
  auto batch = [](uint64_t t) {
    auto md = pmetric::NewMetrics();
    auto s = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty().SetEmptySum();
    s.SetAggregationTemporality(pmetric::AggregationTemporalityCumulative);
    auto dp = s.DataPoints().AppendEmpty();
    dp.SetTimestamp(pcommon::Timestamp(t));
    dp.SetIntValue(1);
    return std::make_pair(md, dp);
  };
  auto [a, pa] = batch(10);
  ASSERT_OK((*p1)->ConsumeMetrics(Context(), a));
  // The same series with the same value goes to the other processor. If the two shared a cache,
  // this would be a later point without a reset and would report 10 instead of 20.
  auto [b, pb] = batch(20);
  ASSERT_OK((*p2)->ConsumeMetrics(Context(), b));
  EXPECT_EQ(pa.StartTimestamp().AsUint64(), 10u);
  EXPECT_EQ(pb.StartTimestamp().AsUint64(), 20u);  // first seen again in the second processor

  // Creation has to refuse these by itself, since validation never ran: first an unknown strategy,
  // then a pattern that does not compile.
  Config bad = confmap::ConfigAs<Config>(*cfg);
  bad.Strategy = "nope";
  auto p3 = make(confmap::NewConfig(bad));
  ASSERT_FALSE(p3.ok());
  EXPECT_EQ(p3.error().Message(), "nil metricsFunc");
  bad.Strategy = "start_time_metric";
  bad.StartTimeMetricRegex = "(";
  EXPECT_FALSE(make(confmap::NewConfig(bad)).ok());
}

}  // namespace
}  // namespace kes::metricstarttimeprocessor
