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

}  // namespace kes::configtelemetry
