// The values the tracker keeps and returns: number values, explicit-bucket histograms and
// exponential histograms, each a value type with its own lists.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kes::cumulativetodeltaprocessor::tracking {

struct HistogramPoint {
  uint64_t Count = 0;
  double Sum = 0;
  std::vector<double> BucketBounds;
  std::vector<uint64_t> BucketCounts;

  HistogramPoint Clone() const { return *this; }
};

// Buckets of one sign: BucketCounts[i] counts bucket Offset + i.
struct ExponentialBuckets {
  int32_t Offset = 0;
  std::vector<uint64_t> BucketCounts;

  // The buckets at a scale lower by `by` steps (neighbouring buckets merged); steps beyond 31
  // act as 31, which already merges every int32 index into bucket 0 or -1.
  ExponentialBuckets Coarsen(int64_t by) const;
  // Removes the buckets up to and including index from the front and returns the sum of their
  // counts (saturating); nothing when index lies below Offset.
  uint64_t TrimZeros(int64_t index);
  // The increase from prev, without leading or trailing zero buckets; the flag is set (and the
  // buckets are partial) when some bucket that is non-zero here is lower than in prev.
  std::pair<ExponentialBuckets, bool> Diff(const ExponentialBuckets& prev) const;

  friend bool operator==(const ExponentialBuckets&, const ExponentialBuckets&) = default;
};

struct ExponentialHistogramPoint {
  uint64_t Count = 0;
  double Sum = 0;
  uint64_t ZeroCount = 0;
  double ZeroThreshold = 0;
  int32_t Scale = 0;
  ExponentialBuckets Positive;
  ExponentialBuckets Negative;

  ExponentialHistogramPoint Clone() const { return *this; }
};

// One observed point; the member that fits the stream's kind is used.
struct ValuePoint {
  uint64_t ObservedTimestamp = 0;
  double FloatValue = 0;
  int64_t IntValue = 0;
  std::optional<HistogramPoint> HistogramValue;
  std::optional<ExponentialHistogramPoint> ExponentialHistogramValue;
};

// What Convert gives back for a point.
struct DeltaResult {
  uint64_t StartTimestamp = 0;
  double FloatValue = 0;
  int64_t IntValue = 0;
  std::optional<HistogramPoint> HistogramValue;
  std::optional<ExponentialHistogramPoint> ExponentialHistogramValue;
};

}  // namespace kes::cumulativetodeltaprocessor::tracking
