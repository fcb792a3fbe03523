#include "core/internal/expohisto/expohisto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace kes::expohisto {
namespace {

// The bucket index by definition: the smallest i with v <= 2^((i+1)/2^scale), from log2 in long
// double, then corrected by comparing v with the boundaries computed in long double.
int32_t OracleBin(double v, int32_t scale) {
  const long double x = static_cast<long double>(v);
  const long double k = std::ldexp(1.0L, scale);
  auto boundary = [&](int64_t i) { return std::exp2l(static_cast<long double>(i) / k); };
  int64_t i = static_cast<int64_t>(std::ceil(std::log2l(x) * k)) - 1;
  while (x > boundary(i + 1)) ++i;
  while (x <= boundary(i)) --i;
  return static_cast<int32_t>(i);
}

TEST(ExpoHistoTest, BinMatchesOracle) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> exponent(-60.0, 60.0);
  int checked = 0;
  for (int32_t scale = kMinScale; scale <= kMaxScale; ++scale) {
    for (int n = 0; n < 3000; ++n) {
      const double v = std::exp2(exponent(rng));
      // Values within a few ulps of a boundary are left to the exact cases below: the logarithm
      // of a double cannot place them reliably, and the data model allows either neighbour there.
      const int32_t want = OracleBin(v, scale);
      const long double k = std::ldexp(1.0L, scale);
      const long double lo = std::exp2l(static_cast<long double>(want) / k);
      const long double hi = std::exp2l(static_cast<long double>(want + 1) / k);
      const long double x = v;
      if ((x - lo) / x < 1e-12L || (hi - x) / x < 1e-12L) continue;
      ASSERT_EQ(Bin(v, scale), want) << v << " at scale " << scale;
      ++checked;
    }
  }
  EXPECT_GT(checked, 80000);
}

TEST(ExpoHistoTest, PowersOfTwoLieInTheBucketBelow) {
  for (int32_t scale = kMinScale; scale <= kMaxScale; ++scale) {
    for (int e = -1020; e <= 1020; e += 7) {
      const double v = std::ldexp(1.0, e);
      const int64_t want = scale >= 0 ? (int64_t{e} << scale) - 1 : ((int64_t{e} - 1) >> -scale) ;
      // At negative scales the bucket below 2^e is the one holding exponent e-1.
      EXPECT_EQ(Bin(v, scale), want) << "2^" << e << " at scale " << scale;
    }
  }
}

TEST(ExpoHistoTest, BucketsGrowAndMerge) {
  Buckets b;
  b.Record(5, 2);
  b.Record(3);
  b.Record(8, 4);
  EXPECT_EQ(b.offset, 3);
  EXPECT_EQ(b.counts, (std::vector<uint64_t>{1, 0, 2, 0, 0, 4}));
  // Indexes 3..8 merge pairwise at one scale lower: {2,3} {4,5} {6,7} {8,9}.
  b.Downscale(1);
  EXPECT_EQ(b.offset, 1);
  EXPECT_EQ(b.counts, (std::vector<uint64_t>{1, 2, 0, 4}));
  // A negative offset rounds towards minus infinity.
  Buckets n;
  n.Record(-3);
  n.Record(-1);
  n.Downscale(1);
  EXPECT_EQ(n.offset, -2);
  EXPECT_EQ(n.counts, (std::vector<uint64_t>{1, 1}));
}

// Every observation's bucket at the final scale is recomputed independently and compared with the
// histogram's counts, for several maximum sizes; the range never exceeds the maximum size.
TEST(ExpoHistoTest, HistogramAgainstBruteForce) {
  std::mt19937_64 rng(7);
  std::lognormal_distribution<double> dist(2.0, 3.0);
  for (int32_t max_size : {2, 4, 20, 160}) {
    Histogram h(max_size);
    std::vector<std::pair<double, uint64_t>> seen;
    for (int i = 0; i < 2000; ++i) {
      double v = i % 50 == 0 ? 0.0 : dist(rng);
      uint64_t n = 1 + i % 3;
      h.Observe(v, n);
      seen.emplace_back(v, n);
    }
    const Ranges& r = h.ranges();
    ASSERT_LE(r.positive.counts.size(), static_cast<size_t>(max_size));
    std::map<int32_t, uint64_t> want;
    uint64_t zeros = 0;
    uint64_t count = 0;
    double sum = 0;
    for (auto [v, n] : seen) {
      count += n;
      sum += v * static_cast<double>(n);
      if (v == 0) {
        zeros += n;
      } else {
        want[OracleBin(v, r.scale)] += n;
      }
    }
    EXPECT_EQ(h.Count(), count);
    EXPECT_DOUBLE_EQ(h.Sum(), sum);
    EXPECT_EQ(r.zero_count, zeros);
    std::map<int32_t, uint64_t> got;
    for (size_t i = 0; i < r.positive.counts.size(); ++i) {
      if (r.positive.counts[i] != 0) got[r.positive.offset + static_cast<int32_t>(i)] = r.positive.counts[i];
    }
    EXPECT_EQ(got, want) << "max_size " << max_size << " scale " << r.scale;
    // The scale is the largest at which the observed range fits.
    double min_positive = std::numeric_limits<double>::infinity();
    for (auto [v, n] : seen) {
      if (v > 0) min_positive = std::min(min_positive, v);
    }
    if (r.scale < kMaxScale) {
      EXPECT_GT(OracleBin(h.Max(), r.scale + 1) - OracleBin(min_positive, r.scale + 1) + 1, max_size)
          << "scale lowered further than needed";
    }
  }
}

TEST(ExpoHistoTest, OnlyZerosAndNonFiniteValues) {
  Histogram h(160);
  h.Observe(0, 3);
  h.Observe(std::numeric_limits<double>::quiet_NaN());
  h.Observe(std::numeric_limits<double>::infinity());
  EXPECT_EQ(h.Count(), 3u);
  EXPECT_EQ(h.ranges().zero_count, 3u);
  EXPECT_EQ(h.Min(), 0);
  EXPECT_EQ(h.Max(), 0);
  EXPECT_TRUE(h.ranges().positive.counts.empty());
  EXPECT_EQ(h.ranges().scale, kMaxScale);
}

}  // namespace
}  // namespace kes::expohisto
