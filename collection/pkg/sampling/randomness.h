// The 56-bit randomness of consistent probability sampling: the value an item is compared with a
// threshold by, carried as the r-value (`rv`) of the tracestate's `ot` member or taken from the
// last seven bytes of the trace ID.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/pdata/pcommon/ids.h"

namespace kes::sampling {

// Number of distinct randomness values, 2^56; also the largest adjusted count.
inline constexpr uint64_t MaxAdjustedCount = uint64_t{1} << 56;
// The largest randomness value, r-value "ffffffffffffff".
inline constexpr uint64_t MaxRandomness = MaxAdjustedCount - 1;

// A value from 0 to MaxRandomness.
class Randomness {
 public:
  constexpr Randomness() = default;

  // The value as exactly 14 lower-case hexadecimal digits with leading zeros.
  std::string RValue() const;
  constexpr uint64_t Unsigned() const { return unsigned_; }

  friend constexpr bool operator==(Randomness, Randomness) = default;

 private:
  friend Result<Randomness> RValueToRandomness(std::string_view text);
  friend Randomness TraceIDToRandomness(const pcommon::TraceID& id);
  friend constexpr Randomness MaxRandomnessValue();
  friend Result<Randomness> UnsignedToRandomness(uint64_t n);
  explicit constexpr Randomness(uint64_t v) : unsigned_(v) {}

  uint64_t unsigned_ = 0;
};

// Randomness MaxRandomness.
constexpr Randomness MaxRandomnessValue() { return Randomness(MaxRandomness); }

// A value up to MaxRandomness as that randomness (a sampler's own hash of an item); a larger one
// fails with "randomness value out of range".
Result<Randomness> UnsignedToRandomness(uint64_t n);

// Parses an r-value: exactly 14 hexadecimal digits of either case. Fails with ErrRValueDigits for
// another length, or with "parsing <quoted text>: invalid syntax" for another character.
Result<Randomness> RValueToRandomness(std::string_view text);

// Bytes 9 to 15 (the last seven) of the trace ID as one big-endian number; byte 8 never counts.
Randomness TraceIDToRandomness(const pcommon::TraceID& id);

}  // namespace kes::sampling
