/*
 * Maps each value to a bucket and lowers the resolution when the buckets would spread too far.
 * Histogram::Observe updates the totals and hands the value to Ranges::Record, which computes its
 * index, asks ScaleChange how far to drop, merges buckets if needed and only then counts it. Both
 * signs share one scale, so their buckets are merged together, and no step here raises the scale
 * again.
 */
#include "core/internal/expohisto/expohisto.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kes::expohisto {

int32_t Bin(double v, int32_t scale) {
  int exp = 0;
  const double frac = std::frexp(v, &exp);
  if (scale <= 0) {
    // frexp's fraction lies in [0.5, 1): the exponent is one above the bin's, two above for an
    // exact power of two (whose bin is the one below it: bins are upper-inclusive).
    const int32_t correction = frac == 0.5 ? 2 : 1;
    // The signed shift rounds down: 5 has exponent 3, so index 2 at scale 0 and 1 at scale -1,
    // whose bucket is (4, 16].
    return (static_cast<int32_t>(exp) - correction) >> (-scale);
  }
  // An exact power of two is a bucket boundary at every scale; the logarithm may miss it.
  if (frac == 0.5) return ((static_cast<int32_t>(exp) - 1) << scale) - 1;
  const double factor = std::ldexp(std::numbers::log2e, scale);
  // The logarithm is negative and the cast cuts towards zero, which keeps upper bounds inclusive:
  // 3 at scale 1 gives 4 + 0 - 1 = 3, the bucket (2^1.5, 4].
  return (static_cast<int32_t>(exp) << scale) + static_cast<int32_t>(std::log(frac) * factor) - 1;
}

// Sets no limit on the range: Ranges::Record lowers the scale first, or one far index would
// allocate all the zeros between.
void Buckets::Record(int32_t bin, uint64_t n) {
  if (counts.empty()) {
    counts.assign(1, n);
    offset = bin;
    return;
  }
  const int64_t end = static_cast<int64_t>(offset) + static_cast<int64_t>(counts.size());
  if (bin >= offset && bin < end) {
    counts[static_cast<size_t>(bin - offset)] += n;
    return;
  }
  if (bin < offset) {
    counts.insert(counts.begin(), static_cast<size_t>(offset - bin), 0);
    offset = bin;
    counts[0] = n;
    return;
  }
  counts.resize(static_cast<size_t>(bin - offset) + 1, 0);
  counts.back() = n;
}

void Buckets::Downscale(int32_t delta) {
  if (counts.size() <= 1 || delta < 1) {
    offset >>= delta;
    return;
  }
  const int64_t steps = int64_t{1} << delta;
  int64_t shift = static_cast<int64_t>(offset) % steps;
  // The remainder takes the sign of offset: -3 with 2 steps gives -1, made 1 here.
  shift = (shift + steps) % steps;
  for (size_t i = 1; i < counts.size(); ++i) {
    const int64_t idx = static_cast<int64_t>(i) + shift;
    const size_t to = static_cast<size_t>(idx / steps);
    // Merging is in place: the first old bucket of a new one overwrites a count that has already
    // been moved.
    if (idx % steps == 0) {
      counts[to] = counts[i];
    } else {
      counts[to] += counts[i];
    }
  }
  const size_t last = static_cast<size_t>((static_cast<int64_t>(counts.size()) - 1 + shift) / steps);
  counts.resize(last + 1);
  offset >>= delta;
}

int32_t ScaleChange(int32_t bin, const Buckets& b, int32_t max_size) {
  if (b.counts.empty()) return 0;
  int64_t low = b.offset;
  int64_t high = bin;
  if (b.offset >= bin) {
    low = bin;
    high = static_cast<int64_t>(b.offset) + static_cast<int64_t>(b.counts.size()) - 1;
  }
  int32_t count = 0;
  while (high - low >= max_size) {
    low >>= 1;
    high >>= 1;
    ++count;
    // Indexes -1 and 0 shift to themselves for ever, so with max_size 1 this bound ends the loop.
    if (count > kMaxScale - kMinScale) return count;
  }
  return count;
}

bool Ranges::Record(double x, uint64_t n, int32_t max_size) {
  const double abs = std::fabs(x);
  if (abs == 0) {
    zero_count += n;
    return true;
  }
  int32_t bin = Bin(abs, scale);
  Buckets& b = x > 0 ? positive : negative;
  const int32_t change = ScaleChange(bin, b, max_size);
  if (change > 0) {
    // Checked before anything changes, so a refusal leaves both ranges as they were.
    if (scale - change < kMinScale) return false;
    scale -= change;
    positive.Downscale(change);
    negative.Downscale(change);
    bin = Bin(abs, scale);
  }
  b.Record(bin, n);
  return true;
}

void Histogram::Observe(double v, uint64_t n) {
  if (std::isnan(v) || std::isinf(v)) return;
  if (count_ == 0) {
    min_ = v;
    max_ = v;
  } else {
    min_ = std::min(min_, v);
    max_ = std::max(max_, v);
  }
  count_ += n;
  sum_ += v * static_cast<double>(n);
  ranges_.Record(v, n, max_size_);
}

}  // namespace kes::expohisto
