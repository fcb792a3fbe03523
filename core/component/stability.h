// Stability levels of components, with the sentence logged when one is created.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace kes::component {

class StabilityLevel {
 public:
  constexpr StabilityLevel() = default;
  constexpr explicit StabilityLevel(int32_t v) : v_(v) {}

  constexpr int32_t value() const { return v_; }
  // "Undefined" ... "Stable"; empty for a value outside 0 to 6.
  std::string_view String() const;
  std::string_view LogMessage() const;
  // Parses the level's name in any letter case.
  Error UnmarshalText(std::string_view text);

  friend constexpr bool operator==(const StabilityLevel&, const StabilityLevel&) = default;

 private:
  int32_t v_ = 0;
};

inline constexpr StabilityLevel StabilityLevelUndefined{0};
inline constexpr StabilityLevel StabilityLevelUnmaintained{1};
inline constexpr StabilityLevel StabilityLevelDeprecated{2};
inline constexpr StabilityLevel StabilityLevelDevelopment{3};
inline constexpr StabilityLevel StabilityLevelAlpha{4};
inline constexpr StabilityLevel StabilityLevelBeta{5};
inline constexpr StabilityLevel StabilityLevelStable{6};

}  // namespace kes::component
