/*
 * Parse turns a quantity text into a signed count of nano units held in a 128-bit integer, and
 * String turns that count back into text with a suffix chosen by the remembered format. Parse
 * reads sign, digits and suffix in that order, scales by an exact fraction and rounds up once, at
 * the end. Value and MilliValue divide the count again and clamp it to 64 bits. Comparison looks
 * at the count alone, so "1Ki" equals "1024" although the two print differently.
 */
#include "collection/pkg/k8sclient/rest/quantity.h"

#include <cctype>

#include "core/base/text.h"

namespace kes::k8sclient {

namespace {

constexpr __int128 kNano = 1000000000;
// |nanos| at most this: about 1.7e20 whole units, so that every conversion stays in range.
constexpr __int128 kInt128Max = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
// In nano units this is about 1.7e29, far below the 128-bit limit of about 1.7e38, so Parse can
// still append a digit to a mantissa at this bound without overflow.
constexpr __int128 kMaxNanos = static_cast<__int128>(170141183460469231) * 1000000000000LL;

__int128 Pow(__int128 base, int exp) {
  __int128 r = 1;
  while (exp-- > 0) r *= base;
  return r;
}

Error Bad(std::string_view text) { return Errorf("quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$': {}", text::Quote(text)); }

// Digits come off from the lowest up, so each one is put in front of those before it.
std::string Int128String(__int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
  std::string s;
  while (u > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return neg ? "-" + s : s;
}

// Division truncates toward zero, which already is the ceiling for a negative a; a positive a with
// a remainder needs one more. With b = 1000000000, 100000000 (100m) gives 1 and -5000000 (-5m)
// gives 0.
__int128 CeilDiv(__int128 a, __int128 b) {
  __int128 q = a / b;
  if (a % b != 0 && a > 0) ++q;
  return q;
}

// An accepted amount can still exceed int64_t: 1E is 10^21 thousandths, so MilliValue returns
// INT64_MAX.
int64_t Clamp64(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

}  // namespace

Result<Quantity> Quantity::Parse(std::string_view text) {
  std::string_view s = text;
  // Must come before s.front(), which is undefined on an empty view.
  if (s.empty()) return NewError("quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Digits with at most one point; at most 40 significant digits are read.
  __int128 mantissa = 0;
  int frac_digits = 0, digits = 0;
  bool point = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      if (point) return Bad(text);
      point = true;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    if (point && frac_digits >= 18) continue;  // below the precision kept
    if (mantissa > kMaxNanos) {
      if (!point) return Errorf("quantity too large: {}", text::Quote(text));
      continue;  // further fraction digits are below the precision kept
    }
    mantissa = mantissa * 10 + (c - '0');
    ++digits;
    if (point) ++frac_digits;
  }
  // Stops texts with no digit at all, such as "m", "." or a lone sign.
  if (digits == 0) return Bad(text);
  std::string_view suffix = s.substr(i);
  Quantity q;
  // value = mantissa * 10^-frac_digits * multiplier
  __int128 mul_num = 1;  // multiplier as a fraction num / den
  __int128 mul_den = 1;
  if (suffix.empty()) {
    q.format_ = Format::kDecimalSI;
  } else if (suffix.size() == 2 && suffix[1] == 'i') {
    static constexpr std::string_view kBin = "KMGTPE";
    size_t k = kBin.find(suffix[0]);
    if (k == std::string_view::npos) return Bad(text);
    mul_num = Pow(1024, static_cast<int>(k) + 1);
    q.format_ = Format::kBinarySI;
  } else if (suffix.size() == 1 && std::string_view("numkMGTPE").find(suffix[0]) != std::string_view::npos) {
    // The space holds the place of "no suffix", so that (index - 3) * 3 is the exponent: "n" at 0
    // gives -9, "k" at 4 gives 3, "E" at 9 gives 18. A bare "E" is taken here, before the exponent
    // branch.
    static constexpr std::string_view kDec = "num kMGTPE";
    int exp = (static_cast<int>(kDec.find(suffix[0])) - 3) * 3;
    if (exp >= 0) mul_num = Pow(10, exp); else mul_den = Pow(10, -exp);
    q.format_ = Format::kDecimalSI;
  } else if (suffix[0] == 'e' || suffix[0] == 'E') {
    auto exp = text::ParseInt<int>(suffix.substr(1), 10);
    if (!exp.ok() || *exp > 18 || *exp < -18) return Bad(text);
    if (*exp >= 0) mul_num = Pow(10, *exp); else mul_den = Pow(10, -*exp);
    q.format_ = Format::kDecimalExponent;
  } else {
    return Bad(text);
  }
  // nanos = ceil(mantissa * mul_num * 1e9 / (10^frac * mul_den)), refusing overflow.
  __int128 den = Pow(10, frac_digits) * mul_den;
  __int128 num = mantissa;
  for (__int128 f : {mul_num, kNano}) {
    // Dividing the limit tests the product before it is formed; num != 0 guards that division.
    if (num != 0 && f > kInt128Max / num) return Errorf("quantity too large: {}", text::Quote(text));
    num *= f;
    // Reduce early, keeping the quotient exact where possible.
    if (den > 1 && num % den == 0) {
      num /= den;
      den = 1;
    }
  }
  __int128 nanos = CeilDiv(num, den);
  if (nanos > kMaxNanos) return Errorf("quantity too large: {}", text::Quote(text));
  q.nanos_ = neg ? -nanos : nanos;
  return q;
}

Quantity Quantity::FromInt(int64_t value, Format format) {
  Quantity q;
  q.nanos_ = static_cast<__int128>(value) * kNano;
  q.format_ = format;
  return q;
}

Quantity Quantity::FromMilli(int64_t milli, Format format) {
  Quantity q;
  q.nanos_ = static_cast<__int128>(milli) * 1000000;
  q.format_ = format;
  return q;
}

int64_t Quantity::Value() const { return Clamp64(CeilDiv(nanos_, kNano)); }
int64_t Quantity::MilliValue() const { return Clamp64(CeilDiv(nanos_, 1000000)); }

std::string Quantity::String() const {
  if (nanos_ == 0) return "0";
  const bool neg = nanos_ < 0;
  const __int128 abs = neg ? -nanos_ : nanos_;
  const std::string sign = neg ? "-" : "";
  // A binary amount that is not whole falls through to the decimal suffixes: "0.1Ki" is 102.4 and
  // prints as "102400m".
  if (format_ == Format::kBinarySI && abs % kNano == 0) {
    __int128 whole = abs / kNano;
    if (whole >= 1024) {
      static constexpr const char* kBin[] = {"Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
      int k = -1;
      // 1.5Gi is 1610612736, which divides twice to 1536 and stops at "Mi". An amount such as 1536
      // never divides, k stays -1 and no suffix is written.
      while (k < 5 && whole % 1024 == 0) {
        whole /= 1024;
        ++k;
      }
      if (k >= 0) return sign + Int128String(whole) + kBin[k];
    }
    return sign + Int128String(whole);
  }
  // Decimal: the largest power of 1000 (or of 10 with an exponent) that keeps the amount whole.
  int exp = -9;
  __int128 m = abs;
  const int step = format_ == Format::kDecimalExponent ? 1 : 3;
  const __int128 div = format_ == Format::kDecimalExponent ? 10 : 1000;
  // The bound 18 matches the last entry of kDec and the largest exponent Parse accepts. "1.5" is
  // 1500000000 nanos, which becomes 1500 with exp = -3, hence "1500m".
  while (exp + step <= 18 && m % div == 0) {
    m /= div;
    exp += step;
  }
  if (format_ == Format::kDecimalExponent) {
    return sign + Int128String(m) + (exp == 0 ? "" : "e" + std::to_string(exp));
  }
  static constexpr const char* kDec[] = {"n", "u", "m", "", "k", "M", "G", "T", "P", "E"};
  return sign + Int128String(m) + kDec[(exp + 9) / 3];
}

}  // namespace kes::k8sclient
