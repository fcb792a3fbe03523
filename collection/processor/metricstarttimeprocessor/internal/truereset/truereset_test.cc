/*
 * Feeds hand-built batches through an Adjuster and checks the start timestamps found on the points
 * afterwards. One adjuster serves a whole step table, so what a step expects depends on the steps
 * before it and their order matters. The point handles refer into the batch, which is why reading
 * them after the call shows the change made in place.
 */
#include "collection/processor/metricstarttimeprocessor/internal/truereset/truereset.h"

#include <gtest/gtest.h>

#include "tools/testmain/status_matchers.h"

#include "collection/processor/metricstarttimeprocessor/internal/datapointstorage/testutil.h"
#include "core/log/observer.h"

namespace kes::metricstarttimeprocessor::truereset {
namespace {

using datapointstorage::testutil::Batch;
using datapointstorage::testutil::kSec;

component::TelemetrySettings Settings(log::Logger logger = log::NewNop()) {
  component::TelemetrySettings set;
  set.Logger = std::move(logger);
  return set;
}

// The fall from 7 to 2 at 30 s is the reset, and the start becomes 30 s less 1,000,000 ns, or
// 29.999 s. Had the 0 at 25 s been stored, 2 would count as a rise and the start would stay at 10
// s.
TEST(TrueResetTest, SumSequence) {
  auto a = NewAdjuster(Settings(), std::chrono::minutes(10));
  struct Step {
    uint64_t t;
    int64_t v;
    bool no_value;
    uint64_t want_start;
  } steps[] = {
      {10, 5, false, 10 * kSec},
      {20, 7, false, 10 * kSec},
      {25, 0, true, 10 * kSec},  // no recorded value: not compared, not stored
      {30, 2, false, 30 * kSec - 1'000'000},
      {40, 3, false, 30 * kSec - 1'000'000},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.t);
    Batch b;
    auto dp = b.Sum("m", s.t, s.v);
    if (s.no_value) dp.SetFlags(pmetric::DataPointFlags().WithNoRecordedValue(true));
    ASSERT_OK(a->AdjustMetrics(Context(), b.md));
    EXPECT_EQ(dp.StartTimestamp().AsUint64(), s.want_start);
    EXPECT_EQ(dp.IntValue(), s.v);
  }
}

TEST(TrueResetTest, LayoutChangeIsOneResetAndPointsWithStartPass) {
  auto a = NewAdjuster(Settings(), std::chrono::minutes(10));
  // The count rises from 4 to 6, so it is the changed bounds, not a falling count, that cause the
  // reset at 20 s.
  struct Step {
    uint64_t t, count;
    std::vector<uint64_t> buckets;
    std::vector<double> bounds;
    uint64_t want_start;
  } steps[] = {
      {10, 4, {1, 3}, {1}, 10 * kSec},
      {20, 6, {2, 2, 2}, {1, 2}, 20 * kSec - 1'000'000},
      {30, 9, {3, 3, 3}, {1, 2}, 20 * kSec - 1'000'000},
  };
  for (const auto& s : steps) {
    Batch b;
    auto dp = b.Histogram("h", s.t, s.count, 1, s.buckets, s.bounds);
    ASSERT_OK(a->AdjustMetrics(Context(), b.md));
    EXPECT_EQ(dp.StartTimestamp().AsUint64(), s.want_start);
  }
  // A start already set to 5 s survives, and a delta point keeps its unset start of 0.
  Batch b;
  auto dp = b.Sum("m", 10, 1);
  dp.SetStartTimestamp(pcommon::Timestamp(5 * kSec));
  auto delta = b.Histogram("dh", 10, 1, 1, {1}, {}, pmetric::AggregationTemporalityDelta);
  ASSERT_OK(a->AdjustMetrics(Context(), b.md));
  EXPECT_EQ(dp.StartTimestamp().AsUint64(), 5 * kSec);
  EXPECT_EQ(delta.StartTimestamp().AsUint64(), 0u);
}

TEST(TrueResetTest, EmptyMetricIsLogged) {
  auto [core, logs] = log::NewObserver(log::Level::kInfo);
  auto a = NewAdjuster(Settings(log::Logger(core)), std::chrono::minutes(10));
  Batch b;
  b.Add("empty");
  ASSERT_OK(a->AdjustMetrics(Context(), b.md));
  EXPECT_EQ(logs->FilterMessage("Adjust - skipping unexpected point").size(), 1u);
}

}  // namespace
}  // namespace kes::metricstarttimeprocessor::truereset
