// ByteSize: a count of bytes, configured as a number or as a text such as "1.5 MiB" or "5mb".
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/error.h"
#include "core/confmap/decode.h"
#include "core/confmap/encode.h"

namespace kes::tramlet::helper {

struct ByteSize {
  int64_t value = 0;

  // "failed to unmarshal to int64, float64, or string: <cause>", "invalid byte size '<text>'",
  // "invalid numeric base '<text>'", "invalid unit '<unit>'".
  Error UnmarshalText(std::string_view text);
  // Numbers are taken as they are (fractions cut), texts parsed.
  Error UnmarshalScalar(const confmap::ScalarValue& v);
  Error MarshalScalar(confmap::ScalarValue& v) const { return v.Marshal(value); }
  friend bool operator==(ByteSize, ByteSize) = default;
};

}  // namespace kes::tramlet::helper
