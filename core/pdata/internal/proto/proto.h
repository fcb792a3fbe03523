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
inline constexpr size_t Sov(uint64_t v) { return (static_cast<size_t>(std::bit_width(v | 1)) + 6) / 7; }
inline constexpr uint64_t Zigzag64(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline constexpr size_t Soz(int64_t v) { return Sov(Zigzag64(v)); }

// Writes the varint of v so that it ends just before pos; returns the position of its first byte.
inline uint8_t* EncodeVarint(uint8_t* pos, uint64_t v) {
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
inline Error ConsumeVarint(std::string_view buf, size_t& pos, uint64_t* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
  size_t n = buf.size();
  if (pos < n && p[pos] < 0x80) {  // fast path: one byte
    *out = p[pos++];
    return Error();
  }
  uint64_t v = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (pos >= n) return ErrUnexpectedEOF();
    uint8_t b = p[pos++];
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) {
      *out = v;
      return Error();
    }
  }
  return ErrIntOverflow();
}

// The number of varints in a packed payload (bytes without the continuation bit).
inline size_t CountVarints(std::string_view p) {
  size_t n = 0;
  for (char c : p) n += static_cast<uint8_t>(c) < 0x80 ? 1 : 0;
  return n;
}

// Reads a tag: field number and wire type.
Error ConsumeTagSlow(std::string_view buf, size_t& pos, int32_t* field, uint8_t* wire_type);
inline Error ConsumeTag(std::string_view buf, size_t& pos, int32_t* field, uint8_t* wire_type) {
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
  if (pos < buf.size()) {
    uint8_t b = p[pos];
    if (b < 0x80 && (b >> 3) != 0) {
      ++pos;
      *field = b >> 3;
      *wire_type = b & 7;
      return Error();
    }
  }
  return ConsumeTagSlow(buf, pos, field, wire_type);
}

// Reads a length-delimited payload; on success *payload views it and pos is after it.
inline Error ConsumeLen(std::string_view buf, size_t& pos, std::string_view* payload) {
  // Fast path: a one-byte length whose payload is all there.
  if (pos < buf.size()) {
    auto b = static_cast<uint8_t>(buf[pos]);
    if (b < 0x80 && b <= buf.size() - pos - 1) {
      *payload = buf.substr(pos + 1, b);
      pos += 1 + b;
      return Error();
    }
  }
  uint64_t len;
  if (Error e = ConsumeVarint(buf, pos, &len)) return e;
  if (static_cast<int64_t>(len) < 0) return ErrInvalidLength();
  if (len > buf.size() - pos) return ErrUnexpectedEOF();
  *payload = buf.substr(pos, len);
  pos += len;
  return Error();
}

inline Error ConsumeI64(std::string_view buf, size_t& pos, uint64_t* out) {
  if (buf.size() - pos < 8 || pos > buf.size()) return ErrUnexpectedEOF();
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(buf[pos + i]);
  pos += 8;
  *out = v;
  return Error();
}

inline Error ConsumeI32(std::string_view buf, size_t& pos, uint32_t* out) {
  if (buf.size() - pos < 4 || pos > buf.size()) return ErrUnexpectedEOF();
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(buf[pos + i]);
  pos += 4;
  *out = v;
  return Error();
}

// The number of fields numbered `field` from pos (at a tag) to the end of buf. Decoders call it
// when a repeated field's list is full, so that the list grows once to its final length. The
// count stops at the first malformed field (the decoder then reports the error itself).
size_t CountFields(std::string_view buf, size_t pos, int32_t field);

// Skips an unrecognised field whose tag (with this wire type) was just read; groups are skipped
// iteratively up to their matching end-group tag.
Error ConsumeUnknown(std::string_view buf, size_t& pos, uint8_t wire_type);

}  // namespace kes::pdata::proto
