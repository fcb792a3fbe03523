// A KTL error mode as a configuration key: decoded by the error mode's own rules ("ignore",
// "silent" or "propagate" in any letter case, "unknown error mode <text>" otherwise), with its
// text form for print-config.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "collection/pkg/ktl/ktl.h"

namespace kes::ktl {

class ErrorModeValue {
 public:
  ErrorModeValue() = default;
  explicit ErrorModeValue(ErrorMode m) : mode_(std::move(m)) {}
  Error UnmarshalText(std::string_view text) { return mode_.UnmarshalText(text); }
  std::string MarshalText() const { return mode_.String(); }
  const ErrorMode& mode() const { return mode_; }
  friend bool operator==(const ErrorModeValue&, const ErrorModeValue&) = default;

 private:
  ErrorMode mode_;
};

}  // namespace kes::ktl
