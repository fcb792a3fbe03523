/*
 * Runs compiled expressions against metrics built in memory and compares the returned boolean or
 * the exact error text. MakeMetric and AddPoint apply one list of attribute fillers to whichever
 * metric type is asked for, so the same table of expressions covers five types. The order of the
 * fillers is the order in which the data points are walked, and some cases rest on it. Compile
 * failures come from NewMatcher and evaluation failures from MatchMetric, so the two results are
 * checked separately.
 */
#include "collection/internal/filter/filterexpr/filterexpr.h"

#include <string>
#include <thread>
#include <vector>

#include "core/pdata/pcommon/map.h"
#include "core/pdata/pcommon/slice.h"
#include "core/pdata/pmetric/enums.h"
#include "gtest/gtest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::filter::filterexpr {
namespace {

// Fills one data point's attributes.
using Fill = std::function<void(pcommon::Map)>;

// A new data point of the metric (of a non-Empty type), returning its attributes.
pcommon::Map AddPoint(pmetric::Metric m) {
  // Summary is handled by the default branch, so a metric of type Empty must not get here;
  // MakeMetric returns before its loop in that case.
  switch (m.Type()) {
    case pmetric::MetricTypeGauge: return m.Gauge().DataPoints().AppendEmpty().Attributes();
    case pmetric::MetricTypeSum: return m.Sum().DataPoints().AppendEmpty().Attributes();
    case pmetric::MetricTypeHistogram: return m.Histogram().DataPoints().AppendEmpty().Attributes();
    case pmetric::MetricTypeExponentialHistogram:
      return m.ExponentialHistogram().DataPoints().AppendEmpty().Attributes();
    default: return m.Summary().DataPoints().AppendEmpty().Attributes();
  }
}

// A metric of the given type named "http.requests" with one data point per fill, in order.
pmetric::OwnedMetric MakeMetric(pmetric::MetricType type, const std::vector<Fill>& points,
                                std::string_view name = "http.requests") {
  auto m = pmetric::NewMetric();
  m.SetName(name);
  // The data container has to exist before a point can be appended, so the type is set before any
  // filler runs.
  switch (type) {
    case pmetric::MetricTypeGauge: m.SetEmptyGauge(); break;
    case pmetric::MetricTypeSum: m.SetEmptySum(); break;
    case pmetric::MetricTypeHistogram: m.SetEmptyHistogram(); break;
    case pmetric::MetricTypeExponentialHistogram: m.SetEmptyExponentialHistogram(); break;
    case pmetric::MetricTypeSummary: m.SetEmptySummary(); break;
    // An Empty metric comes back with just its name, and the fillers are not run.
    default: return m;
  }
  for (const auto& fill : points) fill(AddPoint(m));
  return m;
}

// The threaded test below picks from this list with modulo 5, so the list and that number have to
// change together.
const pmetric::MetricType kTypes[] = {pmetric::MetricTypeGauge, pmetric::MetricTypeSum, pmetric::MetricTypeHistogram,
                                      pmetric::MetricTypeExponentialHistogram, pmetric::MetricTypeSummary};

// Two data points: code=200 (Str), then code=500 with host=a and an Int status.
const std::vector<Fill> kTwoPoints = {
    [](pcommon::Map a) { a.PutStr("code", "200"); },
    [](pcommon::Map a) {
      // The Int status repeats the number 500 so that presence and text can be told apart:
      // HasLabel('status') is true while Label('status') gives an empty text.
      a.PutStr("code", "500");
      a.PutStr("host", "a");
      a.PutInt("status", 500);
    },
};

TEST(FilterExprTest, EveryMetricTypeWithLabelsOnDataPoints) {
  struct Case {
    const char* expr;
    bool want;
  };
  // An expression has to hold on a single point. For Label('code') == '200' && HasLabel('host')
  // the first point gives true && false and the second false && true, so the metric gives false.
  // In the pattern case the C++ literal leaves two backslashes and the expression's own string
  // literal reduces them to one, which escapes the dot.
  const std::vector<Case> cases = {
      {"true", true},
      {"false", false},
      {"MetricName == 'http.requests'", true},
      {"MetricName matches '^http\\\\.'", true},
      {"MetricName == 'other'", false},
      {"HasLabel('code')", true},
      {"HasLabel('host')", true},                            // only the second point has it
      {"HasLabel('status')", true},                          // any value type
      {"HasLabel('nope')", false},
      {"Label('code') == '500' && Label('host') == 'a'", true},  // both on the same point
      {"Label('code') == '200' && HasLabel('host')", false},     // never on one point
      {"Label('code') == '404'", false},
      {"Label('status') == ''", true},                       // not a Str: empty text
      {"Label('status') == '500'", false},
      {"Label('nope') == ''", true},
      {"MetricName == 'http.requests' and not HasLabel('nope')", true},
      {"Label('code') in attrs", false},                     // the attributes are not visible by name
  };
  for (auto type : kTypes) {
    auto metric = MakeMetric(type, kTwoPoints);
    for (const auto& c : cases) {
      auto m = NewMatcher(c.expr);
      ASSERT_OK(m) << c.expr;
      auto got = m->MatchMetric(metric);
      ASSERT_OK(got) << c.expr << " on " << pmetric::String(type);
      EXPECT_EQ(*got, c.want) << c.expr << " on " << pmetric::String(type);
    }
    // MetricType names the type; only the metric's own type matches.
    for (auto other : kTypes) {
      auto m = NewMatcher("MetricType == '" + std::string(pmetric::String(other)) + "'");
      ASSERT_OK(m);
      auto got = m->MatchMetric(metric);
      ASSERT_OK(got);
      EXPECT_EQ(*got, other == type) << pmetric::String(other) << " on " << pmetric::String(type);
    }
  }
}

TEST(FilterExprTest, EmptyMetricsAndMetricsWithoutPointsNeverMatch) {
  // This expression is true on the first point it runs on, so a false result shows that it did not
  // run.
  auto m = NewMatcher("true");
  ASSERT_OK(m);
  auto empty = MakeMetric(pmetric::MetricTypeEmpty, {});
  auto got = m->MatchMetric(empty);
  ASSERT_OK(got);
  EXPECT_FALSE(*got);
  // Not even a non-boolean expression is run on an Empty metric.
  auto num = NewMatcher("1");
  // On a data point this expression ends in the non-boolean error, so an OK result proves that
  // nothing was evaluated.
  ASSERT_OK(num);
  ASSERT_OK(num->MatchMetric(empty));
  for (auto type : kTypes) {
    auto none = MakeMetric(type, {});
    auto r = m->MatchMetric(none);
    ASSERT_OK(r) << pmetric::String(type);
    EXPECT_FALSE(*r) << pmetric::String(type);
  }
}

// The walk goes in order and stops at the first true point: an expression that fails on the
// 500 point is never run on it when the 200 point comes first, and fails when it comes second.
TEST(FilterExprTest, WalkStopsAtFirstTrueOrFirstError) {
  // The conditional runs just the chosen branch: code 200 gives true, and other points reach 1 +
  // 'x' and fail. The bad addition still compiles.
  auto m = NewMatcher("Label('code') == '200' ? true : 1 + 'x'");
  ASSERT_OK(m);
  auto first = MakeMetric(pmetric::MetricTypeSum, kTwoPoints);
  auto got = m->MatchMetric(first);
  ASSERT_OK(got);
  EXPECT_TRUE(*got);
  auto second = MakeMetric(pmetric::MetricTypeSum, {kTwoPoints[1], kTwoPoints[0]});
  auto err = m->MatchMetric(second);
  ASSERT_FALSE(err.ok());
  // Column 35 is the plus sign, counting from 1. The error wins although the 200 point behind it
  // would be true.
  EXPECT_EQ(err.error().Message(), "invalid operation: int64 + string at column 35");
}

TEST(FilterExprTest, NonBooleanResults) {
  // Keys are added with b before a, while the expected text runs from a to h, so the message sorts
  // them.
  const Fill attrs = [](pcommon::Map a) {
    a.PutStr("b", "x");
    a.PutInt("a", 2);
    a.PutDouble("c", 1.5);
    auto s = a.PutEmptySlice("d");
    s.AppendEmpty().SetInt(1);
    s.AppendEmpty().SetStr("y");
    a.PutEmptyMap("e").PutBool("f", true);
    a.PutEmptyBytes("g").Append(7);
    a.PutEmpty("h");
  };
  const std::string shown = "map[a:2 b:x c:1.5 d:[1 y] e:map[f:true] g:[7] h:<nil>]";
  struct Case {
    const char* expr;
    std::string want;
  };
  // An unknown name evaluates to nil instead of failing, so it reaches the boolean check and shows
  // as <nil>. An empty text leaves nothing after result=.
  const std::vector<Case> cases = {
      {"1", "filter returned non-boolean value type=int64 result=1 metric=m, attributes=" + shown},
      {"2.5", "filter returned non-boolean value type=float64 result=2.5 metric=m, attributes=" + shown},
      {"MetricName", "filter returned non-boolean value type=string result=m metric=m, attributes=" + shown},
      {"Label('zz')", "filter returned non-boolean value type=string result= metric=m, attributes=" + shown},
      {"missing", "filter returned non-boolean value type=<nil> result=<nil> metric=m, attributes=" + shown},
  };
  auto metric = MakeMetric(pmetric::MetricTypeSummary, {attrs}, "m");
  for (const auto& c : cases) {
    auto m = NewMatcher(c.expr);
    ASSERT_OK(m) << c.expr;
    auto got = m->MatchMetric(metric);
    ASSERT_FALSE(got.ok()) << c.expr;
    EXPECT_EQ(got.error().Message(), c.want) << c.expr;
  }
}

TEST(FilterExprTest, Errors) {
  // Compile errors come back unchanged.
  auto bad = NewMatcher("MetricName ==");
  ASSERT_FALSE(bad.ok());
  // The expression has 13 characters, so the missing operand is reported one past its end.
  EXPECT_EQ(bad.error().Message(), "unexpected end of expression at column 14");
  auto bad_re = NewMatcher("MetricName matches '['");
  ASSERT_FALSE(bad_re.ok());
  EXPECT_EQ(bad_re.error().Message(),
            "invalid pattern in matches at column 20: error parsing regexp: missing ]: [");
  // Evaluation errors.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"HasLabel(1)", "HasLabel expects one string argument at column 1"},
      {"Label()", "Label expects one string argument at column 1"},
      {"Label('a', 'b') == ''", "Label expects one string argument at column 1"},
      {"Other('a')", "unknown function Other at column 1"},
      {"MetricName > 1", "invalid operation: string > int64 at column 12"},
  };
  // The metric needs a data point here, since without one the walk returns false and these
  // evaluation errors never appear.
  auto metric = MakeMetric(pmetric::MetricTypeGauge, kTwoPoints);
  for (const auto& [expr, want] : cases) {
    auto m = NewMatcher(expr);
    ASSERT_OK(m) << expr;
    auto got = m->MatchMetric(metric);
    ASSERT_FALSE(got.ok()) << expr;
    EXPECT_EQ(got.error().Message(), want) << expr;
  }
}

// One matcher shared by 16 threads, each matching its own metrics.
TEST(FilterExprTest, SharedMatcherSixteenThreads) {
  // No point has the label x and && binds tighter than ||, so the result is true just for a
  // Histogram, through its 500 point.
  auto m = NewMatcher("MetricType == 'Histogram' && Label('code') matches '^5' || HasLabel('x')");
  ASSERT_OK(m);
  const Matcher matcher = *m;
  // Each thread writes its own element and the main thread reads after the joins, so no lock is
  // needed.
  std::vector<int> failures(16, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // The offset by t makes neighbouring threads use different types at the same i. For t = 3
        // and i = 4 the index is 7 % 5 = 2, a Histogram.
        const auto type = kTypes[(t + i) % 5];
        auto metric = MakeMetric(type, kTwoPoints);
        auto got = matcher.MatchMetric(metric);
        if (!got.ok() || *got != (type == pmetric::MetricTypeHistogram)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 16; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace kes::filter::filterexpr
