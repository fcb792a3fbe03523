/*
 * Expands a printf-style format in one pass from left to right. AppendSprintf copies the literal
 * text, reads flags, width and precision into a Spec and hands the next argument to FormatOne,
 * which picks a formatter by the argument's kind. The formatters build the unpadded text and pass
 * it to Pad, the one place where the width is applied. A formatter that returns false has appended
 * nothing, and the caller then writes a marker in place of the value; mistakes in a format
 * therefore show up in the output and do not raise an error.
 */
#include "core/base/printf.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/base/text.h"

namespace kes::text {

FormatArg FormatArg::Bool(bool b) {
  FormatArg a(Kind::kBool, "bool");
  a.b_ = b;
  return a;
}
FormatArg FormatArg::Int(int64_t i) {
  FormatArg a(Kind::kInt, "int64");
  a.i_ = i;
  return a;
}
FormatArg FormatArg::Uint(uint64_t u) {
  FormatArg a(Kind::kUint, "uint64");
  a.u_ = u;
  return a;
}
FormatArg FormatArg::Float(double f) {
  FormatArg a(Kind::kFloat, "float64");
  a.f_ = f;
  return a;
}
FormatArg FormatArg::String(std::string_view s) {
  FormatArg a(Kind::kString, "string");
  a.s_ = s;
  return a;
}
FormatArg FormatArg::Bytes(std::string_view b) {
  FormatArg a(Kind::kBytes, "[]uint8");
  a.s_ = b;
  return a;
}
FormatArg FormatArg::Other(std::string_view type_name, std::string_view text) {
  FormatArg a(Kind::kOther, type_name);
  a.s_ = text;
  return a;
}

namespace {

// Widths and precisions beyond this end the format (as a malformed verb would).
constexpr int kMaxNumber = 1000000;

// -1 means not given, which differs from 0: "%d" prints 0 as "0", while "%.0d" prints it as
// nothing.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int prec = -1;
};

// UTF-8 bytes after the first of a character have the form 10xxxxxx, so masking the top two bits
// leaves 0x80.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += IsContinuation(c) ? 0 : 1;
  return n;
}

// The first n characters of s.
std::string_view FirstRunes(std::string_view s, int n) {
  size_t i = 0;
  // The cut is made just before character n, so a multi-byte character stays whole: for "héllo"
  // and n = 2, i goes 1, 3 and the first 3 bytes are returned.
  for (int k = 0; i < s.size(); ++k) {
    if (k == n) return s.substr(0, i);
    ++i;
    while (i < s.size() && IsContinuation(s[i])) ++i;
  }
  return s;
}


// Appends body padded to the width. With the '0' flag (and no '-') zeros go between a leading
// sign or base prefix (numeric bodies only) and the rest.
void Pad(std::string& out, std::string_view body, const Spec& sp, bool zero_ok, size_t prefix_len = 0) {
  size_t n = RuneCount(body);
  if (sp.width < 0 || static_cast<size_t>(sp.width) <= n) {
    out.append(body);
    return;
  }
  size_t pad = static_cast<size_t>(sp.width) - n;
  if (sp.minus) {
    out.append(body);
    out.append(pad, ' ');
  } else if (sp.zero && zero_ok) {
    // For "-42" in width 5 with a prefix of 1, pad is 2 and the pieces are "-", "00", "42". Zeros
    // put before the sign would give "00-42".
    out.append(body.substr(0, prefix_len));
    out.append(pad, '0');
    out.append(body.substr(prefix_len));
  } else {
    out.append(pad, ' ');
    out.append(body);
  }
}

void AppendHex(std::string& out, std::string_view b, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
}

// Borrows the escapes of Quote and then adapts them, since the two quote characters trade roles:
// inside single quotes ' needs a backslash and " does not.
std::string QuoteRune(uint64_t r) {
  std::string utf8;
  text::AppendRune(utf8, static_cast<uint32_t>(r > 0x10FFFF ? 0xFFFD : r));
  if (utf8 == "'") return "'\\''";
  std::string q = Quote(utf8);
  std::string body = q.substr(1, q.size() - 2);
  if (body == "\\\"") body = "\"";
  return "'" + body + "'";
}

// Takes the magnitude and sign apart so that one routine serves signed and unsigned arguments,
// including the smallest int64, whose magnitude 2^63 does not fit an int64.
bool FormatInteger(std::string& out, uint64_t mag, bool neg, std::string_view verb, const Spec& sp) {
  int base = 10;
  bool upper = false;
  std::string_view prefix;
  if (verb == "d" || verb == "v") {
  } else if (verb == "b") {
    base = 2;
    if (sp.sharp) prefix = "0b";
  } else if (verb == "o" || verb == "O") {
    base = 8;
    if (verb == "O") prefix = "0o";
  } else if (verb == "x" || verb == "X") {
    base = 16;
    upper = verb == "X";
    if (sp.sharp) prefix = upper ? "0X" : "0x";
  } else if (verb == "c") {
    std::string s;
    text::AppendRune(s, static_cast<uint32_t>(neg || mag > 0x10FFFF ? 0xFFFD : mag));
    Pad(out, s, sp, true);
    return true;
  } else if (verb == "q") {
    Pad(out, QuoteRune(neg ? 0xFFFD : mag), sp, true);
    return true;
  } else if (verb == "U") {
    char buf[32];
    std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(mag));
    Pad(out, neg ? std::string("U+") + "-" + (buf + 2) : std::string(buf), sp, true);
    return true;
  } else {
    return false;
  }
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, res.ptr);
  if (upper) {
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (sp.prec >= 0) {
    if (sp.prec == 0 && mag == 0) digits.clear();
    if (digits.size() < static_cast<size_t>(sp.prec)) digits = std::string(sp.prec - digits.size(), '0') + digits;
  }
  // The leading 0 is added after the precision, so a number already zero-filled gets no second
  // one: "%#.3o" of 8 stays "010".
  if (verb == "o" && sp.sharp && (digits.empty() || digits[0] != '0')) digits = "0" + digits;
  std::string_view sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  std::string body;
  body.reserve(sign.size() + prefix.size() + digits.size());
  body.append(sign).append(prefix).append(digits);
  // A precision turns the '0' flag off, as it sets the digits itself.
  Pad(out, body, sp, sp.prec < 0, sign.size() + prefix.size());
  return true;
}

bool FormatFloat(std::string& out, double f, std::string_view verb, const Spec& sp) {
  char conv;
  if (verb == "v" || verb == "g") {
    conv = 'g';
  } else if (verb == "G" || verb == "e" || verb == "E" || verb == "f" || verb == "F") {
    conv = verb[0];
  } else {
    return false;
  }
  std::string body;
  if (std::isnan(f)) {
    body = sp.plus ? "+NaN" : sp.space ? " NaN" : "NaN";
    Pad(out, body, sp, false);
    return true;
  }
  if (std::isinf(f)) {
    // Positive infinity carries its plus sign unasked; the space flag replaces it for the e and f
    // verbs but not for g.
    body = f < 0 ? "-Inf" : (sp.plus || conv == 'g' || conv == 'G') ? "+Inf" : sp.space ? " Inf" : "+Inf";
    // Zeros are refused for NaN and infinity: "%05v" of infinity gives " +Inf", not "0+Inf".
    Pad(out, body, sp, false);
    return true;
  }
  if ((conv == 'g' || conv == 'G') && sp.prec < 0) {
    body = FormatFloatG(f);
    if (conv == 'G') {
      for (auto& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  } else {
    int prec = sp.prec < 0 ? 6 : sp.prec;
    // F becomes f because the two differ in C only for infinity and NaN, which have returned by
    // now.
    char fmt[8] = {'%', '.', '*', conv == 'F' ? 'f' : conv, 0};
    // The first call just measures. The buffer needs one byte more for the terminating NUL, which
    // the last resize drops again.
    int n = std::snprintf(nullptr, 0, fmt, prec, f);
    body.resize(static_cast<size_t>(n) + 1);
    std::snprintf(body.data(), body.size(), fmt, prec, f);
    body.resize(static_cast<size_t>(n));
  }
  if (!body.empty() && body[0] != '-' && (sp.plus || sp.space)) body = (sp.plus ? "+" : " ") + body;
  // The sign counts as prefix, so zeros land behind it: -3.14159 with "%08.3f" becomes "-3.142"
  // and then "-003.142".
  bool signed_body = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ');
  Pad(out, body, sp, true, signed_body ? 1 : 0);
  return true;
}

// The %v text of an argument (for the markers).
void AppendPlain(std::string& out, const FormatArg& a) {
  // A blank Spec keeps the flags and width of the failed verb out of the marker.
  Spec none;
  switch (a.kind()) {
    case FormatArg::Kind::kNil:
      out += "<nil>";
      break;
    case FormatArg::Kind::kBool:
      out += a.bool_value() ? "true" : "false";
      break;
    case FormatArg::Kind::kInt:
      // Subtracting from 0 in uint64 gives the magnitude even for the smallest int64, where
      // negating the signed value would overflow.
      FormatInteger(out, a.int_value() < 0 ? 0 - static_cast<uint64_t>(a.int_value()) : a.int_value(),
                    a.int_value() < 0, "d", none);
      break;
    case FormatArg::Kind::kUint:
      FormatInteger(out, a.uint_value(), false, "d", none);
      break;
    case FormatArg::Kind::kFloat:
      FormatFloat(out, a.float_value(), "v", none);
      break;
    case FormatArg::Kind::kBytes: {
      out += "[";
      bool first = true;
      for (unsigned char c : a.text()) {
        if (!first) out += " ";
        first = false;
        out += std::to_string(c);
      }
      out += "]";
      break;
    }
    case FormatArg::Kind::kString:
    case FormatArg::Kind::kOther:
      out += a.text();
      break;
  }
}

bool FormatText(std::string& out, std::string_view s, bool bytes, std::string_view verb, const Spec& sp) {
  if (verb == "s" || (verb == "v" && !bytes)) {
    Pad(out, sp.prec >= 0 ? FirstRunes(s, sp.prec) : s, sp, true);
  } else if (verb == "q") {
    if (sp.prec >= 0) s = FirstRunes(s, sp.prec);
    Pad(out, sp.plus ? QuoteASCII(s) : Quote(s), sp, true);
  } else if (verb == "x" || verb == "X") {
    // Here the precision counts bytes, since it is bytes that are dumped.
    if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < s.size()) s = s.substr(0, sp.prec);
    std::string hex = sp.sharp && !s.empty() ? (verb == "X" ? "0X" : "0x") : "";
    AppendHex(hex, s, verb == "X");
    Pad(out, hex, sp, true);
  } else {
    return false;
  }
  return true;
}

// Formats one argument for the verb; false when the verb does not fit it.
bool FormatOne(std::string& out, const FormatArg& a, std::string_view verb, const Spec& sp) {
  if (verb == "T") {
    Pad(out, a.type_name(), sp, false);
    return true;
  }
  switch (a.kind()) {
    case FormatArg::Kind::kNil:
      if (verb != "v") return false;
      Pad(out, "<nil>", sp, false);
      return true;
    case FormatArg::Kind::kBool:
      if (verb != "t" && verb != "v") return false;
      Pad(out, a.bool_value() ? "true" : "false", sp, false);
      return true;
    case FormatArg::Kind::kInt: {
      int64_t i = a.int_value();
      return FormatInteger(out, i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i), i < 0, verb, sp);
    }
    case FormatArg::Kind::kUint:
      return FormatInteger(out, a.uint_value(), false, verb, sp);
    case FormatArg::Kind::kFloat:
      return FormatFloat(out, a.float_value(), verb, sp);
    case FormatArg::Kind::kString:
      return FormatText(out, a.text(), false, verb, sp);
    case FormatArg::Kind::kBytes:
      // Bytes under %v print as numbers, "hi" as [104 105], so they go through AppendPlain instead
      // of FormatText.
      if (verb == "v") {
        std::string plain;
        AppendPlain(plain, a);
        Pad(out, plain, sp, false);
        return true;
      }
      return FormatText(out, a.text(), true, verb, sp);
    case FormatArg::Kind::kOther:
      if (verb != "v" && verb != "s") return false;
      Pad(out, a.text(), sp, false);
      return true;
  }
  return false;
}

void AppendTypeAndValue(std::string& out, const FormatArg& a) {
  // Nil's type name is also "<nil>", so the usual form would read "<nil>=<nil>".
  if (a.kind() == FormatArg::Kind::kNil) {
    out += "<nil>";
    return;
  }
  out += a.type_name();
  out += "=";
  AppendPlain(out, a);
}

// Reads decimal digits at format[i]; false when the number is too large.
bool ParseNumber(std::string_view format, size_t& i, int& num) {
  // No digits at all is a valid 0, which makes "%.d" the same as "%.0d".
  num = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    num = num * 10 + (format[i] - '0');
    // Testing after each digit bounds num at 10000009, far below where int overflows.
    if (num > kMaxNumber) return false;
    ++i;
  }
  return true;
}

}  // namespace

void AppendSprintf(std::string& out, std::string_view format, std::span<const FormatArg> args) {
  size_t argi = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec sp;
    // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so a width
    // starts with 1 to 9: "%05d" is the zero flag and width 5.
    for (; i < format.size(); ++i) {
      char c = format[i];
      if (c == '-') {
        sp.minus = true;
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == ' ') {
        sp.space = true;
      } else if (c == '0') {
        sp.zero = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else {
        break;
      }
    }
    bool ok = true;
    if (i < format.size() && format[i] >= '1' && format[i] <= '9') ok = ParseNumber(format, i, sp.width);
    if (ok && i < format.size() && format[i] == '.') {
      ++i;
      ok = ParseNumber(format, i, sp.prec);
    }
    // Ends the format: text after the bad spot is dropped, and unused arguments are still reported
    // below.
    if (!ok || i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb may be a multi-byte character; taking it whole keeps the character intact in the
    // marker, as in "%!☺(int64=3)".
    size_t vlen = 1;
    while (i + vlen < format.size() && IsContinuation(format[i + vlen])) ++vlen;
    std::string_view verb = format.substr(i, vlen);
    i += vlen;
    if (verb == "%") {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // The argument is used up even if the verb does not fit, so one wrong verb does not shift the
    // later ones.
    const FormatArg& a = args[argi++];
    if (!FormatOne(out, a, verb, sp)) {
      out += "%!";
      out += verb;
      out += "(";
      AppendTypeAndValue(out, a);
      out += ")";
    }
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      AppendTypeAndValue(out, args[k]);
    }
    out += ")";
  }
}

std::string Sprintf(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16);
  AppendSprintf(out, format, args);
  return out;
}

}  // namespace kes::text
