// Text helpers for the messages the system writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kes::text {

// The text in double quotes with escapes, as the %q verb writes it: \a \b \f \n \r \t \v \\ \"
// escaped, other control bytes as \xHH, invalid UTF-8 bytes as \xHH, non-printable code points as
// \uHHHH or \UHHHHHHHH; printable UTF-8 copied as it is.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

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

// Parses a duration as written above ("300ms", "1.5h", "2h45m", "-1.5s"); units ns, us, µs, ms,
// s, m, h. Returns false on malformed text.
bool ParseDuration(std::string_view s, std::chrono::nanoseconds* out);

// Whether s is valid UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace kes::text
