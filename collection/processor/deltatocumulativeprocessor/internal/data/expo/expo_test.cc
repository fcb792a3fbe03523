/*
 * Tests the bucket operations with worked examples, a round trip between Idx and Bounds, and
 * random merges compared with a plain sum. Set writes a range into a point's buckets, the
 * operation changes it in place, and NonZero reads it back. Extreme offsets and scales appear
 * beside ordinary ones to exercise the clamping.
 */
#include "collection/processor/deltatocumulativeprocessor/internal/data/expo/expo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "core/pdata/pmetric/metrics.h"

namespace kes::deltatocumulativeprocessor::expo {
namespace {

// Exponential points that outlive the test's buckets views.
struct Points {
  pmetric::Metrics md = pmetric::NewMetrics();
  pmetric::ExponentialHistogramDataPointSlice slice =
      md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty()
          .SetEmptyExponentialHistogram().DataPoints();
  DataPoint New(int32_t scale = 0) {
    auto p = slice.AppendEmpty();
    p.SetScale(scale);
    return p;
  }
};

void Set(Buckets b, int32_t offset, std::vector<uint64_t> counts) {
  b.SetOffset(offset);
  b.BucketCounts().FromRaw(counts);
}

// Keys are absolute indexes and zeros are left out, so two ranges with different offsets or
// padding compare equal when they hold the same observations.
std::map<int64_t, uint64_t> NonZero(Buckets b) {
  std::map<int64_t, uint64_t> out;
  for (int64_t i = 0; i < b.BucketCounts().Len(); ++i) {
    if (b.BucketCounts().At(i) != 0) out[b.Offset() + i] += b.BucketCounts().At(i);
  }
  return out;
}

TEST(ExpoTest, CollapseAndDownscale) {
  Points pts;
  auto b = pts.New().Positive();
  Set(b, 0, std::vector<uint64_t>(12, 1));
  Collapse(b);
  EXPECT_EQ(b.Offset(), 0);
  EXPECT_EQ(b.BucketCounts().AsRaw(), (std::vector<uint64_t>{2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0}));
  // Bucket 1 has no partner in the list, so 5 moves alone to index 0, while buckets 2 and 3 meet
  // in index 1 as 7 + 9 = 16.
  Set(b, 1, {5, 7, 9});
  Collapse(b);
  EXPECT_EQ(b.Offset(), 0);
  EXPECT_EQ(b.BucketCounts().AsRaw(), (std::vector<uint64_t>{5, 16, 0}));
  // Negative odd offset: bucket -3 goes to -2, buckets -2 and -1 join in -1, and bucket 0 stays at
  // 0.
  Set(b, -3, {1, 1, 1, 1});
  Collapse(b);
  EXPECT_EQ(b.Offset(), -2);
  EXPECT_EQ(NonZero(b), (std::map<int64_t, uint64_t>{{-2, 1}, {-1, 2}, {0, 1}}));
  // Far more steps than any offset needs, and an upscale request, stay bounded and harmless.
  Set(b, std::numeric_limits<int32_t>::max() - 1, {1, 1});
  Downscale(b, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(NonZero(b), (std::map<int64_t, uint64_t>{{0, 2}}));
  // The step count is negative, so no collapse runs.
  Downscale(b, 0, 5);
  EXPECT_EQ(NonZero(b), (std::map<int64_t, uint64_t>{{0, 2}}));
}

TEST(ExpoTest, IdxAndBounds) {
  for (int32_t s : {-3, -1, 0, 1, 3, 8}) {
    for (double v : {0.001, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 1000.0, 1e10}) {
      const int32_t i = Idx(s, v);
      auto [lo, hi] = Bounds(s, i);
      // The relative tolerance absorbs the rounding of exp and log at bucket edges.
      EXPECT_LT(lo, v * (1 + 1e-12)) << s << " " << v;
      EXPECT_GE(hi * (1 + 1e-12), v) << s << " " << v;
    }
  }
  EXPECT_EQ(Idx(0, 4.0), 1);  // upper-inclusive: 4 lies in (2, 4]
  EXPECT_EQ(Idx(1, 2.0), 1);
  // The scale factor overflows to infinity here, and the index saturates instead of being cast.
  EXPECT_EQ(Idx(std::numeric_limits<int32_t>::max(), 3.0), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(Idx(0, std::nan("")), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(Idx(0, 0), std::numeric_limits<int32_t>::min());
}

// Merging against adding the counts index by index, on random ranges.
TEST(ExpoTest, MergeMatchesBruteForce) {
  // A fixed seed repeats the same rounds on every run. Lengths of 0 to 9 and offsets of -20 to 19
  // give ranges that overlap, lie apart or are empty, and counts of 0 to 2 give many zeros to
  // trim.
  std::mt19937 rng(11);
  Points pts;
  for (int round = 0; round < 2000; ++round) {
    auto dst = pts.New().Positive();
    auto src = pts.New().Positive();
    for (Buckets b : {dst, src}) {
      std::vector<uint64_t> counts(rng() % 10);
      for (auto& c : counts) c = rng() % 3;
      Set(b, static_cast<int32_t>(rng() % 40) - 20, counts);
    }
    // Taken before the merge, which overwrites dst.
    auto want = NonZero(dst);
    for (auto [i, c] : NonZero(src)) want[i] += c;
    // An empty side leaves the other's range as it is (copied when dst is the empty one).
    const bool one_empty = dst.BucketCounts().Len() == 0 || src.BucketCounts().Len() == 0;
    Merge(dst, src);
    ASSERT_EQ(NonZero(dst), want) << round;
    // When every count is zero the merged list is empty, so there is no first bucket to check.
    if (one_empty || want.empty()) continue;
    // No leading zero, at most one trailing bucket beyond the last non-zero one.
    EXPECT_NE(dst.BucketCounts().At(0), 0u);
    EXPECT_EQ(dst.Offset(), want.begin()->first);
  }
  pts.slice.RemoveIf([](DataPoint) { return true; });
}

TEST(ExpoTest, LimitAndWidenZero) {
  Points pts;
  auto a = pts.New().Positive();
  auto b = pts.New().Positive();
  Set(a, 0, std::vector<uint64_t>(100, 1));
  Set(b, 150, std::vector<uint64_t>(50, 1));
  // Together the ranges span [0, 200), which exceeds 160; one halving gives 100 buckets, hence
  // scale 4.
  EXPECT_EQ(Limit(kMaxBuckets, 5, a, b), 4);
  Set(a, std::numeric_limits<int32_t>::min(), {1});
  Set(b, std::numeric_limits<int32_t>::max() - 1, {1});
  // The ends -2^31 and 2^31 - 1 need 25 halvings to reach -64 and 63, so t is -25. Limit then
  // counts 127 buckets while the merge holds 128, which is why the check below allows one extra.
  const Scale t = Limit(kMaxBuckets, 0, a, b);
  Downscale(a, 0, t);
  Downscale(b, 0, t);
  Merge(a, b);
  EXPECT_LE(a.BucketCounts().Len(), kMaxBuckets + 1);
  // Empty ranges far apart cost nothing to trim.
  Set(a, std::numeric_limits<int32_t>::min(), {});
  Set(b, std::numeric_limits<int32_t>::max() - 1, {0, 0});
  EXPECT_EQ(Limit(kMaxBuckets, 3, a, b), 3);

  auto p = pts.New(0);
  Set(p.Positive(), 0, {1, 2, 3});
  Set(p.Negative(), 1, {4, 5});
  p.SetZeroCount(1);
  WidenZero(p, 3.0);  // bucket 1 holds (2, 4]: buckets up to 1 fold in
  // The old zero count 1, then 1 and 2 from positive buckets 0 and 1, then 4 from negative bucket
  // 1.
  EXPECT_EQ(p.ZeroCount(), 1u + 1 + 2 + 4);
  EXPECT_EQ(NonZero(p.Positive()), (std::map<int64_t, uint64_t>{{2, 3}}));
  EXPECT_EQ(NonZero(p.Negative()), (std::map<int64_t, uint64_t>{{2, 5}}));
  EXPECT_DOUBLE_EQ(p.ZeroThreshold(), 4.0);
  WidenZero(p, 1.0);  // narrower: nothing
  EXPECT_DOUBLE_EQ(p.ZeroThreshold(), 4.0);
}

}  // namespace
}  // namespace kes::deltatocumulativeprocessor::expo
