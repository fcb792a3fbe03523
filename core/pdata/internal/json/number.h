// Decimal text to numbers for the JSON reader, with the conventional parser messages
// ("strconv.ParseInt: parsing \"4.2\": invalid syntax", "... value out of range").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kes::pdata::json {

enum class NumStatus : uint8_t { kOk, kSyntax, kRange };

// Base-10 signed integer of `bits` (32 or 64) bits; a leading "+" or "-" is allowed.
NumStatus ParseDecimalInt(std::string_view s, int bits, int64_t* out);
// Base-10 unsigned integer of `bits` (32 or 64) bits; no sign.
NumStatus ParseDecimalUint(std::string_view s, int bits, uint64_t* out);
// Decimal and exponent forms, optionally signed, and the words NaN, Inf and Infinity in any
// letter case (signed only for the infinities). Underflow gives a zero, overflow kRange.
NumStatus ParseFloat64(std::string_view s, double* out);
NumStatus ParseFloat32(std::string_view s, float* out);

// "strconv.<func>: parsing <quoted s>: invalid syntax" (or "value out of range").
std::string NumErrorMessage(std::string_view func, std::string_view s, NumStatus status);

}  // namespace kes::pdata::json
