#include "core/pdata/internal/json/number.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/base/text.h"

namespace kes::pdata::json {
namespace {

inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Length of the common prefix of s and the lower-case word, ignoring the letter case of s.
size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) ++n;
  return n;
}

// The special words: "nan" (unsigned), "inf" and "infinity" (optionally signed), any letter case.
// Returns true when the whole of s is one of them.
bool ParseSpecial(std::string_view s, double* out) {
  if (s.empty()) return false;
  double sign = 1;
  std::string_view rest = s;
  switch (s[0]) {
    case '+':
    case '-':
      if (s[0] == '-') sign = -1;
      rest.remove_prefix(1);
      [[fallthrough]];
    case 'i':
    case 'I': {
      size_t n = CommonPrefixIgnoreCase(rest, "infinity");
      if ((n == 3 || n == 8) && n == rest.size()) {
        *out = sign * std::numeric_limits<double>::infinity();
        return true;
      }
      return false;
    }
    case 'n':
    case 'N':
      if (s.size() == 3 && CommonPrefixIgnoreCase(s, "nan") == 3) {
        *out = std::numeric_limits<double>::quiet_NaN();
        return true;
      }
      return false;
    default:
      return false;
  }
}

// Whether a decimal text that the float parser found out of range is too large (rather than too
// small): the decimal exponent of its first non-zero digit decides.
bool Overflows(std::string_view s) {
  int64_t point = 0;   // digits before the decimal point
  int64_t first = -1;  // index of the first non-zero digit among all digits
  int64_t digits = 0;
  size_t i = 0;
  bool seen_point = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      seen_point = true;
      continue;
    }
    if (!IsDigit(c)) break;
    if (first < 0 && c != '0') first = digits;
    ++digits;
    if (!seen_point) ++point;
  }
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (exp < 1000000000) exp = exp * 10 + (s[i] - '0');
    }
    if (neg) exp = -exp;
  }
  if (first < 0) return false;
  return point - first - 1 + exp >= 0;
}

template <typename F>
NumStatus ParseFloatT(std::string_view s, F* out) {
  double special;
  if (ParseSpecial(s, &special)) {
    *out = static_cast<F>(special);
    return NumStatus::kOk;
  }
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // Only decimal forms from here on: the parser below would also take words and "nan(...)".
  if (body.empty() || !(IsDigit(body[0]) || body[0] == '.')) return NumStatus::kSyntax;
  F v{};
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (r.ptr != body.data() + body.size()) return NumStatus::kSyntax;
  if (r.ec == std::errc::result_out_of_range) {
    if (Overflows(body)) return NumStatus::kRange;
    v = 0;
  } else if (r.ec != std::errc()) {
    return NumStatus::kSyntax;
  }
  *out = neg ? -v : v;
  return NumStatus::kOk;
}

}  // namespace

NumStatus ParseDecimalUint(std::string_view s, int bits, uint64_t* out) {
  if (s.empty()) return NumStatus::kSyntax;
  const uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  if (s.size() <= 19) {  // cannot overflow 64 bits: digits first, the range at the end
    uint64_t n = 0;
    for (char c : s) {
      const auto d = static_cast<unsigned char>(c - '0');
      if (d > 9) return NumStatus::kSyntax;
      n = n * 10 + d;
    }
    if (n > max) return NumStatus::kRange;
    *out = n;
    return NumStatus::kOk;
  }
  constexpr uint64_t kCutoff = std::numeric_limits<uint64_t>::max() / 10 + 1;
  uint64_t n = 0;
  for (char c : s) {
    if (!IsDigit(c)) return NumStatus::kSyntax;
    if (n >= kCutoff) return NumStatus::kRange;
    n *= 10;
    uint64_t n1 = n + static_cast<uint64_t>(c - '0');
    if (n1 < n || n1 > max) return NumStatus::kRange;
    n = n1;
  }
  *out = n;
  return NumStatus::kOk;
}

NumStatus ParseDecimalInt(std::string_view s, int bits, int64_t* out) {
  if (s.empty()) return NumStatus::kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  NumStatus st = ParseDecimalUint(s, 64, &un);
  if (st != NumStatus::kOk) return st;
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && un >= cutoff) return NumStatus::kRange;
  if (neg && un > cutoff) return NumStatus::kRange;
  *out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return NumStatus::kOk;
}

NumStatus ParseFloat64(std::string_view s, double* out) { return ParseFloatT(s, out); }
NumStatus ParseFloat32(std::string_view s, float* out) { return ParseFloatT(s, out); }

std::string NumErrorMessage(std::string_view func, std::string_view s, NumStatus status) {
  std::string m = "strconv.";
  m.append(func);
  m.append(": parsing ");
  kes::text::AppendQuoted(m, s);
  m.append(status == NumStatus::kRange ? ": value out of range" : ": invalid syntax");
  return m;
}

}  // namespace kes::pdata::json
