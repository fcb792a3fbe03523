// The unit of recorded span durations: milliseconds ("ms") or seconds ("s").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace kes::spanmetricsconnector::metrics {

class Unit {
 public:
  enum Value : uint8_t { kMilliseconds = 0, kSeconds = 1 };

  constexpr Unit() = default;
  constexpr Unit(Value v) : v_(v) {}  // NOLINT(google-explicit-constructor): a unit is its value.

  constexpr Value value() const { return static_cast<Value>(v_); }
  friend constexpr bool operator==(Unit a, Unit b) = default;

  // "ms", "s", or the empty text for any other value.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Any letter case of "ms" or "s"; otherwise fails with
  // "unknown Unit \"<lower-cased text>\", allowed units are \"ms\" and \"s\"".
  Error UnmarshalText(std::string_view text);

  // Nanoseconds per unit: 1 000 000 for "ms", 1 000 000 000 for "s".
  constexpr double Divisor() const { return v_ == kSeconds ? 1e9 : 1e6; }

 private:
  uint8_t v_ = kMilliseconds;
};

}  // namespace kes::spanmetricsconnector::metrics
