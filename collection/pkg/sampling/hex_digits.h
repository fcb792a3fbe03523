// The 56-bit hexadecimal texts of thresholds and randomness values (used by this package only).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/result.h"

namespace kes::sampling::internal {

// Number of hexadecimal digits of a 56-bit value.
inline constexpr int kNumHexDigits = 14;

// Writes v (below 2^56) as exactly 14 lower-case hexadecimal digits with leading zeros.
inline void Format14Hex(uint64_t v, char out[kNumHexDigits]) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (int i = kNumHexDigits - 1; i >= 0; --i) {
    out[i] = kDigits[v & 0xf];
    v >>= 4;
  }
}

// The text (at most 14 digits of either case) as a number; any other character gives
// "parsing <quoted text>: invalid syntax".
Result<uint64_t> ParseHex(std::string_view text);

}  // namespace kes::sampling::internal
