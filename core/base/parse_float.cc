/*
 * Strips the sign, settles the NaN and infinity words by a lower-case copy, and leaves the number
 * itself to std::from_chars, which ignores the locale. The checks before that call reject forms
 * from_chars would accept but this syntax does not.
 */
#include "core/base/parse_float.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

#include "core/base/text.h"

namespace kes::text {

Result<double> ParseFloat(std::string_view s) {
  auto syntax = [&] { return NewError("parsing " + Quote(s) + ": invalid syntax"); };
  if (s.empty()) return syntax();
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower;
  for (char c : body) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "nan") return std::nan("");
  if (lower == "inf" || lower == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  // from_chars takes a '-' itself, so without this check "+-1" would parse as -1.
  if (body.empty() || body[0] == '+' || body[0] == '-') return syntax();
  double d = 0;
  std::from_chars_result r{};
  if (lower.size() > 2 && lower[0] == '0' && lower[1] == 'x') {
    if (lower.find('p') == std::string::npos) return syntax();
    // from_chars expects hexadecimal digits without the "0x", hence the offset of 2.
    r = std::from_chars(body.data() + 2, body.data() + body.size(), d, std::chars_format::hex);
  } else {
    if (lower.find_first_of("0123456789") == std::string::npos) return syntax();
    r = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  }
  if (r.ec == std::errc::result_out_of_range) return NewError("parsing " + Quote(s) + ": value out of range");
  // A stop before the end means trailing text, as in "1.5x".
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return syntax();
  return neg ? -d : d;
}

}  // namespace kes::text
