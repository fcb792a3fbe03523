#include "core/component/stability.h"

#include <cctype>

#include "core/base/text.h"

namespace kes::component {

namespace {

constexpr std::string_view kNames[] = {"Undefined", "Unmaintained", "Deprecated", "Development", "Alpha", "Beta", "Stable"};
constexpr std::string_view kMessages[] = {
    "Stability level of component is undefined",
    "Unmaintained component. Actively looking for contributors. Component will become deprecated after 3 months of "
    "remaining unmaintained.",
    "Deprecated component. Will be removed in future releases.",
    "Development component. May change in the future.",
    "Alpha component. May change in the future.",
    "Beta component. May change in the future.",
    "Stable component.",
};

// Lower-cases the text as Unicode lower-casing does for the purpose of comparing it with the ASCII
// level names: ASCII letters, and the two non-ASCII letters whose lower case is an ASCII letter
// (U+0130 to 'i', U+212A Kelvin sign to 'k'). Other code points are kept; they never match.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 2, "\xC4\xB0") == 0) {
      out.push_back('i');
      i += 1;
    } else if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s[i]))));
    }
  }
  return out;
}

}  // namespace

std::string_view StabilityLevel::String() const {
  if (v_ < 0 || v_ > 6) return "";
  return kNames[v_];
}

std::string_view StabilityLevel::LogMessage() const {
  if (v_ < 0 || v_ > 6) return kMessages[0];
  return kMessages[v_];
}

Error StabilityLevel::UnmarshalText(std::string_view text) {
  std::string l = Lower(text);
  for (int32_t i = 0; i < 7; ++i) {
    if (l == Lower(kNames[i])) {
      v_ = i;
      return Error();
    }
  }
  return Errorf("unsupported stability level: {}", text::Quote(text));
}

}  // namespace kes::component
