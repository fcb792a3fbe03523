/*
 * Adds one point into a running state of the same kind. Numbers and explicit-bucket histograms add
 * field by field, while exponential histograms must first be brought to a common scale and zero
 * threshold. The state is changed through the wrapper passed in, and the exponential path may
 * change the point as well. Sum, minimum and maximum share one helper for both histogram kinds.
 */
#include "collection/processor/deltatocumulativeprocessor/internal/data/data.h"

#include <algorithm>
#include <cmath>

#include "collection/processor/deltatocumulativeprocessor/internal/data/expo/expo.h"
#include "collection/processor/deltatocumulativeprocessor/internal/putil/pslice/pslice.h"

namespace kes::deltatocumulativeprocessor::data {

namespace {

// The smaller of two values: -inf wins, then NaN, then the usual minimum with -0 below +0.
double Min(double a, double b) {
  if (std::isinf(a) && a < 0) return a;
  if (std::isinf(b) && b < 0) return b;
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  // -0 and +0 compare equal, so just the sign bit can tell them apart.
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

// The larger: +inf wins, then NaN, then the usual maximum with +0 above -0.
double Max(double a, double b) {
  if (std::isinf(a) && a > 0) return a;
  if (std::isinf(b) && b > 0) return b;
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// Sum, minimum and maximum: combined when both points have them, else removed from the state.
template <class Point>
void SumMinMax(Point state, Point point) {
  if (state.HasSum() && point.HasSum()) {
    state.SetSum(state.Sum() + point.Sum());
  } else {
    // A field removed once stays out of the state, since later points find it missing there, even
    // if they carry it themselves.
    state.RemoveSum();
  }
  if (state.HasMin() && point.HasMin()) {
    state.SetMin(Min(state.Min(), point.Min()));
  } else {
    state.RemoveMin();
  }
  if (state.HasMax() && point.HasMax()) {
    state.SetMax(Max(state.Max(), point.Max()));
  } else {
    state.RemoveMax();
  }
}

}  // namespace

Error Adder::Numbers(pmetric::NumberDataPoint state, pmetric::NumberDataPoint point) {
  // The point's type decides. A state of the other type reads as 0, so an integer state plus 2.5
  // becomes 2.5; a point without a value changes nothing.
  switch (point.ValueType()) {
    case pmetric::NumberDataPointValueTypeDouble:
      state.SetDoubleValue(state.DoubleValue() + point.DoubleValue());
      break;
    case pmetric::NumberDataPointValueTypeInt:
      // Signed overflow is undefined in C++, so the sum is formed unsigned: the largest int64 plus
      // 1 gives the smallest.
      state.SetIntValue(static_cast<int64_t>(static_cast<uint64_t>(state.IntValue()) +
                                             static_cast<uint64_t>(point.IntValue())));
      break;
    default:
      break;
  }
  return {};
}

Error Adder::Histograms(pmetric::HistogramDataPoint state, pmetric::HistogramDataPoint point) {
  // Counts can be added only between identical buckets, so other bounds replace the state with the
  // point. A NaN bound does not equal itself and has the same effect.
  if (!pslice::Equal(state.ExplicitBounds(), point.ExplicitBounds())) {
    point.CopyTo(state);
    return {};
  }
  auto sc = state.BucketCounts();
  const auto pc = point.BucketCounts();
  // Equal bounds do not ensure count lists of equal length; the shorter one limits the loop.
  for (int64_t i = 0; i < std::min(sc.Len(), pc.Len()); ++i) sc.SetAt(i, sc.At(i) + pc.At(i));
  state.SetCount(state.Count() + point.Count());
  SumMinMax(state, point);
  return {};
}

Error Adder::Exponential(pmetric::ExponentialHistogramDataPoint state, pmetric::ExponentialHistogramDataPoint point) {
  using P = pmetric::ExponentialHistogramDataPoint;
  if (state.Scale() != point.Scale()) {
    // Only the finer of the two is lowered, be it the state or the point. From scale 3 to 1 is two
    // steps, so bucket 13 moves to 13 >> 2 = 3.
    auto [hi, lo] = expo::HiLo(state, point, [](P p) { return p.Scale(); });
    expo::Downscale(hi.Positive(), hi.Scale(), lo.Scale());
    expo::Downscale(hi.Negative(), hi.Scale(), lo.Scale());
    hi.SetScale(lo.Scale());
  }
  const expo::Scale s = state.Scale();
  // One scale applies to both the positive and the negative buckets, so the stricter of the two
  // limits wins.
  const expo::Scale t = std::min(expo::Limit(expo::kMaxBuckets, s, state.Positive(), point.Positive()),
                                 expo::Limit(expo::kMaxBuckets, s, state.Negative(), point.Negative()));
  if (t != s) {
    expo::Downscale(state.Positive(), s, t);
    expo::Downscale(state.Negative(), s, t);
    expo::Downscale(point.Positive(), s, t);
    expo::Downscale(point.Negative(), s, t);
    state.SetScale(t);
    point.SetScale(t);
  }
  // Done before the merge, so that the two zero counts added at the end cover the same range.
  if (!(state.ZeroThreshold() == point.ZeroThreshold())) {
    auto [hi, lo] = expo::HiLo(state, point, [](P p) { return p.ZeroThreshold(); });
    expo::WidenZero(lo, hi.ZeroThreshold());
  }
  // The scale chosen above keeps a merge within about kMaxBuckets; a merge that would still
  // spread over many more (inputs the limit cannot bring together) is refused rather than
  // allocated.
  constexpr int64_t kMaxMergedLength = 64 * expo::kMaxBuckets;
  // Both signs are checked before either is merged, so a refusal adds none of the point's counts
  // to the state, though scales and zero thresholds may already have changed.
  if (expo::MergedLength(state.Positive(), point.Positive()) > kMaxMergedLength ||
      expo::MergedLength(state.Negative(), point.Negative()) > kMaxMergedLength) {
    return NewError("exponential histogram buckets too far apart to merge");
  }
  expo::Merge(state.Positive(), point.Positive());
  expo::Merge(state.Negative(), point.Negative());
  state.SetCount(state.Count() + point.Count());
  state.SetZeroCount(state.ZeroCount() + point.ZeroCount());
  SumMinMax(state, point);
  return {};
}

}  // namespace kes::deltatocumulativeprocessor::data
