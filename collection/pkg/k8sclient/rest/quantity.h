// Resource quantities ("100m", "1.5Gi", "2e3"): parsing, comparison and the canonical text.
//
// The amount is kept exactly in units of 10^-9 (finer amounts are rounded up, as the API server
// does); the suffix family of the parsed text (binary "Ki".."Ei", decimal "n".."E", or an
// exponent) decides the canonical form. Amounts beyond +-1.7e20 are refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace kes::k8sclient {

class Quantity {
 public:
  enum class Format { kDecimalSI, kBinarySI, kDecimalExponent };

  Quantity() = default;
  static Result<Quantity> Parse(std::string_view text);
  static Quantity FromInt(int64_t value, Format format = Format::kDecimalSI);
  static Quantity FromMilli(int64_t milli, Format format = Format::kDecimalSI);

  // The amount rounded up to a whole number (and to thousandths).
  int64_t Value() const;
  int64_t MilliValue() const;
  Format format() const { return format_; }
  bool IsZero() const { return nanos_ == 0; }
  // The canonical text: the largest suffix of the format that keeps the amount whole.
  std::string String() const;

  friend bool operator==(const Quantity& a, const Quantity& b) { return a.nanos_ == b.nanos_; }
  friend auto operator<=>(const Quantity& a, const Quantity& b) { return a.nanos_ <=> b.nanos_; }

 private:
  __int128 nanos_ = 0;
  Format format_ = Format::kDecimalSI;
};

}  // namespace kes::k8sclient
