/*
 * Tests the series store from the inside out: first the key of a series, then the reset tests on
 * single points, then the cache with its sweeps. Time comes from a fake clock that moves when a
 * test advances it, so whether a sweep is due is exact. The sweep itself runs on another thread,
 * so the tests call WaitForGC before they read the cache's size.
 */
#include "collection/processor/metricstarttimeprocessor/internal/datapointstorage/datapointstorage.h"

#include <gtest/gtest.h>

#include "tools/testmain/status_matchers.h"

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "collection/processor/metricstarttimeprocessor/internal/datapointstorage/testutil.h"

namespace kes::metricstarttimeprocessor::datapointstorage {
namespace {

using testutil::Batch;
using std::chrono::minutes;

// The second result of Get is false when the call made the series and true when it was there
// already.
TEST(TimeseriesMapTest, KeysIgnoreAttributeOrderAndKeepTemporalityOfHistogramsOnly) {
  TimeseriesMap tsm;
  Batch b;
  auto p1 = b.Sum("m", 1, 1);
  p1.Attributes().PutStr("x", "1");
  p1.Attributes().PutStr("y", "2");
  auto p2 = b.Sum("m", 1, 1, pmetric::AggregationTemporalityDelta);
  p2.Attributes().PutStr("y", "2");
  p2.Attributes().PutStr("x", "1");
  auto metrics = b.sm.Metrics();
  EXPECT_FALSE(tsm.Get(metrics.At(0), p1.Attributes()).second);
  EXPECT_TRUE(tsm.Get(metrics.At(1), p2.Attributes()).second);  // delta and cumulative sums: one series

  auto h = b.Histogram("h", 1, 1, 1, {1}, {});
  auto eh = b.Exponential("h", 1, 1, 1, 0, 0, {1});
  EXPECT_FALSE(tsm.Get(metrics.At(2), h.Attributes()).second);
  // The key holds no metric kind, so the temporality is what keeps the two series named h apart.
  metrics.At(3).ExponentialHistogram().SetAggregationTemporality(pmetric::AggregationTemporalityDelta);
  EXPECT_FALSE(tsm.Get(metrics.At(3), eh.Attributes()).second);
  EXPECT_EQ(tsm.Len(), 3u);
}

TEST(TimeseriesInfoTest, ResetTests) {
  Batch b;
  auto h = b.Histogram("h", 1, 10, 5, {4, 6}, {1});
  TimeseriesInfo info;
  info.StorePrevious(h);
  info.ReplaceLayout(h);
  EXPECT_FALSE(info.IsResetHistogram(h));
  // Count and sum are unchanged; the first bucket falling from 4 to 3 is enough for a reset.
  h.BucketCounts().SetAt(0, 3);
  EXPECT_TRUE(info.IsResetHistogram(h));
  h.BucketCounts().SetAt(0, 4);
  h.ExplicitBounds().FromRaw(std::vector<double>{1, 2});
  EXPECT_TRUE(info.IsResetHistogram(h));
  h.ExplicitBounds().FromRaw(std::vector<double>{std::nan("")});
  // Stores the NaN bound so that the lengths agree and the comparison of the bounds themselves
  // decides.
  info.ReplaceLayout(h);
  EXPECT_TRUE(info.IsResetHistogram(h));  // a NaN bound never equals

  auto e = b.Exponential("e", 1, 5, 5, 2, 3, {2, 3});
  info.StorePrevious(e);
  info.ReplaceLayout(e);
  e.Positive().SetOffset(7);
  EXPECT_FALSE(info.IsResetExponentialHistogram(e));  // offsets are not compared
  // The offset is still changed here, but it was just shown not to matter, so the scale alone
  // causes the reset.
  e.SetScale(1);
  EXPECT_TRUE(info.IsResetExponentialHistogram(e));

  auto d = b.Add("d").SetEmptySum().DataPoints().AppendEmpty();
  d.SetDoubleValue(2.5);
  info.StorePrevious(d);
  auto i = b.Add("i").SetEmptySum().DataPoints().AppendEmpty();
  i.SetIntValue(100);
  EXPECT_TRUE(info.IsResetSum(i));  // its double value reads 0

  auto s = b.Add("s").SetEmptySummary().DataPoints().AppendEmpty();
  s.SetCount(3);
  s.SetSum(std::nan(""));
  // The sum is NaN on both sides and the count is 3 on both, so no comparison is true.
  info.StorePrevious(s);
  EXPECT_FALSE(info.IsResetSummary(s));
}

TEST(CacheTest, SweepRemovesWhatWasIdleBetweenTwoSweeps) {
  auto clock = std::make_shared<FakeClock>();
  Cache cache(minutes(10), clock);
  Batch b;
  auto dp = b.Sum("m", 1, 1);
  auto metric = b.sm.Metrics().At(0);
  const pdatautil::Hash r1{1}, r2{2};
  auto use = [&](const pdatautil::Hash& r) {
    auto tsm = cache.Get(r);
    std::unique_lock lock(tsm->Mu);
    // TimeseriesMap::Get needs Mu held, and it is taken after Cache::Get has returned and released
    // the cache's lock.
    return tsm->Get(metric, dp.Attributes()).second;
  };
  EXPECT_FALSE(use(r1));
  EXPECT_FALSE(use(r2));
  // The elapsed time must exceed the interval, so ten minutes on the dot is not yet due.
  clock->Advance(minutes(10));
  EXPECT_TRUE(use(r2));  // exactly the interval: no sweep
  cache.WaitForGC();
  EXPECT_EQ(cache.Len(), 2u);
  clock->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(use(r2));  // starts the first sweep: marks cleared, nothing removed
  cache.WaitForGC();
  EXPECT_EQ(cache.Len(), 2u);
  // The first sweep ran at 10 min 1 s. Ten passes bring the elapsed time to exactly the interval,
  // and the eleventh exceeds it and starts the second sweep. Each pass marks r2 again, which keeps
  // it.
  for (int i = 0; i < 11; ++i) {
    clock->Advance(minutes(1));
    EXPECT_TRUE(use(r2));
    cache.WaitForGC();
  }
  // The second sweep found r1 idle since the first: it is gone, and comes back as new.
  EXPECT_EQ(cache.Len(), 1u);
  EXPECT_FALSE(use(r1));
}

// Sweeps start from Cache::Get. The one lookup here comes before the clock moves, so nothing is
// due then, and WaitForGC finds no thread to join.
TEST(CacheTest, NothingIsSweptWithoutLookups) {
  auto clock = std::make_shared<FakeClock>();
  Cache cache(minutes(1), clock);
  (void)cache.Get(pdatautil::Hash{1});
  clock->Advance(std::chrono::hours(100));
  cache.WaitForGC();
  EXPECT_EQ(cache.Len(), 1u);
}

}  // namespace
}  // namespace kes::metricstarttimeprocessor::datapointstorage

namespace kes::metricstarttimeprocessor::datapointstorage {
namespace {

// Eight threads look series up on four resources while the clock makes a sweep due again and
// again: every lookup gets a usable map, and sweeps and lookups never deadlock.
TEST(CacheTest, LookupsFromManyThreadsDuringSweeps) {
  auto clock = std::make_shared<FakeClock>();
  Cache cache(std::chrono::milliseconds(1), clock);
  testutil::Batch b;
  auto dp = b.Sum("m", 1, 1);
  auto metric = b.sm.Metrics().At(0);
  std::atomic<int64_t> lookups{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Threads t and t + 4 ask for the same resource at the same step, so they contend for one
        // map while the others work on different ones.
        auto tsm = cache.Get(pdatautil::Hash{static_cast<uint8_t>((t + i) % 4)});
        std::unique_lock lock(tsm->Mu);
        auto [info, found] = tsm->Get(metric, dp.Attributes());
        info->Number.StartTime = static_cast<uint64_t>(i);
        lookups.fetch_add(1);
      }
    });
  }
  // Each step of 2 ms is longer than the 1 ms interval, so the next lookup after it can start a
  // sweep.
  for (int i = 0; i < 200; ++i) clock->Advance(std::chrono::milliseconds(2));
  // The lookups must end before WaitForGC, or a later one could start another sweep.
  for (auto& th : threads) th.join();
  cache.WaitForGC();
  EXPECT_EQ(lookups.load(), 8 * 500);
  // An upper bound, since a sweep may have removed a resource that was idle.
  EXPECT_LE(cache.Len(), 4u);
}

}  // namespace
}  // namespace kes::metricstarttimeprocessor::datapointstorage
