/*
 * Does the bucket arithmetic needed to subtract exponential histograms. Coarsen returns a merged
 * copy, TrimZeros changes the buckets in place, and Diff subtracts by absolute bucket index, so
 * both operands must already have the same scale. Indices are computed in 64 bits and clamped when
 * stored, because Offset plus a position can exceed int32_t.
 */
#include "collection/processor/cumulativetodeltaprocessor/internal/tracking/value.h"

#include <algorithm>
#include <limits>

#include "core/internal/expohisto/expohisto.h"

namespace kes::cumulativetodeltaprocessor::tracking {

namespace {

// Comparing a with the maximum less b detects the overflow without computing a wrapped sum.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

int32_t ClampToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

ExponentialBuckets ExponentialBuckets::Coarsen(int64_t by) const {
  expohisto::Buckets b{Offset, BucketCounts};
  b.Downscale(static_cast<int32_t>(std::clamp<int64_t>(by, 0, 31)));
  return ExponentialBuckets{b.offset, std::move(b.counts)};
}

uint64_t ExponentialBuckets::TrimZeros(int64_t index) {
  const int64_t n = index - Offset;
  if (n < 0) return 0;
  // With Offset 0, counts {1, 2, 3} and index 1, k is 2: the sum is 3 and {3} remains at Offset 2.
  const size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(BucketCounts.size()), n + 1));
  uint64_t sum = 0;
  for (size_t i = 0; i < k; ++i) sum = SaturatingAdd(sum, BucketCounts[i]);
  BucketCounts.erase(BucketCounts.begin(), BucketCounts.begin() + static_cast<std::ptrdiff_t>(k));
  Offset = ClampToInt32(int64_t{Offset} + static_cast<int64_t>(k));
  return sum;
}

std::pair<ExponentialBuckets, bool> ExponentialBuckets::Diff(const ExponentialBuckets& prev) const {
  ExponentialBuckets out;
  int64_t first = 0;  // the absolute index of out.BucketCounts[0]
  for (size_t i = 0; i < BucketCounts.size(); ++i) {
    const uint64_t v = BucketCounts[i];
    if (v == 0) continue;
    const int64_t x = int64_t{Offset} + static_cast<int64_t>(i);
    const int64_t pos = x - prev.Offset;
    const uint64_t q =
        pos >= 0 && pos < static_cast<int64_t>(prev.BucketCounts.size()) ? prev.BucketCounts[static_cast<size_t>(pos)] : 0;
    if (v == q) continue;
    if (q > v) {
      out.Offset = ClampToInt32(first);
      return {std::move(out), true};
    }
    if (out.BucketCounts.empty()) {
      first = x;
    } else {
      // Buckets skipped since the last increase become zeros: increases of 4 at index 0 and 1 at
      // index 2 give {4, 0, 1}.
      out.BucketCounts.resize(static_cast<size_t>(x - first), 0);
    }
    out.BucketCounts.push_back(v - q);
  }
  out.Offset = ClampToInt32(first);
  return {std::move(out), false};
}

}  // namespace kes::cumulativetodeltaprocessor::tracking
