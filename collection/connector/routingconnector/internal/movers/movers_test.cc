/*
 * Checks what the movers leave in the source and put in the destination, on small batches built
 * for each test. The typed tests run the shared item and resource walks for traces, logs and
 * metrics, reaching each signal's functions through one table of references and stating batches as
 * short texts. The plain tests cover what those texts cannot show: the arguments of the predicate,
 * schema URLs, span content and the data point functions, which exist for metrics alone.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "collection/connector/routingconnector/internal/movers/movers_testutil.h"
#include "collection/connector/routingconnector/internal/movers/plogutil.h"
#include "collection/connector/routingconnector/internal/movers/pmetricutil.h"
#include "collection/connector/routingconnector/internal/movers/ptraceutil.h"

namespace kes::routingconnector::movers {
namespace {

using testutil::Make;
using testutil::Show;

// The functions of the three signals behind one interface for a typed suite.
template <class Data>
struct Family;
template <>
struct Family<ptrace::Traces> {
  // References to constexpr function objects, not to functions: their call operator is a template,
  // so F::Move takes any predicate without naming a signature.
  static constexpr auto& Move = ptraceutil::MoveSpansWithContextIf;
  static constexpr auto& Copy = ptraceutil::CopySpansWithContextIf;
  static constexpr auto& MoveResources = ptraceutil::MoveResourcesIf;
  static constexpr auto& CopyResources = ptraceutil::CopyResourcesIf;
};
template <>
struct Family<plog::Logs> {
  static constexpr auto& Move = plogutil::MoveRecordsWithContextIf;
  static constexpr auto& Copy = plogutil::CopyRecordsWithContextIf;
  static constexpr auto& MoveResources = plogutil::MoveResourcesIf;
  static constexpr auto& CopyResources = plogutil::CopyResourcesIf;
};
template <>
struct Family<pmetric::Metrics> {
  // Here an item is a whole metric with all its points; moving single points is tested further
  // down.
  static constexpr auto& Move = pmetricutil::MoveMetricsWithContextIf;
  static constexpr auto& Copy = pmetricutil::CopyMetricsWithContextIf;
  static constexpr auto& MoveResources = pmetricutil::MoveResourcesIf;
  static constexpr auto& CopyResources = pmetricutil::CopyResourcesIf;
};

// Carries no state and serves only to give the typed suite its type parameter. The plain TEST
// cases below share the name but not this fixture, and run once instead of once per signal.
template <class Data>
class MoversTest : public ::testing::Test {};
using Signals = ::testing::Types<ptrace::Traces, plog::Logs, pmetric::Metrics>;
TYPED_TEST_SUITE(MoversTest, Signals);

// One row of the item test: the two batches before the call, the labels the predicate accepts, and
// both batches after a move. A copy needs no fields of its own, as its destination must equal
// moved_dest and its source must stay equal to source.
struct ItemCase {
  std::string source;
  std::set<std::string> match;
  std::string dest_before;
  std::string moved_source;
  std::string moved_dest;
};

// The item walk: copies made at the first match only, scope and resource containers left empty by
// a move removed (also those empty before), the destination appended to, order kept.
TYPED_TEST(MoversTest, ItemFunctions) {
  using F = Family<TypeParam>;
  // In the second row, a opens copies of r1 and s1, b is refused and stays, and c reuses the r1
  // copy but opens s2. The source's s2 is then empty and goes, while r2, without a match, never
  // reaches the destination.
  const std::vector<ItemCase> cases = {
      {"r1[s1(a b c)]", {}, "", "r1[s1(a b c)]", ""},
      {"r1[s1(a b) s2(c)] r2[s3(d)]", {"a", "c"}, "", "r1[s1(b)] r2[s3(d)]", "r1[s1(a) s2(c)]"},
      {"r1[s1(a b) s2(c)]", {"a", "b"}, "", "r1[s2(c)]", "r1[s1(a b)]"},
      {"r1[s1(a)] r2[s2(b)]", {"a", "b"}, "", "", "r1[s1(a)] r2[s2(b)]"},
      // Equal resources are never merged; existing destination content stays first.
      {"r1[s1(a)] r1[s1(b)]", {"a", "b"}, "r0[s0(z)]", "", "r0[s0(z)] r1[s1(a)] r1[s1(b)]"},
      // Empty containers go on a move, even without a match.
      {"r1[s1() s2(a)] r2[] r3[s3(b)]", {}, "", "r1[s2(a)] r3[s3(b)]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // Only the label decides, so the containers play no part in the match, and the generic
    // parameters let one lambda serve all three signals.
    auto pred = [&](const auto&, const auto&, const auto& item) {
      return c.match.contains(testutil::ItemLabel<TypeParam>::Get(item));
    };
    {
      // Both blocks build their own batches, because a move changes its source in place and would
      // leave the copy a different input.
      TypeParam from = Make<TypeParam>(c.source), to = Make<TypeParam>(c.dest_before);
      F::Move(from, to, pred);
      EXPECT_EQ(Show(from), c.moved_source);
      EXPECT_EQ(Show(to), c.moved_dest);
    }
    {
      TypeParam from = Make<TypeParam>(c.source), to = Make<TypeParam>(c.dest_before);
      F::Copy(from, to, pred);
      // Even empty containers must survive a copy: in the last row s1() and r2[] are still in the
      // source, though a move drops them.
      EXPECT_EQ(Show(from), c.source);
      EXPECT_EQ(Show(to), c.moved_dest);
    }
  }
}

// The resource functions never look below the resource, so a picked one takes its empty scopes
// along (s3) and may have no scopes at all (r3).
TYPED_TEST(MoversTest, ResourceFunctions) {
  using F = Family<TypeParam>;
  auto pick = [](std::set<std::string> ids) {
    // Captured by value, since the returned predicate is used after the parameter ids is gone.
    return [ids](const auto& rs) { return ids.contains(testutil::ResourceID(rs.Resource())); };
  };
  TypeParam from = Make<TypeParam>("r1[s1(a)] r2[s2(b) s3()] r3[]");
  TypeParam to = Make<TypeParam>("r0[]");
  // The copy has to come before the move, which takes r1 and r3 out of the same source.
  F::CopyResources(from, to, pick({"r2", "r3"}));
  EXPECT_EQ(Show(from), "r1[s1(a)] r2[s2(b) s3()] r3[]");
  EXPECT_EQ(Show(to), "r0[] r2[s2(b) s3()] r3[]");

  TypeParam moved = Make<TypeParam>("");
  F::MoveResources(from, moved, pick({"r1", "r3"}));
  EXPECT_EQ(Show(from), "r2[s2(b) s3()]");
  EXPECT_EQ(Show(moved), "r1[s1(a)] r3[]");
}

// Every call of the predicate sees the item once, in order, with its own containers.
TEST(MoversTest, PredicateSeesEachItemOnceWithItsContainers) {
  plog::Logs from = Make<plog::Logs>("r1[s1(a b) s2(c)] r2[s3(d)]");
  // The short text has no place for schema URLs, so they are set by hand on the two containers
  // around c: resource 0 and its scope 1.
  from.ResourceLogs().At(0).SetSchemaUrl("https://r1");
  from.ResourceLogs().At(0).ScopeLogs().At(1).SetSchemaUrl("https://s2");
  std::vector<std::string> seen;
  plog::Logs to = plog::NewLogs();
  // The parameter types are spelled out here, which also pins down what the walk passes and in
  // which order.
  plogutil::MoveRecordsWithContextIf(
      from, to, [&](const plog::ResourceLogs& rl, const plog::ScopeLogs& sl, const plog::LogRecord& r) {
        seen.push_back(testutil::ResourceID(rl.Resource()) + "/" + std::string(sl.Scope().Name()) + "/" +
                       std::string(r.Body().Str()));
        return r.Body().Str() == "c";
      });
  EXPECT_EQ(seen, (std::vector<std::string>{"r1/s1/a", "r1/s1/b", "r1/s2/c", "r2/s3/d"}));
  // Must hold before the lines below index into the destination.
  ASSERT_EQ(Show(to), "r1[s2(c)]");
  EXPECT_EQ(to.ResourceLogs().At(0).SchemaUrl(), "https://r1");
  // Scope 1 of the source is scope 0 here: s1 had no match, so no copy of it was made.
  EXPECT_EQ(to.ResourceLogs().At(0).ScopeLogs().At(0).SchemaUrl(), "https://s2");
}

// A moved span carries all its content.
TEST(MoversTest, MovedSpanKeepsItsContent) {
  ptrace::Traces from = Make<ptrace::Traces>("r1[s1(a)]");
  // A view into the batch: what is written through it is part of from when the move starts.
  auto span = from.ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(0);
  span.Attributes().PutStr("k", "v");
  span.Events().AppendEmpty().SetName("ev");
  ptrace::Traces to = ptrace::NewTraces();
  ptraceutil::MoveSpansWithContextIf(from, to, [](const auto&, const auto&, const auto&) { return true; });
  EXPECT_EQ(Show(from), "");
  auto moved = to.ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(0);
  EXPECT_EQ(moved.Attributes().Get("k").first.Str(), "v");
  EXPECT_EQ(moved.Events().At(0).Name(), "ev");
}

// Metrics for the data point functions: a cumulative non-monotonic sum with metadata, a delta
// histogram, an empty gauge and a metric of no kind.
pmetric::Metrics PointMetrics() {
  pmetric::Metrics md = pmetric::NewMetrics();
  // sm, and the metrics taken from it below, are views into md, so filling them fills the batch
  // that is returned.
  auto sm = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty();
  md.ResourceMetrics().At(0).Resource().Attributes().PutStr("id", "r1");
  sm.Scope().SetName("s1");
  auto sum = sm.Metrics().AppendEmpty();
  sum.SetName("sum");
  sum.SetDescription("a sum");
  sum.SetUnit("By");
  sum.Metadata().PutStr("meta", "yes");
  auto s = sum.SetEmptySum();
  s.SetAggregationTemporality(pmetric::AggregationTemporalityCumulative);
  s.SetIsMonotonic(false);
  // The id attribute is how the tests tell points apart; see PointID.
  for (const char* id : {"p1", "p2", "p3"}) s.DataPoints().AppendEmpty().Attributes().PutStr("id", id);
  auto hist = sm.Metrics().AppendEmpty();
  hist.SetName("hist");
  auto h = hist.SetEmptyHistogram();
  h.SetAggregationTemporality(pmetric::AggregationTemporalityDelta);
  for (const char* id : {"h1", "h2", "h3"}) h.DataPoints().AppendEmpty().Attributes().PutStr("id", id);
  sm.Metrics().AppendEmpty().SetName("empty_gauge");
  // Index 2 is the metric just appended. It has a kind but no points, so a move finds its list
  // empty and drops it.
  sm.Metrics().At(2).SetEmptyGauge();
  // Without a kind there is no point list to find empty, so this metric stays in the source even
  // on a move.
  sm.Metrics().AppendEmpty().SetName("no_kind");
  return md;
}

// Reads the id of a point of any kind. The monostate branch must be chosen at compile time,
// because that alternative has no Attributes() and the other branch would not compile for it.
std::string PointID(const pmetricutil::DataPoint& dp) {
  return std::visit(
      [](const auto& p) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) {
          return "<none>";
        } else {
          return std::string(p.Attributes().Get("id").first.Str());
        }
      },
      dp);
}

TEST(MoversTest, MoveDataPointsKeepsTheMetricDescription) {
  pmetric::Metrics from = PointMetrics(), to = pmetric::NewMetrics();
  std::vector<std::string> seen;
  pmetricutil::MoveDataPointsWithContextIf(
      from, to, [&](const auto&, const auto&, const pmetric::Metric& m, const pmetricutil::DataPoint& dp) {
        seen.push_back(std::string(m.Name()) + "/" + PointID(dp));
        // Takes one of the sum's three points but all of the histogram's, so one metric is split
        // between the batches and the other leaves the source entirely.
        return PointID(dp) == "p2" || m.Name() == "hist";
      });
  // The metric of no kind offers nothing; the empty gauge offers nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"sum/p1", "sum/p2", "sum/p3", "hist/h1", "hist/h2", "hist/h3"}));

  // Source: the sum keeps p1 and p3, the emptied histogram and the empty gauge are gone, the
  // metric of no kind stays.
  EXPECT_EQ(Show(from), "r1[s1(sum no_kind)]");
  auto src_sum = from.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0).Sum().DataPoints();
  ASSERT_EQ(src_sum.Len(), 2);
  // With p2 taken out, p3 closes up from index 2 to index 1.
  EXPECT_EQ(src_sum.At(1).Attributes().Get("id").first.Str(), "p3");

  ASSERT_EQ(Show(to), "r1[s1(sum hist)]");
  auto ms = to.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics();
  auto sum = ms.At(0);
  EXPECT_EQ(sum.Description(), "a sum");
  EXPECT_EQ(sum.Unit(), "By");
  EXPECT_EQ(sum.Metadata().Get("meta").first.Str(), "yes");
  ASSERT_EQ(sum.Type(), pmetric::MetricTypeSum);
  EXPECT_EQ(sum.Sum().AggregationTemporality(), pmetric::AggregationTemporalityCumulative);
  EXPECT_FALSE(sum.Sum().IsMonotonic());
  // The metric copy starts with an empty point list, so the length counts routed points only.
  ASSERT_EQ(sum.Sum().DataPoints().Len(), 1);
  EXPECT_EQ(sum.Sum().DataPoints().At(0).Attributes().Get("id").first.Str(), "p2");
  auto hist = ms.At(1);
  ASSERT_EQ(hist.Type(), pmetric::MetricTypeHistogram);
  EXPECT_EQ(hist.Histogram().AggregationTemporality(), pmetric::AggregationTemporalityDelta);
  // All three points share the one metric copy made when h1 matched.
  ASSERT_EQ(hist.Histogram().DataPoints().Len(), 3);
  EXPECT_EQ(hist.Histogram().DataPoints().At(2).Attributes().Get("id").first.Str(), "h3");
}

TEST(MoversTest, CopyDataPointsLeavesTheSource) {
  pmetric::Metrics from = PointMetrics(), to = pmetric::NewMetrics();
  pmetricutil::CopyDataPointsWithContextIf(
      from, to, [&](const auto&, const auto&, const auto&, const auto& dp) { return PointID(dp) == "h1"; });
  // The empty gauge stays as well: dropping emptied or empty metrics belongs to the move alone.
  EXPECT_EQ(Show(from), "r1[s1(sum hist empty_gauge no_kind)]");
  ASSERT_EQ(Show(to), "r1[s1(hist)]");
  EXPECT_EQ(to.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0).Histogram().DataPoints().Len(), 1);
  EXPECT_EQ(from.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(1).Histogram().DataPoints().Len(), 3);
}

// Every kind of point reaches the predicate with its own alternative and comes out in a metric
// of its own kind.
TEST(MoversTest, EveryPointKind) {
  pmetric::Metrics from = pmetric::NewMetrics(), to = pmetric::NewMetrics();
  auto ms = from.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();
  // The points carry no attributes, as this test tells them apart by variant index and not by id.
  ms.AppendEmpty().SetEmptyGauge().DataPoints().AppendEmpty();
  ms.AppendEmpty().SetEmptySum().DataPoints().AppendEmpty();
  ms.AppendEmpty().SetEmptyHistogram().DataPoints().AppendEmpty();
  ms.AppendEmpty().SetEmptyExponentialHistogram().DataPoints().AppendEmpty();
  ms.AppendEmpty().SetEmptySummary().DataPoints().AppendEmpty();
  std::vector<size_t> kinds;
  pmetricutil::MoveDataPointsWithContextIf(from, to, [&](const auto&, const auto&, const auto&, const auto& dp) {
    kinds.push_back(dp.index());
    return true;
  });
  // Index 0 would be the empty alternative. Gauge and sum both hold number points, hence 1 twice,
  // followed by histogram, exponential histogram and summary.
  EXPECT_EQ(kinds, (std::vector<size_t>{1, 1, 2, 3, 4}));
  // Each metric lost its only point, so the metrics, then their scope, then the resource were
  // removed within one call.
  EXPECT_EQ(from.ResourceMetrics().Len(), 0);
  auto out = to.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics();
  // Gauge and sum points share a type but not a metric: each source metric gets its own copy.
  ASSERT_EQ(out.Len(), 5);
  EXPECT_EQ(out.At(0).Type(), pmetric::MetricTypeGauge);
  EXPECT_EQ(out.At(1).Type(), pmetric::MetricTypeSum);
  EXPECT_EQ(out.At(2).Type(), pmetric::MetricTypeHistogram);
  EXPECT_EQ(out.At(3).Type(), pmetric::MetricTypeExponentialHistogram);
  EXPECT_EQ(out.At(4).Type(), pmetric::MetricTypeSummary);
  EXPECT_EQ(to.DataPointCount(), 5);
}

}  // namespace
}  // namespace kes::routingconnector::movers
