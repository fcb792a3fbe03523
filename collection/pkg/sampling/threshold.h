// The 56-bit rejection threshold of consistent probability sampling and its text, the t-value
// (`th`) of the tracestate's `ot` member. An item is kept exactly when its randomness is at least
// the threshold, so the threshold T keeps the fraction (2^56 - T) / 2^56 of all randomness values:
// a larger threshold is a smaller probability.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "collection/pkg/sampling/randomness.h"
#include "core/base/result.h"

namespace kes::sampling {

class Threshold;
namespace internal {
// Only for values from 0 to 2^56; code outside this package uses UnsignedToThreshold.
constexpr Threshold MakeThreshold(uint64_t v);
}  // namespace internal

// A value from 0 (keep everything) to 2^56 (keep nothing).
class Threshold {
 public:
  constexpr Threshold() = default;

  // "0" for SampleAllThreshold, the empty text for SampleNoneThreshold, otherwise the 14-digit
  // lower-case form without its trailing zeros (2^55 gives "8", 1 gives "00000000000001").
  std::string TValue() const;
  // (2^56 - Unsigned()) / 2^56.
  double Probability() const;
  // How many items one kept item stands for: 1 / Probability(), and 0 for SampleNoneThreshold.
  double AdjustedCount() const;
  // Whether an item with this randomness is kept: randomness >= threshold.
  constexpr bool ShouldSample(Randomness r) const { return r.Unsigned() >= unsigned_; }
  constexpr uint64_t Unsigned() const { return unsigned_; }

  friend constexpr bool operator==(Threshold, Threshold) = default;

 private:
  friend constexpr Threshold internal::MakeThreshold(uint64_t v);
  explicit constexpr Threshold(uint64_t v) : unsigned_(v) {}

  uint64_t unsigned_ = 0;
};

constexpr Threshold internal::MakeThreshold(uint64_t v) { return Threshold(v); }

// Probability 1: t-value "0", adjusted count 1.
inline constexpr Threshold SampleAllThreshold = internal::MakeThreshold(0);
// Probability 0: no t-value, adjusted count 0.
inline constexpr Threshold SampleNoneThreshold = internal::MakeThreshold(MaxAdjustedCount);

// The threshold of a probability, rounded to `precision` significant hexadecimal digits (0 means
// 14). Probabilities near 0 and near 1 get one more digit per four leading zero bits of the
// probability, or leading one bits of the threshold, so that their relative accuracy holds; the
// working precision never exceeds 14; a negative precision keeps no digits beyond those. A
// fraction outside [2^-56, 1], NaN included, fails with ErrProbabilityOutOfRange.
Result<Threshold> ProbabilityToThresholdWithPrecision(double fraction, int precision);
// The same with precision 14.
Result<Threshold> ProbabilityToThreshold(double fraction);

// Parses a t-value: 1 to 14 hexadecimal digits of either case; omitted trailing digits count as
// zeros (8 and 80 are both 2^55). Fails with ErrTValueMissing for the empty text, ErrTValueDigits
// for more than 14 characters, or "parsing <quoted text>: invalid syntax".
Result<Threshold> TValueToThreshold(std::string_view text);

// A value up to MaxAdjustedCount (SampleNoneThreshold) as that threshold; a larger one fails with
// "threshold value out of range".
Result<Threshold> UnsignedToThreshold(uint64_t n);

constexpr bool ThresholdGreater(Threshold a, Threshold b) { return a.Unsigned() > b.Unsigned(); }
constexpr bool ThresholdLessThan(Threshold a, Threshold b) { return a.Unsigned() < b.Unsigned(); }

}  // namespace kes::sampling
