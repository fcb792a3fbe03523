/*
 * Checks metric skip expressions from configuration text to verdict. Build decodes YAML and hands
 * its two sections to NewSkipExpr, and the result is evaluated either over the shared table of
 * cases or over a single metric made by MetricFixture. A true verdict means the metric is skipped,
 * so an include section gives true for a metric it does not match and an exclude section gives
 * true for one it does. The gate takes effect while the expression is built, so a test that
 * switches it must do so before calling Build.
 */
#include "collection/internal/filter/filtermetric/filtermetric.h"

#include <gtest/gtest.h>

#include "collection/internal/filter/filtertest/filtertest.h"
#include "core/pdata/pmetric/metrics.h"
#include "tools/testmain/status_matchers.h"

namespace kes::filter::filtermetric {
namespace {

using filtertest::DecodeYAML;
using filtertest::MetricMatchConfig;

constexpr const char* kGate = "filter.filtermetric.useKTLBridge";

// Decoding and building failures come back through the same result, so a test that expects a
// particular build error has to compare the message.
Result<expr::BoolExprPtr<ktlmetric::TransformContext>> Build(const std::string& yaml) {
  auto mc = DecodeYAML<MetricMatchConfig>(yaml);
  if (!mc.ok()) return mc.error();
  return NewSkipExpr(mc->Include, mc->Exclude);
}

// The shared table, with the legacy matchers and with the bridge: the same metrics are skipped.
TEST(NewSkipExprTest, SharedFixturesWithGateOffAndOn) {
  for (bool gate : {false, true}) {
    // Lives for one pass of the outer loop, so every build and evaluation in that pass sees the
    // same setting.
    filtertest::ScopedGate scoped(kGate, gate);
    for (const filtertest::SkipCase& c : filtertest::MetricSkipCases()) {
      auto e = Build(c.yaml);
      ASSERT_OK(e) << c.name << " gate=" << gate;
      auto skipped = filtertest::SkippedMetrics(*e);
      ASSERT_OK(skipped) << c.name << " gate=" << gate;
      // A case may carry its own expected list for the bridge, with the reason in
      // bridge_difference. A case without one must give the legacy list under both settings.
      if (gate && c.bridge_skipped) {
        EXPECT_EQ(*skipped, *c.bridge_skipped) << c.name << ": " << c.bridge_difference;
      } else {
        EXPECT_EQ(*skipped, c.skipped) << c.name << " gate=" << gate;
      }
    }
  }
}

TEST(NewSkipExprTest, SectionsWithoutMatchers) {
  // Each section here sets only fields that give its match type nothing to compare: expr does not
  // use metric_names, strict does not use expressions, and regexp gets only resource_attributes.
  // The build still succeeds, with a null expression instead of an error.
  for (std::string yaml : {"{}", "include: {match_type: expr, metric_names: [a]}",
                           "exclude: {match_type: strict, expressions: ['true']}",
                           "include: {match_type: regexp, resource_attributes: [{key: k, value: v}]}"}) {
    auto e = Build(yaml);
    ASSERT_OK(e) << yaml;
    EXPECT_EQ(*e, nullptr) << yaml;
  }
}

// A metric with one data point per attribute value given, of the given type.
struct MetricFixture {
  pmetric::Metrics md = pmetric::NewMetrics();
  pmetric::ResourceMetrics rm;
  pmetric::ScopeMetrics sm;
  pmetric::Metric m;
  // Builds downwards from md and keeps the resource, scope and metric, because the transform
  // context in Eval needs all three. The type is set even when hosts is empty, which gives a
  // metric with a type but no data points.
  MetricFixture(const std::string& name, bool summary, const std::vector<std::string>& hosts) {
    rm = md.ResourceMetrics().AppendEmpty();
    sm = rm.ScopeMetrics().AppendEmpty();
    m = sm.Metrics().AppendEmpty();
    m.SetName(name);
    if (summary) {
      auto dps = m.SetEmptySummary().DataPoints();
      for (const std::string& h : hosts) dps.AppendEmpty().Attributes().PutStr("host", h);
    } else {
      auto dps = m.SetEmptyGauge().DataPoints();
      for (const std::string& h : hosts) dps.AppendEmpty().Attributes().PutStr("host", h);
    }
  }
  Result<bool> Eval(const expr::BoolExprPtr<ktlmetric::TransformContext>& e) {
    ktlmetric::TransformContext* tctx = ktlmetric::NewTransformContextPtr(rm, sm, m);
    // The result is held so that the context is closed after a failed evaluation as well as a
    // successful one.
    Result<bool> r = e->Eval(Context::Background(), *tctx);
    tctx->Close();
    return r;
  }
};

TEST(NewSkipExprTest, ExprMatching) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string metric;
    bool summary;
    std::vector<std::string> hosts;
    bool skip;
  };
  // The last field is the skip verdict, so include rows read inverted: metric b fails MetricName
  // == "a" and is skipped. Expressions are tried per data point: with hosts h1 and h2, the second
  // point satisfies Label("host") == "h2" and that is enough, while a metric without points is not
  // matched even by 'true'.
  const std::vector<Case> cases = {
      {"include by name", "include: {match_type: expr, expressions: ['MetricName == \"a\"']}", "a", false, {"h"}, false},
      {"include by name, other metric", "include: {match_type: expr, expressions: ['MetricName == \"a\"']}", "b",
       false, {"h"}, true},
      {"summary type", "exclude: {match_type: expr, expressions: ['MetricType == \"Summary\"']}", "s", true, {"h"},
       true},
      {"label on any data point", "exclude: {match_type: expr, expressions: ['Label(\"host\") == \"h2\"']}", "g",
       false, {"h1", "h2"}, true},
      {"no data points never match", "exclude: {match_type: expr, expressions: ['true']}", "g", false, {}, false},
      {"any expression", "exclude: {match_type: expr, expressions: ['false', 'HasLabel(\"host\")']}", "g", false,
       {"h1"}, true},
      {"expressions ignore names", "exclude: {match_type: expr, metric_names: [g], expressions: ['false']}", "g",
       false, {"h1"}, false},
  };
  for (const Case& c : cases) {
    auto e = Build(c.yaml);
    ASSERT_OK(e) << c.name;
    // Eval dereferences the expression, so a null one has to stop the test here.
    ASSERT_NE(*e, nullptr) << c.name;
    MetricFixture f(c.metric, c.summary, c.hosts);
    auto skip = f.Eval(*e);
    ASSERT_OK(skip) << c.name;
    EXPECT_EQ(*skip, c.skip) << c.name;
  }
}

TEST(NewSkipExprTest, ExprEvaluationErrorsComeThrough) {
  // '1 + 1' compiles, so the build succeeds and the failure shows only on evaluation, where the
  // value is 2 and not a boolean. Standing before 'true', it ends the evaluation with an error
  // instead of letting the later match decide.
  auto e = Build("exclude: {match_type: expr, expressions: ['1 + 1', 'true']}");
  ASSERT_OK(e);
  MetricFixture f("m", false, {"h"});
  auto skip = f.Eval(*e);
  ASSERT_FALSE(skip.ok());
  // Searching backwards from position 0 can only find the text at the very start, so this is a
  // prefix test that leaves the reported type open.
  EXPECT_EQ(skip.error().Message().rfind("filter returned non-boolean value type=", 0), 0u) << skip.error().Message();
}

TEST(NewSkipExprTest, BuildErrors) {
  auto bad_type = Build("include: {match_type: Regexp, metric_names: [a]}");
  ASSERT_FALSE(bad_type.ok());
  EXPECT_EQ(bad_type.error().Message(), "unrecognized match_type: 'Regexp', valid types are: [regexp strict]");

  // The include section is valid, so this error can only come from building exclude.
  auto bad_pattern = Build("include: {match_type: strict, metric_names: [a]}\nexclude: {match_type: regexp, metric_names: ['(']}");
  ASSERT_FALSE(bad_pattern.ok());
  EXPECT_EQ(bad_pattern.error().Message(), "error parsing regexp: missing ): (");

  auto bad_cache = Build("include: {match_type: regexp, regexp: {cacheenabled: true, cachemaxnumentries: -5}, metric_names: [a]}");
  ASSERT_FALSE(bad_cache.ok());
  EXPECT_EQ(bad_cache.error().Message(), "must provide a positive size");

  auto bad_expr = Build("include: {match_type: expr, expressions: ['MetricName ==']}");
  EXPECT_FALSE(bad_expr.ok());
}

// With the gate on, the bridge builds the expression: it refuses expressions, which it cannot
// translate, where the legacy matcher compiles them.
TEST(NewSkipExprTest, GateSwitchesToTheBridge) {
  const std::string yaml = "include: {match_type: expr, expressions: ['true']}";
  // Runs before the gate is switched, so the same YAML is shown to build one way and fail the
  // other.
  EXPECT_OK(Build(yaml));
  filtertest::ScopedGate scoped(kGate, true);
  auto bridged = Build(yaml);
  ASSERT_FALSE(bridged.ok());
  EXPECT_EQ(bridged.error().Message().rfind("expressions configuration cannot be converted to KTL - see ", 0), 0u)
      << bridged.error().Message();
}

TEST(FeatureGateTest, Registered) {
  const featuregate::Gate& g = UseKTLBridgeFeatureGate();
  EXPECT_EQ(g.ID(), kGate);
  EXPECT_EQ(g.Description(),
            "When enabled, filtermetric will convert filtermetric configuration to KTL and use filterktl evaluation");
  EXPECT_EQ(g.Stage(), featuregate::Stage::kAlpha);
  // Holds only while no earlier test in the process has left the gate on.
  EXPECT_FALSE(g.IsEnabled());
}

}  // namespace
}  // namespace kes::filter::filtermetric
