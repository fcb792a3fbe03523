/*
 * Checks the identities at each level against metrics built in memory. Batch supplies one resource
 * and one scope, tests add metrics or attributes to it, and the factories turn these into values
 * that are compared by equality, by hash or by printed form. Together the cases fix what belongs
 * to an identity and how the hash of one level continues into the next.
 */
#include "collection/internal/exp/metrics/identity/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "core/pdata/pmetric/metrics.h"

namespace kes::exp::metrics::identity {
namespace {

// One resource entry with one scope entry; the test adds metrics to it.
struct Batch {
  // Declaration order matters: members are initialized top to bottom, and rm is taken from md and
  // sm from rm.
  pmetric::Metrics md = pmetric::NewMetrics();
  pmetric::ResourceMetrics rm = md.ResourceMetrics().AppendEmpty();
  pmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();

  pmetric::Metric Add(std::string_view name) {
    auto m = sm.Metrics().AppendEmpty();
    m.SetName(name);
    return m;
  }
  Scope ScopeID() const { return OfScope(OfResource(rm.Resource()), sm.Scope()); }
};

TEST(IdentityTest, PrintedFormsOfEmptyIdentities) {
  Batch b;
  auto m = b.Add("m");
  auto sum = m.SetEmptySum();
  sum.SetIsMonotonic(true);
  sum.SetAggregationTemporality(pmetric::AggregationTemporalityCumulative);
  auto dp = sum.DataPoints().AppendEmpty();

  const Resource res = OfResource(b.rm.Resource());
  const Scope sc = OfScope(res, b.sm.Scope());
  const Metric mid = OfMetric(sc, m);
  const Stream st = OfStream(mid, dp);
  // The literal sums depend on the order and width of each hashed field, so a change to any Hash
  // method that alters its bytes shows up here.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {res.String(), "resource/88201fb960ff6465"},
      {sc.String(), "scope/c8210784d8af5a5"},
      {mid.String(), "metric/84d8d5ac146efa2d"},
      {st.String(), "stream/5b97706f7452bd6d"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(OfResourceMetric(b.rm.Resource(), b.sm.Scope(), m), mid);
}

TEST(IdentityTest, StreamHashContinuesTheMetricHash) {
  Batch b;
  auto m = b.Add("requests");
  auto dp = m.SetEmptyGauge().DataPoints().AppendEmpty();
  dp.Attributes().PutStr("k", "v");
  const Metric mid = OfMetric(b.ScopeID(), m);
  const Stream st = OfStream(mid, dp);
  // Repeats by hand what Stream::Hash does: take the metric's running state, then add the point's
  // attribute hash.
  Hasher h = mid.Hash();
  h.Write(st.Attrs());
  EXPECT_EQ(h.Sum64(), st.Hash().Sum64());
  EXPECT_NE(st.Attrs(), AttrsHash{});
}

TEST(IdentityTest, AttributeOrderDoesNotMatter) {
  Batch a, b;
  a.rm.Resource().Attributes().PutStr("x", "1");
  a.rm.Resource().Attributes().PutInt("y", 2);
  b.rm.Resource().Attributes().PutInt("y", 2);
  b.rm.Resource().Attributes().PutStr("x", "1");
  EXPECT_EQ(OfResource(a.rm.Resource()), OfResource(b.rm.Resource()));
  Batch c;
  // A resource without attributes must give the value-initialized hash.
  EXPECT_EQ(OfResource(c.rm.Resource()).Attrs(), AttrsHash{});
  EXPECT_NE(OfResource(a.rm.Resource()), OfResource(c.rm.Resource()));
}

TEST(IdentityTest, MetricKindFlagsAndTemporality) {
  Batch b;
  auto gauge = b.Add("m");
  gauge.SetEmptyGauge();
  auto sum = b.Add("m");
  sum.SetEmptySum().SetIsMonotonic(true);
  auto nonmono = b.Add("m");
  nonmono.SetEmptySum();
  auto delta_h = b.Add("m");
  delta_h.SetEmptyHistogram().SetAggregationTemporality(pmetric::AggregationTemporalityDelta);
  auto cum_h = b.Add("m");
  cum_h.SetEmptyHistogram().SetAggregationTemporality(pmetric::AggregationTemporalityCumulative);
  auto summary = b.Add("m");
  summary.SetEmptySummary();
  auto empty = b.Add("m");
  auto described = b.Add("m");
  described.SetEmptyGauge();
  described.SetDescription("other text");

  const Scope sc = b.ScopeID();
  std::unordered_set<Metric> distinct;
  // The seven share name and unit, so other fields must separate them: the two sums differ in the
  // monotonic flag, the two histograms in temporality, and gauge, summary and empty in type alone.
  for (auto m : {gauge, sum, nonmono, delta_h, cum_h, summary, empty}) distinct.insert(OfMetric(sc, m));
  EXPECT_EQ(distinct.size(), 7u);
  // A description is no part of the identity, so it must not split a metric.
  EXPECT_EQ(OfMetric(sc, described), OfMetric(sc, gauge));
  for (auto m : {gauge, summary, empty}) {
    EXPECT_FALSE(OfMetric(sc, m).Monotonic());
    EXPECT_EQ(OfMetric(sc, m).Temporality(), pmetric::AggregationTemporalityUnspecified);
  }
  EXPECT_TRUE(OfMetric(sc, delta_h).Monotonic());
  EXPECT_EQ(OfMetric(sc, cum_h).Temporality(), pmetric::AggregationTemporalityCumulative);
  EXPECT_EQ(OfMetric(sc, sum).Type(), pmetric::MetricTypeSum);
}

TEST(IdentityTest, HashCollisionIsNotEquality) {
  const Resource r;
  // Name and version are hashed back to back with no separator, so both scopes feed the bytes
  // "abc" and get the same sum. Equality compares the fields one by one and still tells them
  // apart.
  const Scope a(r, "ab", "c", {});
  const Scope b(r, "a", "bc", {});
  EXPECT_EQ(a.String(), b.String());
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kes::exp::metrics::identity
