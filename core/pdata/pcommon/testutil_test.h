// Helpers shared by the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>

#include "core/pdata/internal/pool.h"
#include "core/pdata/pcommon/value.h"

namespace kes::pcommon {

// Readable failure messages for plain values.
inline void PrintTo(const RawValue& v, std::ostream* os) {
  // Each alternative needs its own constexpr branch, because the output code of one would not
  // compile for the others. A list of "a" and 1 prints as ["a" 1 ], with a space after each
  // element.
  std::visit(
      [os](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          *os << "nil";
        } else if constexpr (std::is_same_v<T, std::string>) {
          *os << '"' << x << '"';
        } else if constexpr (std::is_same_v<T, bool>) {
          *os << (x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
          *os << x;
        } else if constexpr (std::is_same_v<T, RawBytes>) {
          *os << "bytes(" << ::testing::PrintToString(x) << ")";
        } else if constexpr (std::is_same_v<T, RawMap>) {
          *os << "map{";
          for (const auto& [k, e] : x) {
            *os << k << ":";
            // Recurses for nested values, so maps and lists print to their full depth.
            PrintTo(e, os);
            *os << " ";
          }
          *os << "}";
        } else if constexpr (std::is_same_v<T, RawSlice>) {
          *os << "[";
          for (const auto& e : x) {
            // Nested elements go through the same function, so strings inside a list keep their
            // quotes.
            PrintTo(e, os);
            *os << " ";
          }
          *os << "]";
        } else {
          *os << "any(" << x.type().name() << ")";
        }
      },
      v.variant());
}

inline bool PoolingOn() { return pdata::internal::UseProtoPooling(); }

// EXPECT_DEATH takes this as a pattern and searches for it in the error output of the child
// process, so it has to match the text printed by the state check.
inline constexpr char kReadOnlyMessage[] = "invalid access to shared data";

}  // namespace kes::pcommon
