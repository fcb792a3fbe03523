/*
 * Turns strings, floating-point numbers and durations into text, and reads durations back. Quoting
 * walks a string through DecodeRune, which also backs ValidUTF8, and escapes what IsPrintRune
 * refuses. The float formatters share one path: Special settles NaN and infinities, the sign is
 * written, ShortestDigits splits the magnitude into digits and a decimal point position, and
 * AppendExp or AppendPlain lays them out. ParseDuration eats its input from the front, one number
 * and unit at a time, and sums unsigned nanoseconds so that the most negative int64 value can be
 * held before the sign is applied. The functions keep no state between calls.
 */
#include "core/base/text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kes::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* r) {
  auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) {
    *r = c0;
    return 1;
  }
  size_t n;
  uint32_t v;
  uint32_t min;
  if ((c0 & 0xE0) == 0xC0) {
    n = 2, v = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    n = 3, v = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    n = 4, v = c0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
  // from reading past the view.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  // Rejects overlong forms, such as C0 80, which would decode to 0 although two bytes need at
  // least 0x80, as well as surrogates and values above U+10FFFF.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *r = v;
  return n;
}

bool IsPrintRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;  // soft hyphen
  if (r == 0x2028 || r == 0x2029) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;      // private use
  if (r >= 0xF0000) return false;                     // private use planes
  if ((r & 0xFFFE) == 0xFFFE) return false;           // non-characters
  return true;
}

// Shortest digits and decimal exponent of a finite non-negative double: value = 0.d1d2... x 10^dp.
struct Digits {
  char d[32];
  int nd = 0;
  // Position of the decimal point relative to the first digit: 1500 has digits 15 and dp 4,
  // 0.00125 has digits 125 and dp -2. Zero is stored as nd = 0 and dp = 0.
  int dp = 0;
};

// Lets std::to_chars find the shortest round-trip digits in scientific form, then takes that text
// apart. For 0.00125 it reads 1.25e-03, keeps 125 and turns exponent -3 into dp -2. NaN and
// infinity must be filtered out first, because their text has no exponent to find.
Digits ShortestDigits(double v, bool single) {
  Digits out;
  char buf[64];
  std::to_chars_result r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                                  : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp10 = 0;
  // std::from_chars accepts a minus sign but no plus sign, so a '+' after the 'e' is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  for (char c : mant) {
    if (c >= '0' && c <= '9') out.d[out.nd++] = c;
  }
  while (out.nd > 1 && out.d[out.nd - 1] == '0') --out.nd;
  if (out.nd == 1 && out.d[0] == '0') {
    out.nd = 0;
    out.dp = 0;
  } else {
    out.dp = exp10 + 1;
  }
  return out;
}

void AppendExp(std::string& out, const Digits& d) {
  // d.ddd e±XX
  out.push_back(d.nd ? d.d[0] : '0');
  if (d.nd > 1) {
    out.push_back('.');
    out.append(d.d + 1, d.nd - 1);
  }
  out.push_back('e');
  // The exponent belongs to the form with one digit before the point, one less than dp: digits 15
  // with dp 4 give 1.5e+03.
  int exp = d.nd ? d.dp - 1 : 0;
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  if (exp < 10) out.push_back('0');
  out.append(std::to_string(exp));
}

// Places the point by comparing dp with the digit count. Digits 125 with dp -2 give 0.00125, digit
// 1 with dp 21 gives a 1 and 20 zeros, and digits 15 with dp 1 give 1.5.
void AppendPlain(std::string& out, const Digits& d) {
  if (d.nd == 0) {
    out.push_back('0');
    return;
  }
  if (d.dp <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-d.dp), '0');
    out.append(d.d, d.nd);
    return;
  }
  if (d.dp >= d.nd) {
    out.append(d.d, d.nd);
    out.append(static_cast<size_t>(d.dp - d.nd), '0');
    return;
  }
  out.append(d.d, d.dp);
  out.push_back('.');
  out.append(d.d + d.dp, d.nd - d.dp);
}

// True means *out already holds the complete text, sign included, so callers return at once,
// before they write a sign or ask for digits.
bool Special(double v, std::string* out) {
  if (std::isnan(v)) {
    *out = "NaN";
    return true;
  }
  if (std::isinf(v)) {
    *out = v > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

std::string FormatG(double v, bool single) {
  std::string out;
  if (Special(v, &out)) return out;
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so -0.0
  // becomes "-0".
  if (std::signbit(v)) out.push_back('-');
  Digits d = ShortestDigits(std::fabs(v), single);
  // With shortest precision the switch to exponent form happens at a decimal exponent of 6.
  int exp = d.nd ? d.dp - 1 : 0;
  if (exp < -4 || exp >= 6) {
    AppendExp(out, d);
    return out;
  }
  AppendPlain(out, d);
  return out;
}

}  // namespace

namespace {
void AppendQuotedImpl(std::string& out, std::string_view s, bool ascii) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        case '\\': out.append("\\\\"); break;
        case '"': out.append("\\\""); break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out.append("\\x");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t r;
    size_t n = DecodeRune(s, i, &r);
    // Just one byte is escaped and skipped, so decoding starts again at the next byte and a valid
    // character after a bad byte is still recognised.
    if (n == 0) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    if (IsPrintRune(r) && !ascii) {
      out.append(s.substr(i, n));
    } else if (r < 0x10000) {
      out.append("\\u");
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
    } else {
      out.append("\\U");
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
    }
    i += n;
  }
  out.push_back('"');
}
}  // namespace

void AppendQuoted(std::string& out, std::string_view s) { AppendQuotedImpl(out, s, false); }

std::string QuoteASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuotedImpl(out, s, true);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string FormatFloatG(double v) { return FormatG(v, false); }
// The float widens to double without loss and is narrowed again in ShortestDigits, so the digits
// are the shortest for a float: 0.1f gives 0.1 and not the longer expansion of its double value.
std::string FormatFloat32G(float v) { return FormatG(v, true); }

std::string FormatFloatJSON(double v) {
  std::string out;
  if (Special(v, &out)) return out;
  if (std::signbit(v)) out.push_back('-');
  double a = std::fabs(v);
  Digits d = ShortestDigits(a, false);
  // The limits are compared with the value itself, not its digits. Zero lies below 1e-6 and needs
  // the explicit exception to stay in plain notation.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    AppendExp(out, d);
  } else {
    AppendPlain(out, d);
  }
  return out;
}

std::string FormatFloatF(double v) {
  std::string out;
  if (Special(v, &out)) return out;
  if (std::signbit(v)) out.push_back('-');
  AppendPlain(out, ShortestDigits(std::fabs(v), false));
  return out;
}

std::string FormatFloatE(double v) {
  std::string out;
  if (Special(v, &out)) return out;
  if (std::signbit(v)) out.push_back('-');
  AppendExp(out, ShortestDigits(std::fabs(v), false));
  return out;
}

namespace {

// Appends v/10^prec with trailing zeros of the fraction removed.
void AppendFrac(std::string& out, uint64_t v, int prec) {
  uint64_t p = 1;
  for (int i = 0; i < prec; ++i) p *= 10;
  out.append(std::to_string(v / p));
  uint64_t frac = v % p;
  if (frac == 0) return;
  // The fraction is filled from the right into prec zeros so that its leading zeros survive: v =
  // 1050 with prec 3 gives "050", trimmed to "05", and the result is 1.05.
  std::string f(prec, '0');
  for (int i = prec - 1; i >= 0; --i) {
    f[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!f.empty() && f.back() == '0') f.pop_back();
  out.push_back('.');
  out.append(f);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  // Negating the smallest int64 directly would overflow. Adding 1 first, negating, and adding the
  // 1 back in unsigned arithmetic yields its magnitude 2^63.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (n < 0) out.push_back('-');
  if (u < 1000ULL) {
    out.append(std::to_string(u));
    out.append("ns");
  } else if (u < 1000000ULL) {
    AppendFrac(out, u, 3);
    out.append("µs");
  } else if (u < 1000000000ULL) {
    AppendFrac(out, u, 6);
    out.append("ms");
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t h = secs / 3600;
    uint64_t m = (secs / 60) % 60;
    if (h > 0) {
      out.append(std::to_string(h));
      out.push_back('h');
    }
    // Minutes are written after hours even when they are zero, so one hour reads 1h0m0s.
    if (h > 0 || m > 0) {
      out.append(std::to_string(m));
      out.push_back('m');
    }
    // The remainder below one minute holds whole seconds and their fraction together: 3723.5
    // seconds leave 3.5 after 1h and 2m.
    AppendFrac(out, u % 60000000000ULL, 9);
    out.push_back('s');
  }
  return out;
}

namespace {

// A duration text in double quotes for the parser's messages: '"' and '\' escaped, every byte of a
// control or non-ASCII character as \xNN.
std::string QuoteDurationText(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// Magnitude of the smallest int64, one more than the largest. The parser allows it until the sign
// is known.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes the leading digits of s; false when their value exceeds 2^63.
bool LeadingInt(std::string_view& s, uint64_t* x) {
  size_t i = 0;
  uint64_t v = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Checked before multiplying so that v * 10 cannot wrap; the second check catches the last
    // digit, where ...5808 still passes and ...5809 does not.
    if (v > kTwo63 / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kTwo63) return false;
  }
  s.remove_prefix(i);
  *x = v;
  return true;
}

// Consumes the leading digits of a fraction; digits beyond int64 precision are skipped.
void LeadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  size_t i = 0;
  uint64_t v = 0;
  double sc = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Once the precision is used up, further digits are consumed but change neither the value nor
    // the scale, so the two still match.
    if (overflow) continue;
    if (v > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    v = y;
    sc *= 10;
  }
  s.remove_prefix(i);
  *x = v;
  *scale = sc;
}

uint64_t DurationUnit(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign U+00B5 and the Greek letter mu U+03BC look alike but have different bytes; both
  // are accepted.
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return uint64_t{60} * 1000000000;
  if (u == "h") return uint64_t{3600} * 1000000000;
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return NewError("time: invalid duration " + QuoteDurationText(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit. The sign is already gone here, so "-0" and "+0"
  // pass too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    const size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, &v)) return invalid();
    const bool pre = s.size() != before;
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      LeadingFraction(s, &f, &scale);
      post = s.size() != at;
    }
    if (!pre && !post) return invalid();  // ".s", "-.s"
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return NewError("time: missing unit in duration " + QuoteDurationText(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = DurationUnit(u);
    if (unit == 0) {
      return NewError("time: unknown unit " + QuoteDurationText(u) + " in duration " + QuoteDurationText(orig));
    }
    // Dividing the limit avoids an overflow in the product. For hours the quotient is 2562047, so
    // 2562048h is refused here.
    if (v > kTwo63 / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // Doubles keep a fraction of an hour exact to the nanosecond (at most 3.6e12 of them).
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return invalid();
    }
    d += v;
    if (d > kTwo63) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  // A magnitude of exactly 2^63 fits only with a minus sign, so "9223372036854775807ns1ns" gets
  // this far and fails.
  if (d > kTwo63 - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

bool ParseDuration(std::string_view s, std::chrono::nanoseconds* out) {
  auto d = ParseDuration(s);
  // On failure *out keeps its old value and the reason is dropped; callers that need the message
  // use the other overload.
  if (!d.ok()) return false;
  *out = *d;
  return true;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace internal {

// Quote escapes the input, so control characters or broken UTF-8 in it cannot disturb the message.
Error ParseIntSyntaxError(std::string_view s) { return NewError("parsing " + Quote(s) + ": invalid syntax"); }

Error ParseIntRangeError(std::string_view s) { return NewError("parsing " + Quote(s) + ": value out of range"); }

}  // namespace internal

}  // namespace kes::text
