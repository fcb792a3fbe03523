// Text to 64-bit floating-point numbers, with the messages of the integer parser in text.h.
#pragma once

#include <string_view>

#include "core/base/result.h"

namespace kes::text {

// The whole text as a 64-bit float: decimal or exponent notation, hexadecimal with a binary
// exponent ("0x1p-2"), or "NaN", "Inf", "Infinity" in any letter case, each with an optional
// sign. Fails with "parsing %q: invalid syntax" or, beyond the double range, "parsing %q: value
// out of range".
Result<double> ParseFloat(std::string_view s);

}  // namespace kes::text
