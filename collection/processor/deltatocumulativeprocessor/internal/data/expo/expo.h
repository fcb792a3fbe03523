// The bucket algebra of exponential histograms that the delta-to-cumulative adder uses: absolute
// bucket addressing, bucket indexes and bounds at a scale, downscaling by collapsing bucket pairs,
// the bucket limit of a merge, widening of the zero bucket and merging of bucket ranges. Every
// operation takes any numbers a point can carry: shifts and scale steps are computed in 64 bits
// and clamped, casts from floats saturate, and requests that would need an upscale or a narrower
// zero bucket change nothing.
#pragma once

#include <cstdint>
#include <utility>

#include "core/pdata/pmetric/generated_wrappers.h"

namespace kes::deltatocumulativeprocessor::expo {

using Scale = int32_t;
using Buckets = pmetric::ExponentialHistogramDataPointBuckets;
using DataPoint = pmetric::ExponentialHistogramDataPoint;

// The most buckets a range holds after a merge (the estimate of Limit may let one more through).
inline constexpr int64_t kMaxBuckets = 160;

// A range addressed by absolute bucket index.
class Absolute {
 public:
  explicit Absolute(Buckets b) : b_(b) {}
  int64_t Lower() const { return b_.Offset(); }
  int64_t Upper() const { return int64_t{b_.Offset()} + b_.BucketCounts().Len(); }
  // The count at absolute index i; 0 outside [Lower, Upper).
  uint64_t Abs(int64_t i) const;
  // Keeps only the buckets of absolute indexes [from, to), within the stored ones.
  void Slice(int64_t from, int64_t to) const;

 private:
  Buckets b_;
};

// The index of the bucket holding v (positive) at scale s, saturated to the int32 range.
int32_t Idx(Scale s, double v);
// The lower and upper bound of bucket i at scale s.
std::pair<double, double> Bounds(Scale s, int64_t i);

// Merges neighbouring bucket pairs: the same observations at the next lower scale. The list keeps
// its length; the freed tail is zero.
void Collapse(Buckets b);
// From scale `from` down to `to` (at most 64 collapses, enough for any int32 offset to settle);
// nothing when to is not lower.
void Downscale(Buckets b, Scale from, Scale to);
// The scale at which the merge of a and b (both at scale) holds at most max buckets.
Scale Limit(int64_t max, Scale scale, Buckets a, Buckets b);
// Widens the zero bucket of p to at least [-width, width], folding the buckets inside it into the
// zero count; nothing unless width is above the current threshold.
void WidenZero(DataPoint p, double width);
// Adds src into dst (same scale); the result carries neither leading zeros nor trailing ones
// beyond one bucket.
void Merge(Buckets dst, Buckets src);
// The number of buckets Merge(a, b) would hold.
int64_t MergedLength(Buckets a, Buckets b);

// (the point with the higher key, the other); a tie keeps the order, a NaN key is the lowest.
template <class P, class Key>
std::pair<P, P> HiLo(P a, P b, Key key) {
  const auto x = key(a), y = key(b);
  bool less;
  if constexpr (std::is_floating_point_v<decltype(x)>) {
    less = (x != x && y == y) || x < y;
  } else {
    less = x < y;
  }
  return less ? std::pair<P, P>{b, a} : std::pair<P, P>{a, b};
}

}  // namespace kes::deltatocumulativeprocessor::expo
