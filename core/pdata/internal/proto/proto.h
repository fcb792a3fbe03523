// Protobuf wire primitives used by every generated record of the data model. Encoding writes
// backwards: each primitive writes its bytes so that they end just before a position and returns
// the new (lower) position, so a whole tree is sized once and written once into one buffer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/base/error.h"

namespace kes::pdata::proto {

enum WireType : uint8_t {
  kWireVarint = 0,
  kWireI64 = 1,
  kWireLen = 2,
  kWireStartGroup = 3,
  kWireEndGroup = 4,
  kWireI32 = 5,
};

// Nested messages (and nested attribute values) deeper than this fail to decode.
inline constexpr int kMaxNestingDepth = 128;

// "unexpected EOF": the input ends inside a field.
const Error& ErrUnexpectedEOF();
// "proto: integer overflow"
const Error& ErrIntOverflow();
// "proto: negative length found during unmarshaling"
const Error& ErrInvalidLength();
// "proto: unexpected end of group"
const Error& ErrUnexpectedEndOfGroup();
// "proto: exceeded maximum nesting depth"
const Error& ErrNestingTooDeep();

Error ErrWrongWireType(uint8_t wire_type, std::string_view field);   // "proto: wrong wireType = <n> for field X"
Error ErrInvalidFieldLen(int64_t left_over, std::string_view field);  // "proto: invalid field len = <n> for field X"

// Size of the varint of v.
inline constexpr size_t Sov(uint64_t v) {
  if (v < 0x80) return 1;
  // 9/64 of a bit count is 1/7 rounded the way a varint needs, for every bit count up to 64.
  const auto log2 = static_cast<uint32_t>(63 - std::countl_zero(v));
  return (log2 * 9 + 73) >> 6;
}
inline constexpr uint64_t Zigzag64(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline constexpr size_t Soz(int64_t v) { return Sov(Zigzag64(v)); }

// Writes the varint of v so that it ends just before pos; returns the position of its first byte.
[[gnu::always_inline]] inline uint8_t* EncodeVarint(uint8_t* pos, uint64_t v) {
  if (v < 0x80) {
    *--pos = static_cast<uint8_t>(v);
    return pos;
  }
  if (v < 0x4000) {
    pos -= 2;
    pos[0] = static_cast<uint8_t>(v) | 0x80;
    pos[1] = static_cast<uint8_t>(v >> 7);
    return pos;
  }
  size_t n = Sov(v);
  uint8_t* p = pos - n;
  uint8_t* w = p;
  while (v >= 0x80) {
    *w++ = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *w = static_cast<uint8_t>(v);
  return p;
}

inline uint8_t* EncodeFixed64(uint8_t* pos, uint64_t v) {
  pos -= 8;
  for (int i = 0; i < 8; ++i) pos[i] = static_cast<uint8_t>(v >> (8 * i));
  return pos;
}

inline uint8_t* EncodeFixed32(uint8_t* pos, uint32_t v) {
  pos -= 4;
  for (int i = 0; i < 4; ++i) pos[i] = static_cast<uint8_t>(v >> (8 * i));
  return pos;
}

inline uint8_t* EncodeBytes(uint8_t* pos, std::string_view s) {
  pos -= s.size();
  if (!s.empty()) std::memcpy(pos, s.data(), s.size());
  return pos;
}

// Writes a tag given as its pre-encoded bytes (one or two bytes).
inline uint8_t* EncodeTag1(uint8_t* pos, uint8_t b0) {
  *--pos = b0;
  return pos;
}
inline uint8_t* EncodeTag2(uint8_t* pos, uint8_t b0, uint8_t b1) {
  pos -= 2;
  pos[0] = b0;
  pos[1] = b1;
  return pos;
}

inline uint64_t DoubleBits(double d) { return std::bit_cast<uint64_t>(d); }
inline double BitsDouble(uint64_t b) { return std::bit_cast<double>(b); }
inline uint32_t FloatBits(float f) { return std::bit_cast<uint32_t>(f); }
inline float BitsFloat(uint32_t b) { return std::bit_cast<float>(b); }

// Reads a varint at pos. On success advances pos.
Error ConsumeVarintSlow(std::string_view buf, size_t& pos, uint64_t* out);
[[gnu::always_inline]] inline Error ConsumeVarint(std::string_view buf, size_t& pos, uint64_t* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
  if (pos < buf.size()) [[likely]] {
    const uint8_t b0 = p[pos];
    if (b0 < 0x80) [[likely]] {  // fast path: one byte
      *out = b0;
      ++pos;
      return Error();
    }
    if (pos + 1 < buf.size() && p[pos + 1] < 0x80) {  // two bytes: values below 16384
      *out = static_cast<uint64_t>(b0 & 0x7F) | (static_cast<uint64_t>(p[pos + 1]) << 7);
      pos += 2;
      return Error();
    }
  }
  // The slow path works on copies: the caller's position and value never have their address
  // taken, so they stay in registers.
  size_t at = pos;
  uint64_t v = 0;
  Error e = ConsumeVarintSlow(buf, at, &v);
  pos = at;
  *out = v;
  return e;
}

// The number of varints in a packed payload (bytes without the continuation bit).
inline size_t CountVarints(std::string_view p) {
  size_t n = 0;
  for (char c : p) n += static_cast<uint8_t>(c) < 0x80 ? 1 : 0;
  return n;
}

// Reads a tag: field number and wire type. The slow path returns the whole tag through its own
// variable, so that the field number and wire type of the one-byte case stay in registers.
Error ConsumeTagSlow(std::string_view buf, size_t& pos, uint64_t* tag);
[[gnu::always_inline]] inline Error ConsumeTag(std::string_view buf, size_t& pos, int32_t* field, uint8_t* wire_type) {
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
  uint64_t tag;
  if (pos < buf.size() && p[pos] < 0x80 && p[pos] >= 0x08) [[likely]] {
    tag = p[pos++];
  } else {
    size_t at = pos;
    uint64_t t = 0;
    Error e = ConsumeTagSlow(buf, at, &t);
    pos = at;
    if (e) return e;
    tag = t;
  }
  *field = static_cast<int32_t>(static_cast<uint32_t>(tag >> 3));
  *wire_type = static_cast<uint8_t>(tag & 7);
  return Error();
}

// Reads a length-delimited payload; on success *payload views it and pos is after it.
Error ConsumeLenSlow(std::string_view buf, size_t& pos, std::string_view* payload);
[[gnu::always_inline]] inline Error ConsumeLen(std::string_view buf, size_t& pos, std::string_view* payload) {
  // Fast path: a one-byte length whose payload is all there.
  if (pos < buf.size()) [[likely]] {
    auto b = static_cast<uint8_t>(buf[pos]);
    if (b < 0x80 && b <= buf.size() - pos - 1) [[likely]] {
      *payload = std::string_view(buf.data() + pos + 1, b);
      pos += 1 + b;
      return Error();
    }
  }
  size_t at = pos;
  std::string_view v;
  Error e = ConsumeLenSlow(buf, at, &v);
  pos = at;
  *payload = v;
  return e;
}

// Little-endian loads of the fixed-width wire types.
inline uint64_t LoadLE64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline uint32_t LoadLE32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

[[gnu::always_inline]] inline Error ConsumeI64(std::string_view buf, size_t& pos, uint64_t* out) {
  if (buf.size() - pos < 8 || pos > buf.size()) [[unlikely]] return ErrUnexpectedEOF();
  *out = LoadLE64(buf.data() + pos);
  pos += 8;
  return Error();
}

[[gnu::always_inline]] inline Error ConsumeI32(std::string_view buf, size_t& pos, uint32_t* out) {
  if (buf.size() - pos < 4 || pos > buf.size()) [[unlikely]] return ErrUnexpectedEOF();
  *out = LoadLE32(buf.data() + pos);
  pos += 4;
  return Error();
}

// The number of whole length-delimited fields with this tag (field number << 3 | 2) that follow
// one another from pos. Decoders call it when a repeated field's list is full, so that a list
// whose elements come together (as every encoder writes them) grows once, to its final length.
size_t CountLenRun(std::string_view buf, size_t pos, uint64_t tag);

// Skips an unrecognised field whose tag (with this wire type) was just read; groups are skipped
// iteratively up to their matching end-group tag.
Error ConsumeUnknownSlow(std::string_view buf, size_t& pos, uint8_t wire_type);
[[gnu::always_inline]] inline Error ConsumeUnknown(std::string_view buf, size_t& pos, uint8_t wire_type) {
  size_t at = pos;
  Error e = ConsumeUnknownSlow(buf, at, wire_type);
  pos = at;
  return e;
}

}  // namespace kes::pdata::proto
