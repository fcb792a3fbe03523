/*
 * Reads protobuf wire data where the inline readers of the header do not finish the job, and
 * builds the errors the readers return. Each reader takes the whole input and a position, and
 * moves the position past what it consumed; an Error that tests true means failure. Lengths and
 * tags are read through ConsumeVarint. ConsumeUnknownSlow sits on top and steps over a field of
 * whatever wire type, while CountLenRun only looks ahead.
 */
#include "core/pdata/internal/proto/proto.h"

#include <fmt/format.h>

namespace kes::pdata::proto {

// Built on first use and shared from then on, so callers can compare with errors::Is.
const Error& ErrUnexpectedEOF() {
  static const Error e = NewError("unexpected EOF");
  return e;
}
const Error& ErrIntOverflow() {
  static const Error e = NewError("proto: integer overflow");
  return e;
}
const Error& ErrInvalidLength() {
  static const Error e = NewError("proto: negative length found during unmarshaling");
  return e;
}
const Error& ErrUnexpectedEndOfGroup() {
  static const Error e = NewError("proto: unexpected end of group");
  return e;
}
const Error& ErrNestingTooDeep() {
  static const Error e = NewError("proto: exceeded maximum nesting depth");
  return e;
}

Error ErrWrongWireType(uint8_t wire_type, std::string_view field) {
  return NewError(fmt::format("proto: wrong wireType = {} for field {}", wire_type, field));
}

Error ErrInvalidFieldLen(int64_t left_over, std::string_view field) {
  return NewError(fmt::format("proto: invalid field len = {} for field {}", left_over, field));
}

Error ConsumeVarintSlow(std::string_view buf, size_t& pos, uint64_t* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
  size_t n = buf.size();
  uint64_t v = 0;
  // pos <= n goes first: n - pos is unsigned and would wrap for a position past the end.
  if (pos <= n && n - pos >= 10) {
    // The longest varint is all there: no bounds check per byte (the loop is unrolled).
    const uint8_t* q = p + pos;
    for (unsigned i = 0; i < 10; ++i) {
      const uint8_t b = q[i];
      // Seven bits per byte, lowest group first: 0x80 0x80 0x01 gives 1 << 14 = 16384.
      v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        pos += i + 1;
        *out = v;
        return Error();
      }
    }
    pos += 10;
    return ErrIntOverflow();
  }
  // Fewer than ten bytes are left, so input that runs out here is a cut varint, not an overflow.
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

Error ConsumeLenSlow(std::string_view buf, size_t& pos, std::string_view* payload) {
  uint64_t len;
  if (Error e = ConsumeVarint(buf, pos, &len)) return e;
  // A length with bit 63 set counts as negative and gets its own error, ahead of the size check.
  if (static_cast<int64_t>(len) < 0) return ErrInvalidLength();
  if (len > buf.size() - pos) return ErrUnexpectedEOF();
  *payload = buf.substr(pos, len);
  pos += len;
  return Error();
}

Error ConsumeTagSlow(std::string_view buf, size_t& pos, uint64_t* tag) {
  uint64_t v;
  if (Error e = ConsumeVarint(buf, pos, &v)) return e;
  // The number is cut to 32 bits and read as signed, so 0 and values with bit 31 set are refused.
  auto num = static_cast<int32_t>(static_cast<uint32_t>(v >> 3));
  if (num <= 0) {
    return NewError(fmt::format("proto: Link: illegal field={} (tag={}, pos={})", num, v, pos));
  }
  *tag = v;
  return Error();
}

// pos is a copy, so the caller does not move. Malformed input ends the count without an error. An
// element takes at least two bytes, so the count is at most half of what is left.
size_t CountLenRun(std::string_view buf, size_t pos, uint64_t tag) {
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
  const size_t n = buf.size();
  size_t count = 0;
  while (pos < n) {
    uint64_t t;
    if (p[pos] < 0x80) {
      t = p[pos++];
    } else if (ConsumeVarint(buf, pos, &t)) {
      break;
    }
    if (t != tag) break;
    uint64_t len;
    if (pos < n && p[pos] < 0x80) {
      len = p[pos++];
    } else if (ConsumeVarint(buf, pos, &len)) {
      break;
    }
    if (len > n - pos) break;
    pos += len;
    ++count;
  }
  return count;
}

Error ConsumeUnknownSlow(std::string_view buf, size_t& pos, uint8_t wire_type) {
  int depth = 0;
  for (;;) {
    // An end-group tag has no payload, so it may be the last byte of the input when it closes an
    // open group.
    if (pos >= buf.size() && !(wire_type == kWireEndGroup && depth > 0)) return ErrUnexpectedEOF();
    switch (wire_type) {
      case kWireVarint: {
        uint64_t v;
        if (Error e = ConsumeVarint(buf, pos, &v)) return e;
        break;
      }
      case kWireI64:
        if (buf.size() - pos < 8) return ErrUnexpectedEOF();
        pos += 8;
        break;
      case kWireLen: {
        std::string_view payload;
        if (Error e = ConsumeLen(buf, pos, &payload)) return e;
        break;
      }
      case kWireI32:
        if (buf.size() - pos < 4) return ErrUnexpectedEOF();
        pos += 4;
        break;
      case kWireStartGroup:
        ++depth;
        break;
      case kWireEndGroup:
        if (depth == 0) return ErrUnexpectedEndOfGroup();
        --depth;
        break;
      default:
        return NewError(fmt::format("proto: illegal wireType {}", wire_type));
    }
    // At depth 0 the field is done. Inside a group the next tag replaces wire_type and the loop
    // goes on, without recursion.
    if (depth == 0) return Error();
    int32_t field;
    if (Error e = ConsumeTag(buf, pos, &field, &wire_type)) return e;
  }
}

}  // namespace kes::pdata::proto
