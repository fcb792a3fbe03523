// The core of a base-2 exponential histogram, shared by the collector's own telemetry SDK and the
// span metrics connector: the bucket index of a value at a scale, the bucket ranges of one sign,
// and the lowering of the scale (merging neighbouring buckets) that keeps a range within a maximum
// number of buckets.
//
// At scale s the bucket of index i holds the values in (2^(i/2^s), 2^((i+1)/2^s)]: buckets are
// upper-inclusive, so an exact power of two lies in the bucket below it. Lowering the scale by one
// merges the buckets 2k and 2k+1 into bucket k.
#pragma once

#include <cstdint>
#include <vector>

namespace kes::expohisto {

inline constexpr int32_t kMinScale = -10;
inline constexpr int32_t kMaxScale = 20;

// The bucket index of a positive finite value at a scale within [kMinScale, kMaxScale].
int32_t Bin(double v, int32_t scale);

// The buckets of one sign: counts of consecutive indexes from offset.
struct Buckets {
  int32_t offset = 0;
  std::vector<uint64_t> counts;

  // Adds n to the bucket of index bin, growing the range at either end as needed.
  void Record(int32_t bin, uint64_t n = 1);
  // Merges neighbouring buckets so that the scale drops by delta.
  void Downscale(int32_t delta);
};

// How far the scale must drop for bin to fit beside the buckets of b within max_size buckets
// (more than kMaxScale - kMinScale when it never fits).
int32_t ScaleChange(int32_t bin, const Buckets& b, int32_t max_size);

// The bucket part of a histogram: its scale, the count of zero values and both ranges.
struct Ranges {
  int32_t scale = kMaxScale;
  uint64_t zero_count = 0;
  Buckets positive;
  Buckets negative;

  // Adds n observations of the finite value x, lowering the scale when a range would exceed
  // max_size buckets (at least 1). False, recording nothing, when x would need a scale below
  // kMinScale.
  bool Record(double x, uint64_t n, int32_t max_size);
};

// A histogram of doubles: count, sum, minimum and maximum beside the ranges.
class Histogram {
 public:
  // max_size: the largest number of buckets per range (at least 1).
  explicit Histogram(int32_t max_size) : max_size_(max_size < 1 ? 1 : max_size) {}

  // Adds n observations of v; NaN and infinities are ignored.
  void Observe(double v, uint64_t n = 1);

  uint64_t Count() const { return count_; }
  double Sum() const { return sum_; }
  // Meaningful when Count() is not 0.
  double Min() const { return min_; }
  double Max() const { return max_; }
  int32_t MaxSize() const { return max_size_; }
  const Ranges& ranges() const { return ranges_; }

 private:
  int32_t max_size_;
  uint64_t count_ = 0;
  double sum_ = 0;
  double min_ = 0;
  double max_ = 0;
  Ranges ranges_;
};

}  // namespace kes::expohisto
