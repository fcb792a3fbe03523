/*
 * Works on the bucket ranges of exponential histograms so that two points can be brought to one
 * scale and added. A caller asks Limit for a scale at which the merged range is short enough,
 * brings both ranges there with Downscale, and then calls Merge. Limit, Merge and MergedLength
 * share Trimmed, so they agree on which indexes count. Buckets are handles passed by value: a
 * write through a copy changes the point itself.
 */
#include "collection/processor/deltatocumulativeprocessor/internal/data/expo/expo.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace kes::deltatocumulativeprocessor::expo {

namespace {

// Bounds the loop in Downscale, since two int32 scales can lie up to 2^32 - 1 apart.
constexpr int64_t kMaxCollapses = 64;

// The range is tested before the cast because converting an out-of-range double to an integer is
// undefined behaviour in C++. NaN becomes the minimum.
int32_t SaturatingInt32(double x) {
  if (std::isnan(x) || x <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (x >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(x);
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  // The comparison uses max - b, which cannot wrap, whereas a + b could.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The absolute index of the first and one past the last non-zero count; none when all are zero.
struct Span {
  bool any = false;
  int64_t first = 0, end = 0;
};

Span NonZero(Buckets b) {
  Span s;
  const auto counts = b.BucketCounts();
  for (int64_t i = 0; i < counts.Len(); ++i) {
    if (counts.At(i) == 0) continue;
    if (!s.any) s.first = b.Offset() + i;
    s.any = true;
    s.end = b.Offset() + i + 1;
  }
  return s;
}

// The union of both ranges with leading zeros trimmed and trailing zeros trimmed down to one
// bucket above the start: computed from the non-zero spans, without walking empty indexes.
std::pair<int64_t, int64_t> Trimmed(Buckets a, Buckets b) {
  const Absolute aa(a), ab(b);
  int64_t lo = std::min(aa.Lower(), ab.Lower());
  int64_t up = std::max(aa.Upper(), ab.Upper());
  const Span sa = NonZero(a), sb = NonZero(b);
  // With no count to keep, the result is an empty range, so Limit takes no step and Merge
  // allocates nothing, however far apart the offsets are.
  if (!sa.any && !sb.any) return {up, up};
  const int64_t first = !sa.any ? sb.first : !sb.any ? sa.first : std::min(sa.first, sb.first);
  const int64_t end = !sa.any ? sb.end : !sb.any ? sa.end : std::max(sa.end, sb.end);
  lo = std::max(lo, first);
  up = std::max(std::min(up, end), lo + 1);
  return {lo, up};
}

}  // namespace

uint64_t Absolute::Abs(int64_t i) const {
  if (i < Lower() || i >= Upper()) return 0;
  return b_.BucketCounts().At(i - Lower());
}

void Absolute::Slice(int64_t from, int64_t to) const {
  from = std::clamp(from, Lower(), Upper());
  // The lower limit is the already clamped from, so a reversed request gives an empty list instead
  // of a reversed iterator pair.
  to = std::clamp(to, from, Upper());
  auto raw = b_.BucketCounts().AsRaw();
  // Must be cut before SetOffset, because Lower() reads the live offset.
  std::vector<uint64_t> kept(raw.begin() + (from - Lower()), raw.begin() + (to - Lower()));
  b_.SetOffset(static_cast<int32_t>(from));
  b_.BucketCounts().FromRaw(kept);
}

int32_t Idx(Scale s, double v) {
  if (std::isnan(v) || v <= 0) return std::numeric_limits<int32_t>::min();
  if (std::isinf(v)) return std::numeric_limits<int32_t>::max();
  int e;
  const double f = std::frexp(v, &e);
  // v is exactly 2^(e-1) here. Upper bounds are inclusive, so a power of two belongs to the bucket
  // below its boundary, and computing it without a logarithm avoids rounding across it. At scale
  // 0, 4.0 gives e = 3 and ceil(2) - 1 = 1, the bucket (2, 4].
  if (f == 0.5) return SaturatingInt32(std::ceil(std::ldexp(static_cast<double>(e - 1), s)) - 1);
  return SaturatingInt32(std::floor(std::log(v) * std::ldexp(std::numbers::log2e, s)));
}

std::pair<double, double> Bounds(Scale s, int64_t i) {
  // -s overflows at the lowest scale; ldexp saturates long before int's range ends anyway.
  const int exp = static_cast<int>(std::clamp<int64_t>(-int64_t{s}, std::numeric_limits<int>::min(),
                                                       std::numeric_limits<int>::max()));
  // The natural logarithm of the base 2^(2^-s). At scale 1, f is about 0.347, so bucket 1 runs
  // from e^0.347 = 1.414 to e^0.693 = 2.
  const double f = std::ldexp(std::numbers::ln2, exp);
  return {std::exp(static_cast<double>(i) * f), std::exp(static_cast<double>(i + 1) * f)};
}

void Collapse(Buckets b) {
  auto counts = b.BucketCounts().AsRaw();
  const int64_t n = static_cast<int64_t>(counts.size());
  int64_t offset = b.Offset();
  const bool odd = offset % 2 != 0;
  // An odd offset leaves the first bucket without a partner, which takes one more slot. Offset 1
  // with 3 counts gives 1 + 1 = 2.
  const int64_t size = n / 2 + ((n % 2 != 0 || odd) ? 1 : 0);
  int64_t shift = 0;
  if (odd) {
    // Stepping down to the even index first makes the division round towards minus infinity: -3
    // becomes -4 and then -2, where -3 / 2 alone would give -1.
    offset -= 1;
    shift = -1;
  }
  offset /= 2;
  // Works in place because the write index i does not pass the read index k. The check against n
  // matters for an empty list with an odd offset, where size is 1.
  for (int64_t i = 0; i < size && i < n; ++i) {
    const int64_t k = 2 * i + shift;
    if (i == 0 && k == -1) continue;
    uint64_t v = counts[static_cast<size_t>(k)];
    if (k + 1 < n) v = SaturatingAdd(v, counts[static_cast<size_t>(k + 1)]);
    counts[static_cast<size_t>(i)] = v;
  }
  for (int64_t i = size; i < n; ++i) counts[static_cast<size_t>(i)] = 0;
  b.SetOffset(static_cast<int32_t>(offset));
  b.BucketCounts().FromRaw(counts);
}

void Downscale(Buckets b, Scale from, Scale to) {
  const int64_t steps = std::min<int64_t>(int64_t{from} - to, kMaxCollapses);
  for (int64_t i = 0; i < steps; ++i) Collapse(b);
}

Scale Limit(int64_t max, Scale scale, Buckets a, Buckets b) {
  auto [lo, up] = Trimmed(a, b);
  // Halving the ends only estimates the collapsed range, as the division truncates. A range [0,
  // 200) with max 160 becomes [0, 100) after one step.
  while (up - lo > max) {
    lo /= 2;
    up /= 2;
    // Decrementing the lowest scale would overflow.
    if (scale == std::numeric_limits<Scale>::min()) break;
    --scale;
  }
  return scale;
}

void WidenZero(DataPoint p, double width) {
  const double threshold = p.ZeroThreshold();
  if (width == threshold || width < threshold) return;
  const int64_t zero = Idx(p.Scale(), width);
  for (Buckets b : {p.Positive(), p.Negative()}) {
    Absolute abs(b);
    uint64_t folded = 0;
    const auto counts = b.BucketCounts();
    // Buckets up to and including the one that holds width are folded whole, since a bucket's
    // counts cannot be split.
    for (int64_t i = 0; i < counts.Len() && abs.Lower() + i <= zero; ++i) folded = SaturatingAdd(folded, counts.At(i));
    p.SetZeroCount(SaturatingAdd(p.ZeroCount(), folded));
    abs.Slice(std::clamp(zero + 1, abs.Lower(), abs.Upper()), abs.Upper());
  }
  // The threshold moves to the end of the last folded bucket and so can exceed width: at scale 0,
  // width 3 gives 4.
  p.SetZeroThreshold(Bounds(p.Scale(), zero).second);
}

int64_t MergedLength(Buckets a, Buckets b) {
  // Mirrors the shortcuts in Merge, which keep or copy the other range untrimmed.
  if (a.BucketCounts().Len() == 0) return b.BucketCounts().Len();
  if (b.BucketCounts().Len() == 0) return a.BucketCounts().Len();
  const auto [lo, up] = Trimmed(a, b);
  return up - lo;
}

void Merge(Buckets dst, Buckets src) {
  if (src.BucketCounts().Len() == 0) return;
  if (dst.BucketCounts().Len() == 0) {
    src.CopyTo(dst);
    return;
  }
  const auto [lo, up] = Trimmed(dst, src);
  const Absolute d(dst), s(src);
  // The sums go to a separate list because d still reads dst. Its size is the distance between the
  // ends, so ranges far apart need Limit and Downscale first.
  std::vector<uint64_t> out(static_cast<size_t>(up - lo));
  for (int64_t i = 0; i < up - lo; ++i) out[static_cast<size_t>(i)] = SaturatingAdd(d.Abs(lo + i), s.Abs(lo + i));
  // lo can pass the int32 range: offset INT32_MAX - 1 with two zero counts ends at 2147483648.
  dst.SetOffset(static_cast<int32_t>(std::clamp<int64_t>(lo, std::numeric_limits<int32_t>::min(),
                                                          std::numeric_limits<int32_t>::max())));
  dst.BucketCounts().FromRaw(out);
}

}  // namespace kes::deltatocumulativeprocessor::expo
