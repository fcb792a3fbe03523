/*
 * Checks the counter and duration stores, the size clamp and the text forms of Unit through their
 * public interfaces. Where data points are checked, a test gets a series, records into it, builds
 * a metric into fresh pmetric data and compares what comes out. The times are small fixed numbers,
 * so expiry and point times can be worked out by hand.
 */
#include "collection/connector/spanmetricsconnector/internal/metrics/metrics.h"

#include <gtest/gtest.h>

#include "tools/testmain/status_matchers.h"

#include <chrono>
#include <string>
#include <vector>

#include "collection/connector/spanmetricsconnector/internal/metrics/unit.h"

namespace kes::spanmetricsconnector::metrics {
namespace {

using pcommon::Timestamp;
// Both are plain nanosecond counts, since ExpireSeries compares their difference with a duration
// in nanoseconds.
constexpr Timestamp kStart(1000);
constexpr Timestamp kNow(5000);

// The lambda captures name by value, so the returned function stays usable after the argument is
// gone.
BuildAttributesFun Attrs(std::string name) {
  return [name] {
    pcommon::OwnedMap m = pcommon::NewMap();
    m.PutStr("span.name", name);
    return m;
  };
}

// The start-time function of cumulative temporality.
Timestamp OwnStart(std::string_view, Timestamp start) { return start; }

// The result is a handle into md: BuildMetrics takes it by value and the test reads the outcome
// through its own copy. Keep md in scope while m is read.
pmetric::Metric NewMetric(pmetric::Metrics& md) {
  return md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty();
}

// Bucket 0 gets the 2, bucket 1 gets 2.5 and the four 3s, and bucket 2 gets the 5, which gives {1,
// 5, 1}. The sum is 2 + 2.5 + 5 + 12 = 21.5. Min is expected to be absent because the explicit
// store never sets it.
TEST(ExplicitHistogramTest, BucketsAreUpperInclusive) {
  auto store = NewExplicitHistogramMetrics({2, 4}, 0, 0);
  Histogram* h = store->GetOrCreate("k", Attrs("a"), kStart, kStart).series;
  h->Observe(2);
  h->Observe(2.5);
  h->Observe(5);
  h->ObserveN(3, 4);  // weighted: sum 12, count 4, one bucket
  pmetric::Metrics md = pmetric::NewMetrics();
  pmetric::Metric m = NewMetric(md);
  store->BuildMetrics(m, kNow, OwnStart, pmetric::AggregationTemporalityDelta);
  ASSERT_EQ(m.Type(), pmetric::MetricTypeHistogram);
  EXPECT_EQ(m.Histogram().AggregationTemporality(), pmetric::AggregationTemporalityDelta);
  ASSERT_EQ(m.Histogram().DataPoints().Len(), 1);
  pmetric::HistogramDataPoint dp = m.Histogram().DataPoints().At(0);
  EXPECT_EQ(dp.BucketCounts().AsRaw(), (std::vector<uint64_t>{1, 5, 1}));
  EXPECT_EQ(dp.ExplicitBounds().AsRaw(), (std::vector<double>{2, 4}));
  EXPECT_EQ(dp.Count(), 7u);
  EXPECT_DOUBLE_EQ(dp.Sum(), 21.5);
  EXPECT_FALSE(dp.HasMin());
  EXPECT_EQ(dp.StartTimestamp(), kStart);
  EXPECT_EQ(dp.Timestamp(), kNow);
  EXPECT_EQ(dp.Attributes().Get("span.name").first.Str(), "a");
}

// With no bounds the search returns index 0 for any value, so the single overflow bucket holds
// both observations.
TEST(ExplicitHistogramTest, NoBoundsCountsEverythingInOneBucket) {
  auto store = NewExplicitHistogramMetrics({}, 0, 0);
  Histogram* h = store->GetOrCreate("k", Attrs("a"), kStart, kStart).series;
  h->Observe(1);
  h->Observe(1e9);
  pmetric::Metrics md = pmetric::NewMetrics();
  pmetric::Metric m = NewMetric(md);
  store->BuildMetrics(m, kNow, OwnStart, pmetric::AggregationTemporalityCumulative);
  EXPECT_EQ(m.Histogram().DataPoints().At(0).BucketCounts().AsRaw(), (std::vector<uint64_t>{2}));
}

// The same store is built twice with nothing added in between. Cumulative gives 0 and then 3;
// delta gives 3 both times, which also shows that a build does not reset the count.
TEST(SumMetricsTest, FirstCumulativePointIsZero) {
  struct Case {
    pmetric::AggregationTemporality temporality;
    std::vector<int64_t> want;
  };
  for (const Case& c : {Case{pmetric::AggregationTemporalityCumulative, {0, 3}},
                        Case{pmetric::AggregationTemporalityDelta, {3, 3}}}) {
    SumMetrics store(0, 0);
    store.GetOrCreate("k", Attrs("a"), kStart, kStart).series->Add(3);
    std::vector<int64_t> got;
    for (int i = 0; i < 2; ++i) {
      pmetric::Metrics md = pmetric::NewMetrics();
      pmetric::Metric m = NewMetric(md);
      store.BuildMetrics(m, kNow, OwnStart, c.temporality);
      EXPECT_TRUE(m.Sum().IsMonotonic());
      EXPECT_EQ(m.Sum().AggregationTemporality(), c.temporality);
      got.push_back(m.Sum().DataPoints().At(0).IntValue());
    }
    EXPECT_EQ(got, c.want);
  }
}

// With a limit of 1, k1 fills the store and both k2 and k3 land in the overflow series. That
// series comes on top of the limit, so Len is 2. Known keys are looked up before the limit is
// checked, which is why k1 still finds its own series.
TEST(SumMetricsTest, CardinalityLimitAndOverflowSeries) {
  SumMetrics store(5, 1);
  int built = 0;
  // Counts the calls of the builder, to show that only the creation of k1 needs it.
  auto attrs = [&] {
    ++built;
    return Attrs("a")();
  };
  auto first = store.GetOrCreate("k1", attrs, kStart, kStart);
  EXPECT_FALSE(first.limit_reached);
  EXPECT_TRUE(store.IsCardinalityLimitReached());
  auto second = store.GetOrCreate("k2", attrs, kStart, Timestamp(2000));
  EXPECT_TRUE(second.limit_reached);
  EXPECT_NE(second.series, first.series);
  auto third = store.GetOrCreate("k3", attrs, kStart, Timestamp(3000));
  EXPECT_EQ(store.GetOrCreate("k1", attrs, kStart, Timestamp(3000)).series, first.series);
  EXPECT_TRUE(third.limit_reached);
  EXPECT_EQ(third.series, second.series);
  EXPECT_EQ(built, 1) << "the overflow series does not call the attribute builder";
  EXPECT_EQ(store.Len(), 2u);
  pcommon::Map overflow = second.series->attributes();
  ASSERT_EQ(overflow.Len(), 1);
  EXPECT_TRUE(overflow.Get(kOverflowKey).first.Bool());
  // The overflow series keeps the time of its creation: it expires although k3 reached it later.
  EXPECT_EQ(second.series->last_seen(), Timestamp(2000));
  // The overflow series is 3600 - 2000 = 1600 old and goes; k1 is 3600 - 3000 = 600 old and stays.
  // From here on second.series and third.series dangle and must not be used.
  store.ExpireSeries(std::chrono::nanoseconds(1500), Timestamp(3600));
  EXPECT_EQ(store.Len(), 1u);
  // k1 was last seen at 3000: it goes at 4500 or later, not before.
  store.ExpireSeries(std::chrono::nanoseconds(1500), Timestamp(4499));
  EXPECT_EQ(store.Len(), 1u);
  store.ExpireSeries(std::chrono::nanoseconds(0), Timestamp(1'000'000));
  EXPECT_EQ(store.Len(), 1u) << "a zero expiration is off";
  // The age is now 4500 - 3000 = 1500, exactly the expiration, and the comparison includes
  // equality.
  store.ExpireSeries(std::chrono::nanoseconds(1500), Timestamp(4500));
  EXPECT_EQ(store.Len(), 0u);
  // Below the limit again, a new key gets a series of its own.
  EXPECT_FALSE(store.GetOrCreate("k4", attrs, kStart, kStart).limit_reached);
}

// Five exemplars are offered and the first ones win: a cap of 2 keeps the values 0 and 1.5, while
// a cap of 0 keeps none.
TEST(SumMetricsTest, ExemplarCapAndClear) {
  for (int cap : {0, 2}) {
    SumMetrics store(cap, 0);
    Sum* s = store.GetOrCreate("k", Attrs("a"), kStart, kStart).series;
    for (int i = 0; i < 5; ++i) {
      pcommon::TraceID tid;
      tid.bytes[0] = static_cast<uint8_t>(i + 1);
      pcommon::SpanID sid;
      sid.bytes[0] = static_cast<uint8_t>(i + 1);
      s->AddExemplar(tid, sid, i * 1.5);
      s->Add(1);
    }
    pmetric::Metrics md = pmetric::NewMetrics();
    pmetric::Metric m = NewMetric(md);
    store.BuildMetrics(m, kNow, OwnStart, pmetric::AggregationTemporalityDelta);
    pmetric::ExemplarSlice ex = m.Sum().DataPoints().At(0).Exemplars();
    ASSERT_EQ(ex.Len(), cap);
    for (int i = 0; i < cap; ++i) {
      EXPECT_EQ(ex.At(i).Timestamp(), kNow);
      EXPECT_EQ(ex.At(i).TraceID().bytes[0], i + 1);
      EXPECT_EQ(ex.At(i).SpanID().bytes[0], i + 1);
      EXPECT_DOUBLE_EQ(ex.At(i).DoubleValue(), i * 1.5);
    }
    // Clearing empties the list but leaves the series in the map, so s is still valid.
    store.ClearExemplars();
    EXPECT_TRUE(s->exemplars().empty());
  }
}

// The two calls add 1 and 2 zeros, so Count and ZeroCount are both 3 and no bucket is filled. Min
// and Max are set here because the count is not zero.
TEST(ExponentialHistogramTest, OnlyZeroDurations) {
  auto store = NewExponentialHistogramMetrics(0, 0, 0);
  Histogram* h = store->GetOrCreate("k", Attrs("a"), kStart, kStart).series;
  h->Observe(0);
  h->ObserveN(0, 2);
  pmetric::Metrics md = pmetric::NewMetrics();
  pmetric::Metric m = NewMetric(md);
  store->BuildMetrics(m, kNow, OwnStart, pmetric::AggregationTemporalityCumulative);
  ASSERT_EQ(m.Type(), pmetric::MetricTypeExponentialHistogram);
  pmetric::ExponentialHistogramDataPoint dp = m.ExponentialHistogram().DataPoints().At(0);
  EXPECT_EQ(dp.Count(), 3u);
  EXPECT_EQ(dp.ZeroCount(), 3u);
  EXPECT_EQ(dp.Scale(), 0);
  EXPECT_EQ(dp.Min(), 0);
  EXPECT_EQ(dp.Max(), 0);
  EXPECT_EQ(dp.Positive().BucketCounts().Len(), 0);
  EXPECT_EQ(dp.Negative().BucketCounts().Len(), 0);
}

// Scale 0 is the finest that fits the size of 4: at scale 1 the same values would span buckets -1
// to 5, seven in all. Two observations of each value give a count of 8 and a sum of 2 * 15 = 30.
TEST(ExponentialHistogramTest, ValuesAndScale) {
  auto store = NewExponentialHistogramMetrics(4, 0, 0);
  Histogram* h = store->GetOrCreate("k", Attrs("a"), kStart, kStart).series;
  // 1, 2, 4 and 8 at scale 0 lie in buckets -1, 0, 1, 2: four buckets fit at scale 0.
  for (double v : {1.0, 2.0, 4.0, 8.0}) h->ObserveN(v, 2);
  pmetric::Metrics md = pmetric::NewMetrics();
  pmetric::Metric m = NewMetric(md);
  store->BuildMetrics(m, kNow, OwnStart, pmetric::AggregationTemporalityDelta);
  pmetric::ExponentialHistogramDataPoint dp = m.ExponentialHistogram().DataPoints().At(0);
  EXPECT_EQ(dp.Count(), 8u);
  EXPECT_DOUBLE_EQ(dp.Sum(), 30);
  EXPECT_EQ(dp.Min(), 1);
  EXPECT_EQ(dp.Max(), 8);
  EXPECT_EQ(dp.Scale(), 0);
  EXPECT_EQ(dp.Positive().Offset(), -1);
  EXPECT_EQ(dp.Positive().BucketCounts().AsRaw(), (std::vector<uint64_t>{2, 2, 2, 2}));
}

// The cases sit on both sides of each change in the clamp: 0 and 1, 1 and 2, 16384 and 16385.
TEST(ExponentialHistogramTest, MaxSizeBounds) {
  struct Case {
    int32_t in, want;
  };
  for (Case c : {Case{-5, 160}, Case{0, 160}, Case{1, 2}, Case{2, 2}, Case{160, 160}, Case{16384, 16384},
                 Case{16385, 16384}}) {
    EXPECT_EQ(ExponentialMaxSize(c.in), c.want) << c.in;
  }
}

TEST(UnitTest, TextForms) {
  Unit u;
  EXPECT_EQ(u.String(), "ms");
  ASSERT_OK(u.UnmarshalText("S"));
  EXPECT_EQ(u, Unit::kSeconds);
  EXPECT_EQ(u.MarshalText(), "s");
  ASSERT_OK(u.UnmarshalText("MS"));
  EXPECT_EQ(u, Unit::kMilliseconds);
  // The message quotes the lower-cased text, so "Min" comes back as "min".
  Error err = u.UnmarshalText("Min");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unknown Unit \"min\", allowed units are \"ms\" and \"s\"");
  // The enum has a fixed uint8_t base, so 7 is a legal value without a name.
  EXPECT_EQ(Unit(static_cast<Unit::Value>(7)).String(), "");
}

}  // namespace
}  // namespace kes::spanmetricsconnector::metrics
