// The lifecycle stage of a feature gate.
#pragma once

#include <cstdint>
#include <string_view>

namespace kes::featuregate {

// Alpha gates start disabled and Beta gates enabled; both may be switched. Stable gates are
// enabled and Deprecated gates disabled for good.
enum class Stage : int8_t {
  kAlpha = 0,
  kBeta = 1,
  kStable = 2,
  kDeprecated = 3,
};

// "Alpha", "Beta", "Stable", "Deprecated", or "Unknown" for any other value.
std::string_view StageString(Stage stage);

}  // namespace kes::featuregate
