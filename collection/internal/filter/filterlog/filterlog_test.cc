/*
 * Tests the skip expression for log records by decoding YAML into a match configuration, building
 * the expression and evaluating it on sample records. Shared fixtures run with the bridge gate off
 * and on, so the two ways of building are held to the same expected records except where a fixture
 * states a difference. Further tables cover the matching rules of the legacy path and the exact
 * build errors, and the last tests cover the gate itself.
 */
#include "collection/internal/filter/filterlog/filterlog.h"

#include <gtest/gtest.h>

#include "collection/internal/filter/filtertest/filtertest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::filter::filterlog {
namespace {

using filtertest::DecodeYAML;
using filtertest::LogItem;
using pcommon::RawMap;
using pcommon::RawSlice;

constexpr const char* kGate = "filter.filterlog.useKTLBridge";

// A YAML decoding failure and a build failure come back through the same Result, so a test that
// expects an error has to compare the message to tell them apart.
Result<expr::BoolExprPtr<ktllog::TransformContext>> Build(const std::string& yaml) {
  auto mc = DecodeYAML<filterconfig::MatchConfig>(yaml);
  if (!mc.ok()) return mc.error();
  return NewSkipExpr(*mc);
}

// The shared table, with the legacy matchers and with the bridge: the same records are skipped.
TEST(NewSkipExprTest, SharedFixturesWithGateOffAndOn) {
  for (bool gate : {false, true}) {
    // The gate has to be set before Build, since NewSkipExpr reads it while building. The scope
    // covers one pass over the fixtures.
    filtertest::ScopedGate scoped(kGate, gate);
    for (const filtertest::SkipCase& c : filtertest::LogSkipCases()) {
      auto e = Build(c.yaml);
      ASSERT_OK(e) << c.name << " gate=" << gate;
      auto skipped = filtertest::SkippedLogs(*e);
      ASSERT_OK(skipped) << c.name << " gate=" << gate;
      // A fixture may carry a separate expected list for the bridge. It applies only with the gate
      // on, and its explanation is printed if the comparison fails; without such a list both paths
      // must skip the same records.
      if (gate && c.bridge_skipped) {
        EXPECT_EQ(*skipped, *c.bridge_skipped) << c.name << ": " << c.bridge_difference;
      } else {
        EXPECT_EQ(*skipped, c.skipped) << c.name << " gate=" << gate;
      }
    }
  }
}

// With nothing to match, the result is a success holding a null expression, so callers must check
// for null before evaluating.
TEST(NewSkipExprTest, NeitherSectionGivesNoExpression) {
  auto e = Build("{}");
  ASSERT_OK(e);
  EXPECT_EQ(*e, nullptr);
}

// Whether a record matches an include section (it is skipped when it does not).
struct LogCase {
  std::string name;
  std::string include;
  LogItem record;
  bool matches;
};

TEST(NewSkipExprTest, LegacyLogMatching) {
  // Severity info is number 9 and debug4 is number 8, which places the two records on either side
  // of min 9. The map body is written with b before a, yet matches the JSON text with a first, so
  // the order of insertion does not count. The severity text "INFO" does not match "info", as
  // strict matching respects case. In the last row the text matches but the attribute is absent,
  // and one failed test is enough to reject the record.
  const std::vector<LogCase> cases = {
      {"undefined severity without match_undefined", "{log_severity_number: {min: 1}}", {.label = "r"}, false},
      {"undefined severity with match_undefined", "{log_severity_number: {min: 24, match_undefined: true}}",
       {.label = "r"}, true},
      {"severity at the minimum", "{log_severity_number: {min: 9}}",
       {.label = "r", .severity_number = plog::SeverityNumberInfo}, true},
      {"severity below the minimum", "{log_severity_number: {min: 9}}",
       {.label = "r", .severity_number = plog::SeverityNumberDebug4}, false},
      {"map body through its JSON text", "{match_type: strict, log_bodies: ['{\"a\":1,\"b\":\"x\"}']}",
       {.label = "r", .body = RawMap{{"b", "x"}, {"a", int64_t{1}}}}, true},
      {"list body by pattern", "{match_type: regexp, log_bodies: ['^\\[1,']}",
       {.label = "r", .body = RawSlice{int64_t{1}, int64_t{2}}}, true},
      {"Int body", "{match_type: strict, log_bodies: ['7']}", {.label = "r", .body = int64_t{7}}, true},
      {"empty body is the empty text", "{match_type: regexp, log_bodies: ['^$']}", {.label = "r"}, true},
      {"severity text as stored", "{match_type: strict, log_severity_texts: [info]}",
       {.label = "r", .severity_text = "INFO"}, false},
      {"every test must pass", "{match_type: strict, log_severity_texts: [INFO], attributes: [{key: a}]}",
       {.label = "r", .severity_text = "INFO"}, false},
  };
  for (const LogCase& c : cases) {
    auto e = Build("include: " + c.include);
    ASSERT_OK(e) << c.name;
    auto skip = filtertest::EvalLog(*e, c.record);
    ASSERT_OK(skip) << c.name;
    // There is only an include section here, so skipping is the exact opposite of matching.
    EXPECT_EQ(*skip, !c.matches) << c.name;
  }
}

// Messages are compared whole. They do not say whether include or exclude failed, and filter
// errors name the kind of filter before the cause.
TEST(NewSkipExprTest, BuildErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"include: {match_type: strict, span_kinds: [SPAN_KIND_SERVER]}",
       "services, span_names, span_kinds and metric_names are not valid for log records"},
      {"exclude: {match_type: strict}",
       "at least one of \"attributes\", \"libraries\", \"resources\", \"log_bodies\", \"log_severity_texts\" or "
       "\"log_severity_number\" field must be specified"},
      {"include: {match_type: regexp, attributes: [{key: k, value: 1}]}",
       "error creating attribute filters: match_type=regexp for \"k\" only supports Str, but found Int"},
      {"include: {match_type: regexp, log_bodies: ['(']}",
       "error creating log record body filters: error parsing regexp: missing ): ("},
      {"include: {match_type: regexp, log_severity_texts: ['(']}",
       "error creating log record severity text filters: error parsing regexp: missing ): ("},
      {"include: {match_type: exact, log_bodies: [a]}",
       "error creating log record body filters: unrecognized match_type: 'exact', valid types are: [regexp strict]"},
  };
  for (const auto& [yaml, want] : cases) {
    auto e = Build(yaml);
    ASSERT_FALSE(e.ok()) << yaml;
    EXPECT_EQ(e.error().Message(), want) << yaml;
  }
}

// With the gate on, the bridge builds the expression: its statements read a severity number
// section alike, and an unknown match type fails before any filter set is built.
TEST(NewSkipExprTest, GateSwitchesToTheBridge) {
  // An unknown match type next to a severity number separates the two paths: the legacy one
  // builds, the bridge refuses. The legacy build has to come before the gate is switched on.
  const std::string yaml = "include: {match_type: exact, log_severity_number: {min: 9}}";
  auto legacy = Build(yaml);
  ASSERT_OK(legacy);  // the match type is not examined without texts or attribute values
  filtertest::ScopedGate scoped(kGate, true);
  auto bridged = Build(yaml);
  ASSERT_FALSE(bridged.ok());
  EXPECT_EQ(bridged.error().Message(), "unrecognized match_type: 'exact', valid types are: [regexp strict]");
}

TEST(FeatureGateTest, Registered) {
  const featuregate::Gate& g = UseKTLBridgeFeatureGate();
  EXPECT_EQ(g.ID(), kGate);
  EXPECT_EQ(g.Description(),
            "When enabled, filterlog will convert filterlog configuration to KTL and use filterktl evaluation");
  EXPECT_EQ(g.Stage(), featuregate::Stage::kAlpha);
  // Read without a ScopedGate, so this expects the gate's default, off, and depends on earlier
  // tests not leaving it enabled.
  EXPECT_FALSE(g.IsEnabled());
}

}  // namespace
}  // namespace kes::filter::filterlog
