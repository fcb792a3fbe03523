// The verbosity level of the collector's own metrics: None (-1), Basic (0), Normal (1),
// Detailed (2).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/confmap/decode.h"

namespace kes::configtelemetry {

class Level {
 public:
  constexpr Level() = default;
  constexpr explicit Level(int32_t v) : v_(v) {}

  // The name of a named level; the empty text for any other value.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Accepts the names in any letter case; else "unknown metrics level \"<level>\"" with the lower-cased input.
  Error UnmarshalText(std::string_view text);
  // A number decodes as the level of that value (-1 to 2); any other number fails with
  // "unknown metrics level \"<number>\"". Other non-text values are not for this decoder.
  Error UnmarshalScalar(const confmap::ScalarValue& s);

  constexpr int32_t value() const { return v_; }
  friend constexpr bool operator==(Level a, Level b) = default;
  friend constexpr auto operator<=>(Level a, Level b) = default;

 private:
  int32_t v_ = 0;
};

inline constexpr Level LevelNone{-1};
inline constexpr Level LevelBasic{0};
inline constexpr Level LevelNormal{1};
inline constexpr Level LevelDetailed{2};

}  // namespace kes::configtelemetry
