/*
 * Pins down the arithmetic on a sparse run of bucket counts that starts at an offset: subtracting
 * an earlier run, merging neighbours into coarser buckets, and cutting off the low end.
 * Hand-worked tables cover the edges, and a seeded random test compares coarsening with its
 * definition. Results are compared whole, so the offset and the length of a run count as much as
 * its numbers.
 */
#include "collection/processor/cumulativetodeltaprocessor/internal/tracking/value.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>

namespace kes::cumulativetodeltaprocessor::tracking {
namespace {

using B = ExponentialBuckets;

// Each row subtracts prev from cur by absolute bucket index, not by position in the list. In the
// first row cur holds 5 in buckets 3 and 4 and prev holds 5 in bucket 3, so just bucket 4 is left
// and the offset moves from 2 to 4. An empty result has offset 0, whatever the inputs had.
TEST(ExponentialBucketsTest, Diff) {
  struct Case {
    const char* name;
    B cur, prev, want;
    bool decreased;
  } cases[] = {
      {"leading zero and equal bucket dropped", {2, {0, 5, 5}}, {3, {5}}, {4, {5}}, false},
      {"gap inside keeps a zero", {0, {1, 1, 1}}, {0, {0, 1, 0}}, {0, {1, 0, 1}}, false},
      {"zero here is no decrease", {0, {0, 3}}, {0, {9, 1}}, {1, {2}}, false},
      {"decrease", {0, {1, 1}}, {0, {0, 2}}, {0, {1}}, true},
      {"nothing new", {5, {1, 2}}, {5, {1, 2}}, {0, {}}, false},
      {"previous elsewhere", {-2, {1}}, {10, {4}}, {-2, {1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, down] = c.cur.Diff(c.prev);
    EXPECT_EQ(down, c.decreased);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ExponentialBucketsTest, CoarsenAndTrimZeros) {
  // Buckets -3, -2, -1 and 0 shift right by one to -2, -1, -1 and 0, so the middle two join; the
  // shift rounds towards minus infinity.
  EXPECT_EQ((B{-3, {1, 1, 1, 1}}.Coarsen(1)), (B{-2, {1, 2, 1}}));
  EXPECT_EQ((B{5, {}}.Coarsen(2)), (B{1, {}}));
  EXPECT_EQ((B{7, {1, 2}}.Coarsen(0)), (B{7, {1, 2}}));
  // Steps beyond the int32 range of offsets act as 31: everything lands in bucket 0 or -1.
  EXPECT_EQ((B{-1, {1, 1}}.Coarsen(1000)), (B{-1, {1, 1}}));
  EXPECT_EQ((B{std::numeric_limits<int32_t>::max() - 1, {1, 1}}.Coarsen(64)), (B{0, {2}}));

  B b{2, {1, 2, 3, 4}};
  // Buckets 2, 3 and 4 go, and their 1 + 2 + 3 comes back as the sum.
  EXPECT_EQ(b.TrimZeros(4), 6u);
  EXPECT_EQ(b, (B{5, {4}}));
  EXPECT_EQ(b.TrimZeros(1), 0u);
  EXPECT_EQ(b.TrimZeros(100), 4u);
  // The offset ends one past the last bucket removed, not at the limit of 100.
  EXPECT_EQ(b, (B{6, {}}));
  B full{0, {std::numeric_limits<uint64_t>::max(), 5}};
  // The removed sum stops at the largest uint64 instead of wrapping to 4.
  EXPECT_EQ(full.TrimZeros(1), std::numeric_limits<uint64_t>::max());
}

// Coarsening against the definition: each bucket index i moves to i >> by.
TEST(ExponentialBucketsTest, CoarsenMatchesTheDefinition) {
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    B b{static_cast<int32_t>(rng() % 200) - 100, {}};
    b.BucketCounts.resize(rng() % 12);
    for (auto& c : b.BucketCounts) c = rng() % 5;
    const int by = static_cast<int>(rng() % 6);
    std::map<int64_t, uint64_t> want;
    // Zero counts create map entries too, on both sides, so a missing or surplus zero bucket fails
    // the comparison.
    for (size_t i = 0; i < b.BucketCounts.size(); ++i) want[(b.Offset + static_cast<int64_t>(i)) >> by] += b.BucketCounts[i];
    const B got = b.Coarsen(by);
    ASSERT_EQ(got.Offset, b.Offset >> by);
    std::map<int64_t, uint64_t> have;
    for (size_t i = 0; i < got.BucketCounts.size(); ++i) have[got.Offset + static_cast<int64_t>(i)] += got.BucketCounts[i];
    if (b.BucketCounts.empty()) {
      EXPECT_TRUE(got.BucketCounts.empty());
    } else {
      EXPECT_EQ(have, want);
    }
  }
}

}  // namespace
}  // namespace kes::cumulativetodeltaprocessor::tracking
