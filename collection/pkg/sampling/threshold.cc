#include "collection/pkg/sampling/threshold.h"

#include <algorithm>
#include <cmath>

#include "collection/pkg/sampling/hex_digits.h"
#include "collection/pkg/sampling/sampling_errors.h"

namespace kes::sampling {

namespace {

// 2^-56, the smallest probability a threshold can express.
constexpr double kMinProbability = 1.0 / static_cast<double>(MaxAdjustedCount);

// Shifts that give 0 for a count of 64 or more, as the rounding arithmetic wants.
constexpr uint64_t ShiftLeft(uint64_t v, int64_t n) { return n >= 64 ? 0 : v << n; }
constexpr uint64_t ShiftRight(uint64_t v, int64_t n) { return n >= 64 ? 0 : v >> n; }

bool ProbabilityInRange(double fraction) { return fraction >= kMinProbability && fraction <= 1.0; }

// The exponent e of x = m * 2^e with 0.5 <= m < 1 (0 for x = 0).
int64_t Exponent(double x) {
  int e = 0;
  std::frexp(x, &e);
  return e;
}

}  // namespace

std::string Threshold::TValue() const {
  if (unsigned_ == 0) return "0";
  if (unsigned_ >= MaxAdjustedCount) return std::string();
  char digits[internal::kNumHexDigits];
  internal::Format14Hex(unsigned_, digits);
  size_t n = internal::kNumHexDigits;
  while (n > 0 && digits[n - 1] == '0') --n;
  return std::string(digits, n);
}

double Threshold::Probability() const {
  return static_cast<double>(MaxAdjustedCount - std::min(unsigned_, MaxAdjustedCount)) * kMinProbability;
}

double Threshold::AdjustedCount() const {
  if (unsigned_ >= MaxAdjustedCount) return 0;
  return 1.0 / Probability();
}

Result<Threshold> ProbabilityToThresholdWithPrecision(double fraction, int precision) {
  int64_t prec = precision == 0 ? internal::kNumHexDigits : precision;
  if (!ProbabilityInRange(fraction)) return ErrProbabilityOutOfRange();
  if (fraction == 1.0) return SampleAllThreshold;
  // Each four leading zero bits of the probability, or leading one bits of the threshold (zero
  // bits of 1 - fraction), add one digit.
  const int64_t zeros_f = -Exponent(fraction) / 4;
  const int64_t zeros_r = -Exponent(1.0 - fraction) / 4;
  prec = std::min<int64_t>(internal::kNumHexDigits, std::max(prec + zeros_f, prec + zeros_r));

  const auto scaled = static_cast<uint64_t>(std::round(fraction * static_cast<double>(MaxAdjustedCount)));
  uint64_t threshold = MaxAdjustedCount - scaled;
  // Round half up to a multiple of 2^shift (prec may be negative: then shift exceeds 56).
  const int64_t shift = 4 * (internal::kNumHexDigits - prec);
  if (shift != 0) {
    threshold += ShiftLeft(1, shift - 1);
    threshold = ShiftLeft(ShiftRight(threshold, shift), shift);
  }
  return internal::MakeThreshold(threshold);
}

Result<Threshold> ProbabilityToThreshold(double fraction) {
  return ProbabilityToThresholdWithPrecision(fraction, internal::kNumHexDigits);
}

Result<Threshold> TValueToThreshold(std::string_view text) {
  if (text.size() > internal::kNumHexDigits) return ErrTValueDigits();
  if (text.empty()) return ErrTValueMissing();
  auto v = internal::ParseHex(text);
  if (!v.ok()) return v.error();
  // Omitted trailing digits count as zeros.
  return internal::MakeThreshold(*v << (4 * (internal::kNumHexDigits - text.size())));
}

Result<Threshold> UnsignedToThreshold(uint64_t n) {
  if (n > MaxAdjustedCount) return NewError("threshold value out of range");
  return internal::MakeThreshold(n);
}

}  // namespace kes::sampling
