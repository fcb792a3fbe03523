// Text helpers for the messages the system writes.
#pragma once

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::text {

// Appends the code point r as UTF-8; a surrogate or a value beyond U+10FFFF becomes U+FFFD.
inline void AppendRune(std::string& out, uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (r >> 6)), static_cast<char>(0x80 | (r & 0x3F))};
    out.append(b, 2);
  } else if (r < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (r >> 12)), static_cast<char>(0x80 | ((r >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (r & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (r >> 18)), static_cast<char>(0x80 | ((r >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((r >> 6) & 0x3F)), static_cast<char>(0x80 | (r & 0x3F))};
    out.append(b, 4);
  }
}

// The text in double quotes with escapes, as the %q verb writes it: \a \b \f \n \r \t \v \\ \"
// escaped, other control bytes as \xHH, invalid UTF-8 bytes as \xHH, non-printable code points as
// \uHHHH or \UHHHHHHHH; printable UTF-8 copied as it is.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);
// As Quote, with every non-ASCII character escaped as \uHHHH or \UHHHHHHHH (the %+q verb).
std::string QuoteASCII(std::string_view s);

// Shortest text that reads back to the same double, as %v and 'g' with shortest precision write
// it: exponent notation (at least two exponent digits, with sign) when the decimal exponent is below
// -4 or at least 6, plain notation otherwise (1e+06, 123456, 1e-05, 0.0001). NaN, +Inf, -Inf.
std::string FormatFloatG(double v);
// Plain notation for 0 and magnitudes in [1e-6, 1e21), otherwise exponent notation with a sign and
// at least two digits (1e-07, 1.5e+21). NaN and infinities as "NaN", "+Inf", "-Inf".
std::string FormatFloatJSON(double v);
// Shortest text in plain notation, never an exponent ('f' with shortest precision).
std::string FormatFloatF(double v);
// Shortest text in exponent notation ('e' with shortest precision): 1e+06, 1.5e-07.
std::string FormatFloatE(double v);
// 32-bit variants: shortest text that reads back to the same float.
std::string FormatFloat32G(float v);

// A duration as text: "1h2m3.5s", "1.5ms", "250µs", "12ns", "0s"; negative values get "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses a duration as written above ("300ms", "1.5h", "2h45m", "-1.5s", "1.s", ".5s", "0", "-0"):
// an optional sign, then terms of a decimal number and a unit (ns, us, µs, μs, ms, s, m, h). A
// fraction counts in floating point, truncated to whole nanoseconds. Beyond the int64 range
// (-2^63 is accepted) the text is invalid. Failures quote the input (and the unit) with '"' and
// '\' escaped and every byte of a control or non-ASCII character as \xNN:
//   time: invalid duration "<s>"            (empty, sign alone, no digits, overflow)
//   time: missing unit in duration "<s>"
//   time: unknown unit "<unit>" in duration "<s>"
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// The same, true on success.
bool ParseDuration(std::string_view s, std::chrono::nanoseconds* out);

// Whether s is valid UTF-8.
bool ValidUTF8(std::string_view s);

namespace internal {
// "parsing %q: invalid syntax" and "parsing %q: value out of range".
Error ParseIntSyntaxError(std::string_view s);
Error ParseIntRangeError(std::string_view s);
}  // namespace internal

// The whole text as an integer of type T in the given base (2 to 36): for a signed T an optional
// '+' or '-' then digits, for an unsigned T digits only. Fails with "parsing %q: invalid syntax"
// (no digits, another byte, a second sign) or "parsing %q: value out of range" (outside T).
template <std::integral T>
Result<T> ParseInt(std::string_view s, int base = 10) {
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if constexpr (std::is_signed_v<T>) {
    // std::from_chars reads a '-' itself but never a '+'.
    if (first != last && *first == '+') {
      ++first;
      if (first != last && *first == '-') return internal::ParseIntSyntaxError(s);
    }
  }
  T v{};
  auto [end, ec] = std::from_chars(first, last, v, base);
  if (ec == std::errc::result_out_of_range) return internal::ParseIntRangeError(s);
  if (ec != std::errc() || end != last) return internal::ParseIntSyntaxError(s);
  return v;
}

}  // namespace kes::text
