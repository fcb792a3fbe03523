/*
 * Reads a byte count from a number, which is taken directly, or from a text, which is split into a
 * decimal number and an optional unit and multiplied out. Each failing path returns before the
 * value is assigned, so an error leaves the old count in place.
 */
#include "collection/pkg/tramlet/operator/helper/bytesize.h"

#include <re2/re2.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace kes::tramlet::helper {

Error ByteSize::UnmarshalText(std::string_view text) {
  std::string s;
  try {
    // Parsing the text as the inside of a JSON string decodes its escapes; a bare quote or a
    // trailing backslash fails here.
    s = nlohmann::json::parse("\"" + std::string(text) + "\"").get<std::string>();
  } catch (const std::exception& ex) {
    return Wrap(NewError(ex.what()), "failed to unmarshal to int64, float64, or string");
  }
  // The pattern admits no sign, and a unit needs its prefix letter: "5mb" matches, "5b" and "-5mb"
  // do not.
  static const RE2 kPattern(R"(^(\d+\.?\d*)\s*([kKmMgGtTpP]i?[bB])?$)");
  std::string number, unit;
  if (!RE2::FullMatch(s, kPattern, &number, &unit)) return Errorf("invalid byte size '{}'", s);
  errno = 0;
  // Single precision shows in large results: "1.1gb" gives 1100000023, not 1100000000.
  const float f = std::strtof(number.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(f)) return Errorf("invalid numeric base '{}'", number);
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double mult;
  if (unit.empty()) {
    mult = 1;
  } else if (unit == "kb") {
    mult = 1e3;
  } else if (unit == "mb") {
    mult = 1e6;
  } else if (unit == "gb") {
    mult = 1e9;
  } else if (unit == "tb") {
    mult = 1e12;
  } else if (unit == "pb") {
    mult = 1e15;
  } else if (unit == "kib") {
    mult = 1024.0;
  } else if (unit == "mib") {
    mult = 1048576.0;
  } else if (unit == "gib") {
    mult = 1073741824.0;
  } else if (unit == "tib") {
    mult = 1099511627776.0;
  } else if (unit == "pib") {
    mult = 1125899906842624.0;
  } else {
    return Errorf("invalid unit '{}'", unit);
  }
  const double size = static_cast<double>(f) * mult;
  // 2^63 and above has no int64 form.
  if (!(size < 9223372036854775808.0)) return Errorf("invalid byte size '{}'", s);
  value = static_cast<int64_t>(size);
  return Error();
}

Error ByteSize::UnmarshalScalar(const confmap::ScalarValue& sv) {
  const confmap::Value& v = sv.GetRaw();
  if (v.IsInt()) {
    value = v.AsInt();
    return Error();
  }
  if (v.IsFloat()) {
    // The cast cuts toward zero, so 1.9 becomes 1.
    value = static_cast<int64_t>(v.AsFloat());
    return Error();
  }
  if (v.IsString()) return UnmarshalText(v.AsString());
  return NewError("failed to unmarshal to int64, float64, or string");
}

}  // namespace kes::tramlet::helper
