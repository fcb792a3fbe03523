// Trace, span and profile identifiers as held inside the records.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/pdata/internal/json/json.h"

namespace kes::pdata::internal {

template <size_t W, const char* kName>
struct FixedID {
  std::array<uint8_t, W> bytes{};

  static constexpr size_t kSize = W;

  bool IsEmpty() const {
    for (uint8_t b : bytes) {
      if (b != 0) return false;
    }
    return true;
  }
  size_t SizeProto() const { return IsEmpty() ? 0 : W; }
  // Writes the payload so that it ends at pos; returns the count written (0 when empty).
  size_t MarshalProto(uint8_t* pos) const {
    if (IsEmpty()) return 0;
    std::memcpy(pos - W, bytes.data(), W);
    return W;
  }
  Error UnmarshalProto(std::string_view p);
  void MarshalJSON(json::Stream& dest) const;
  void UnmarshalJSON(json::Iterator& iter);
  // Lower-case hexadecimal text; the empty text for an empty identifier.
  std::string String() const;
  // Hexadecimal text of every byte, also for an empty identifier.
  std::string Hex() const;

  friend bool operator==(const FixedID& a, const FixedID& b) { return a.bytes == b.bytes; }
  friend bool operator<(const FixedID& a, const FixedID& b) { return a.bytes < b.bytes; }
};

inline constexpr char kTraceIDName[] = "TraceID";
inline constexpr char kSpanIDName[] = "SpanID";
inline constexpr char kProfileIDName[] = "ProfileID";

using TraceID = FixedID<16, kTraceIDName>;
using SpanID = FixedID<8, kSpanIDName>;
using ProfileID = FixedID<16, kProfileIDName>;

extern template struct FixedID<16, kTraceIDName>;
extern template struct FixedID<8, kSpanIDName>;
extern template struct FixedID<16, kProfileIDName>;

// Decodes hexadecimal text into out (at most out_len bytes); on a fault returns the decoder's
// message and leaves the bytes decoded before it.
std::string DecodeHex(std::string_view text, uint8_t* out, size_t out_len);

}  // namespace kes::pdata::internal
