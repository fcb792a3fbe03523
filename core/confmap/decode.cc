/*
 * Holds the parts of decoding that need no template: reading duration text, range-checking
 * integers, building paths and turning failures into one error. The templates in decode.h call
 * these helpers for each value; a helper that fails returns an Error, which the caller stores in
 * the DecodeContext under the value's path before going on with the remaining fields. Finish runs
 * last and reports what was collected, so one decode can name several bad settings at once.
 */
#include "core/confmap/decode.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace kes::confmap {

UnmarshalOption WithIgnoreUnused() {
  return {[](UnmarshalOptions& o) { o.IgnoreUnused = true; }};
}

UnmarshalOption WithForceUnmarshaler() {
  return {[](UnmarshalOptions& o) { o.ForceUnmarshaler = true; }};
}

// Returning this error, or one wrapping it, lets DecodeValue fall through to its other ways of
// decoding instead of recording a failure.
const Error& ErrScalarNotApplicable() {
  static const Error err = NewError("the provided value is not applicable for handling by this type");
  return err;
}

namespace {

// Checks the text the way Go's duration parser does, for its error messages.
Error CheckDurationText(std::string_view s) {
  const Error invalid = NewError("time: invalid duration");
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // Zero is the one number accepted without a unit, with or without a sign; "5" ends in the
  // missing unit error below.
  if (s == "0") return Error();
  if (s.empty()) return invalid;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || digit(s[0]))) return invalid;
    size_t i = 0;
    while (i < s.size() && digit(s[i])) ++i;
    bool pre = i > 0;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t j = i;
      while (i < s.size() && digit(s[i])) ++i;
      post = i > j;
    }
    // Digits on one side of the point are enough, so "1.s" and ".5s" pass while ".s" does not.
    if (!pre && !post) return invalid;
    s.remove_prefix(i);
    // A unit runs up to the next digit or point, so "1h30m" is read as 1 with "h", then 30 with
    // "m".
    size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || digit(s[u]))) ++u;
    if (u == 0) return NewError("time: missing unit in duration");
    std::string_view unit = s.substr(0, u);
    if (unit != "ns" && unit != "us" && unit != "\xc2\xb5s" && unit != "\xce\xbcs" && unit != "ms" && unit != "s" &&
        unit != "m" && unit != "h") {
      return NewError("time: unknown unit");
    }
    s.remove_prefix(u);
  }
  return Error();
}

}  // namespace

Error ParseDurationText(std::string_view s, Duration* out) {
  if (Error e = CheckDurationText(s)) return e;
  // The check above looks only at syntax, not size, so the conversion can still fail.
  if (!text::ParseDuration(s, out)) return NewError("time: invalid duration");
  return Error();
}

namespace internal {

std::string Demangle(const char* mangled) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, which has to be released with std::free.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && d) ? std::string(d.get()) : std::string(mangled);
  if (name.starts_with("kes::")) name.erase(0, 5);
  return name;
}

Error DecodeContext::Finish() const {
  if (failures.empty()) return Error();
  auto line = [](const DecodeFailure& f) { return "'" + f.path + "' " + f.cause.Message(); };
  // A lone failure of a plain top-level value, such as a single integer, is reported without the
  // heading.
  if (!root_container && failures.size() == 1 && failures[0].path.empty()) {
    return WithCause(line(failures[0]), failures[0].cause);
  }
  std::string msg = "decoding failed due to the following error(s):\n";
  std::vector<Error> causes;
  causes.reserve(failures.size());
  for (const auto& f : failures) {
    std::string l = line(f);
    msg += "\n";
    msg += l;
    causes.push_back(WithCause(std::move(l), f.cause));
  }
  return MakeError<DecodeError>(std::move(msg), std::move(causes));
}

std::string JoinField(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out;
  out.reserve(path.size() + 1 + key.size());
  out += path;
  out += '.';
  out += key;
  return out;
}

std::string JoinIndex(const std::string& path, std::string_view index) {
  std::string out;
  out.reserve(path.size() + 2 + index.size());
  out += path;
  out += '[';
  out += index;
  out += ']';
  return out;
}

Error Mismatch(std::string_view want, const Value& got) {
  return Errorf("expected type '{}', got unconvertible type '{}'", want, TypeName(got));
}

// Empty text gives an empty list, but empty pieces are kept and nothing is trimmed: "a,,b" gives
// "a", "" and "b".
std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(',', start);
    if (pos == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

Error DecodeInteger(const Value& in, bool is_signed, int bits, std::string_view type_name, int64_t* s, uint64_t* u) {
  auto overflow = [&] { return Errorf("{} overflows {}", FormatValue(in), type_name); };
  // For 8 bits the limits are -128 to 127 signed and 0 to 255 unsigned.
  const long double smin = is_signed ? -std::ldexp(1.0L, bits - 1) : 0.0L;
  const long double smax = is_signed ? std::ldexp(1.0L, bits - 1) - 1 : std::ldexp(1.0L, bits) - 1;
  long double v = 0;
  if (in.IsInt()) {
    v = static_cast<long double>(in.AsInt());
  } else if (in.IsDuration()) {
    v = static_cast<long double>(in.AsDuration().count());
  } else if (in.IsFloat()) {
    double f = in.AsFloat();
    // NaN would slip through the range comparison below, since comparing it is always false, and
    // converting it to an integer is undefined.
    if (!std::isfinite(f)) return overflow();
    // Fractions are cut toward zero before the range check, so 3.9 becomes 3 and -0.5 fits an
    // unsigned type as 0.
    v = std::trunc(static_cast<long double>(f));
  } else {
    return Mismatch(type_name, in);
  }
  if (v < smin || v > smax) return overflow();
  if (is_signed) {
    // Integers are taken from the input itself rather than from the floating-point copy, which
    // serves them only for the range check.
    if (s) *s = in.IsInt() ? in.AsInt() : static_cast<int64_t>(v);
  } else {
    if (u) *u = in.IsInt() ? static_cast<uint64_t>(in.AsInt()) : static_cast<uint64_t>(v);
  }
  return Error();
}

}  // namespace internal
}  // namespace kes::confmap
