/*
 * Converts 56-bit randomness to and from its 14-digit text and trace IDs; the parser here also
 * serves t-values.
 */
#include "collection/pkg/sampling/randomness.h"

#include "collection/pkg/sampling/hex_digits.h"
#include "collection/pkg/sampling/sampling_errors.h"
#include "core/base/text.h"

namespace kes::sampling {

namespace internal {

Result<uint64_t> ParseHex(std::string_view text) { return text::ParseInt<uint64_t>(text, 16); }

}  // namespace internal

std::string Randomness::RValue() const {
  if (unsigned_ > MaxRandomness) return std::string();
  std::string out(internal::kNumHexDigits, '0');
  internal::Format14Hex(unsigned_, out.data());
  return out;
}

Result<Randomness> UnsignedToRandomness(uint64_t n) {
  if (n > MaxRandomness) return NewError("randomness value out of range");
  return Randomness(n);
}

Result<Randomness> RValueToRandomness(std::string_view text) {
  // Checking the length first also bounds the number: 14 digits of four bits fill exactly 56 bits,
  // so the parsed value needs no range check.
  if (text.size() != internal::kNumHexDigits) return ErrRValueDigits();
  auto v = internal::ParseHex(text);
  if (!v.ok()) return v.error();
  return Randomness(*v);
}

Randomness TraceIDToRandomness(const pcommon::TraceID& id) {
  uint64_t v = 0;
  // Seven bytes shifted in give at most 56 bits, so the result cannot exceed MaxRandomness.
  for (size_t i = 9; i < 16; ++i) v = (v << 8) | id.bytes[i];
  return Randomness(v);
}

}  // namespace kes::sampling
