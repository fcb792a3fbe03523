/*
 * Converts a metrics level to and from its name, and from a whole number, rejecting names and
 * numbers outside the four levels.
 */
#include "core/config/configtelemetry/level.h"

#include <cctype>

#include "core/base/text.h"

namespace kes::configtelemetry {

std::string Level::String() const {
  switch (v_) {
    case -1:
      return "None";
    case 0:
      return "Basic";
    case 1:
      return "Normal";
    case 2:
      return "Detailed";
    default:
      return "";
  }
}

Error Level::UnmarshalText(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  // The cast to unsigned char is required: std::tolower is undefined for negative char values,
  // which bytes above 127 can have.
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (Level l : {LevelNone, LevelBasic, LevelNormal, LevelDetailed}) {
    std::string name = l.String();
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == name) {
      *this = l;
      return Error();
    }
  }
  return Errorf("unknown metrics level {}", text::Quote(lower));
}

Error Level::UnmarshalScalar(const confmap::ScalarValue& s) {
  const confmap::Value& v = s.GetRaw();
  if (!v.IsInt()) return confmap::ErrScalarNotApplicable();
  const int64_t n = v.AsInt();
  // The range is checked on the 64-bit number, before narrowing, so that 4294967297 fails and does
  // not wrap to 1.
  if (n < LevelNone.value() || n > LevelDetailed.value()) {
    return Errorf("unknown metrics level {}", text::Quote(std::to_string(n)));
  }
  v_ = static_cast<int32_t>(n);
  return Error();
}

}  // namespace kes::configtelemetry
