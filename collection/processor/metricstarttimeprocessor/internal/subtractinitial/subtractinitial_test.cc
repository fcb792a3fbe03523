/*
 * Follows single series through several batches and checks which points survive, their start times
 * and their reduced values. Each sequence keeps one adjuster and builds a fresh batch per step;
 * the steps belong to the same series because the resource, the metric name and the attributes
 * stay the same. The last test also calls SubtractExponentialBuckets directly to reach offsets
 * that a normal sequence would not.
 */
#include "collection/processor/metricstarttimeprocessor/internal/subtractinitial/subtractinitial.h"

#include <gtest/gtest.h>

#include "tools/testmain/status_matchers.h"

#include <limits>

#include "collection/processor/metricstarttimeprocessor/internal/datapointstorage/testutil.h"

namespace kes::metricstarttimeprocessor::subtractinitial {
namespace {

using datapointstorage::testutil::Batch;
using datapointstorage::testutil::kSec;
using datapointstorage::testutil::SumPoints;

// Each step depends on the ones before it: 5 is dropped as reference, 7 gives 7 - 5 = 2, the fall
// to 2 is a reset, and 3 is then reported in full.
TEST(SubtractInitialTest, SumSequence) {
  auto a = NewAdjuster({}, std::chrono::minutes(10));
  struct Step {
    uint64_t t;
    int64_t v;
    bool kept;
    uint64_t want_start;
    int64_t want;
  } steps[] = {
      {10, 5, false, 0, 0},
      {20, 7, true, 10 * kSec, 2},
      {30, 2, true, 30 * kSec - 1'000'000, 2},  // reset: own value, reference now zero
      {40, 3, true, 30 * kSec - 1'000'000, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.t);
    Batch b;
    b.Sum("m", s.t, s.v);
    ASSERT_OK(a->AdjustMetrics(Context(), b.md));
    auto pts = SumPoints(b.md);
    ASSERT_EQ(pts.size(), s.kept ? 1u : 0u);  // the emptied metric stays in the batch
    // The expected start and value of a dropped step are placeholders and are not compared.
    if (!s.kept) continue;
    EXPECT_EQ(pts[0].StartTimestamp().AsUint64(), s.want_start);
    EXPECT_EQ(pts[0].IntValue(), s.want);
  }
}

TEST(SubtractInitialTest, TwoPointsOfOneSeriesInOneBatchAndDeltaUntouched) {
  auto a = NewAdjuster({}, std::chrono::minutes(10));
  Batch b;
  auto s = b.Add("m").SetEmptySum();
  s.SetAggregationTemporality(pmetric::AggregationTemporalityCumulative);
  // Both points share one series within the batch, so the first must already be the reference when
  // the second is handled: 9 - 4 = 5.
  for (int64_t v : {4, 9}) {
    auto dp = s.DataPoints().AppendEmpty();
    dp.SetTimestamp(pcommon::Timestamp(static_cast<uint64_t>(v) * kSec));
    dp.SetDoubleValue(static_cast<double>(v));
  }
  auto delta = b.Sum("d", 10, 4, pmetric::AggregationTemporalityDelta);
  ASSERT_OK(a->AdjustMetrics(Context(), b.md));
  ASSERT_EQ(s.DataPoints().Len(), 1);
  EXPECT_DOUBLE_EQ(s.DataPoints().At(0).DoubleValue(), 5);
  // An unset start and the original value show that the delta sum was passed over.
  EXPECT_EQ(delta.StartTimestamp().AsUint64(), 0u);
  EXPECT_EQ(delta.IntValue(), 4);
}

TEST(SubtractInitialTest, HistogramSequence) {
  auto a = NewAdjuster({}, std::chrono::minutes(10));
  // Sends one point through the shared adjuster and returns the batch's data with the number of
  // points left, because the Batch itself ends with the call.
  auto run = [&](uint64_t t, uint64_t count, double sum, std::vector<uint64_t> buckets, std::vector<double> bounds) {
    Batch b;
    b.Histogram("h", t, count, sum, buckets, bounds);
    EXPECT_OK(a->AdjustMetrics(Context(), b.md));
    auto pts = b.sm.Metrics().At(0).Histogram().DataPoints();
    pmetric::Metrics keep = pmetric::NewMetrics();
    b.md.MoveTo(keep);
    return std::make_pair(keep, pts.Len());
  };
  EXPECT_EQ(run(10, 4, 3, {1, 3}, {1}).second, 0);
  // Against the first point this gives count 10 - 4 = 6, sum 8 - 3 = 5 and buckets 4 - 1 = 3 and 6
  // - 3 = 3.
  auto [second, n2] = run(20, 10, 8, {4, 6}, {1});
  ASSERT_EQ(n2, 1);
  auto dp = second.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0).Histogram().DataPoints().At(0);
  EXPECT_EQ(dp.Count(), 6u);
  EXPECT_DOUBLE_EQ(dp.Sum(), 5);
  EXPECT_EQ(dp.BucketCounts().AsRaw(), (std::vector<uint64_t>{3, 3}));
  EXPECT_EQ(dp.StartTimestamp().AsUint64(), 10 * kSec);
  // Count and sum both grow here; it is the additional bucket and bound that make this a reset.
  auto [third, n3] = run(30, 12, 9, {4, 6, 2}, {1, 2});
  ASSERT_EQ(n3, 1);
  dp = third.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0).Histogram().DataPoints().At(0);
  EXPECT_EQ(dp.Count(), 12u);  // a reset keeps its own values
  EXPECT_EQ(dp.StartTimestamp().AsUint64(), 30 * kSec - 1'000'000);
}

TEST(SubtractInitialTest, ExponentialBucketsAlignByIndexAndFloorAtZero) {
  auto a = NewAdjuster({}, std::chrono::minutes(10));
  Batch b1;
  b1.Exponential("e", 10, 12, 10, 1, 2, {5, 7});
  ASSERT_OK(a->AdjustMetrics(Context(), b1.md));
  Batch b2;
  // The first batch has 5 and 7 at indexes 2 and 3, this one 7 and 9 at indexes 3 and 4. Only
  // index 3 overlaps, giving 7 - 7 = 0, while 9 stays.
  auto dp = b2.Exponential("e", 20, 16, 30, 1, 3, {7, 9});
  ASSERT_OK(a->AdjustMetrics(Context(), b2.md));
  EXPECT_EQ(dp.Positive().BucketCounts().AsRaw(), (std::vector<uint64_t>{0, 9}));
  EXPECT_EQ(dp.Count(), 4u);

  // The offset moved while no count fell at the same position: the aligned difference stops at 0.
  datapointstorage::ExponentialHistogramBucketInfo ref{.Offset = 0, .BucketCounts = {1, 9}};
  Batch b3;
  auto p = b3.Exponential("x", 1, 1, 1, 0, 0, {3, 4});
  // With equal offsets the pairs are 3 - 1 = 2 and 4 - 9, which stops at 0.
  EXPECT_EQ(SubtractExponentialBuckets(p.Positive(), ref), (std::vector<uint64_t>{2, 0}));
  p.Positive().SetOffset(-1);
  // The point now covers indexes -1 and 0, so 3 has no partner and 4 - 1 = 3.
  EXPECT_EQ(SubtractExponentialBuckets(p.Positive(), ref), (std::vector<uint64_t>{3, 3}));
  p.Positive().SetOffset(std::numeric_limits<int32_t>::min());
  ref.Offset = std::numeric_limits<int32_t>::max();
  // The offsets lie 4294967295 apart, more than 32 bits can hold with a sign; nothing overlaps and
  // the counts stay.
  EXPECT_EQ(SubtractExponentialBuckets(p.Positive(), ref), (std::vector<uint64_t>{3, 4}));
}

}  // namespace
}  // namespace kes::metricstarttimeprocessor::subtractinitial
