/*
 * Converts fixed-width identifiers between raw bytes, protobuf fields, hex text and JSON strings.
 * FixedID holds W bytes; both JSON directions use lower-case digits for output and accept either
 * case as input through DecodeHex. An empty value on input stands for the all-zero identifier.
 */
#include "core/pdata/internal/ids.h"

#include <fmt/format.h>


namespace kes::pdata::internal {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string InvalidByte(char c) {
  // Without the unsigned cast, a byte above 0x7F could turn negative and print as the wrong code.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", u, c);
  return fmt::format("encoding/hex: invalid byte: U+{:04X}", u);
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Returns an error text, or an empty one on success. Writes at most out_len bytes, and those
// decoded before a bad digit stay in out.
std::string DecodeHex(std::string_view text, uint8_t* out, size_t out_len) {
  size_t i = 0;
  for (; i + 1 < text.size() && i / 2 < out_len; i += 2) {
    int hi = HexVal(text[i]);
    int lo = HexVal(text[i + 1]);
    if (hi < 0) return InvalidByte(text[i]);
    if (lo < 0)
      return InvalidByte(text[i + 1]);
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (text.size() % 2 == 1) {
    // An odd trailing digit: a bad character is reported before the odd length.
    if (HexVal(text.back()) < 0)
      return InvalidByte(text.back());
    return "encoding/hex: odd length hex string";
  }
  return "";
}

template <size_t W, const char* kName>
Error FixedID<W, kName>::UnmarshalProto(std::string_view p) {
  if (p.empty()) {
    bytes.fill(0);
    return Error();
  }
  if (p.size() != W) {
    // Built once for each instantiation, so repeated bad input does not format the text again.
    static const Error err = NewError(fmt::format("unmarshal: invalid {} length", kName));
    return err;
  }
  std::memcpy(bytes.data(), p.data(), W);
  return Error();
}

template <size_t W, const char* kName>
std::string FixedID<W, kName>::Hex() const {
  std::string s(2 * W, '0');
  for (size_t i = 0; i < W; ++i) {
    s[2 * i] = kHexDigits[bytes[i] >> 4];
    s[2 * i + 1] = kHexDigits[bytes[i] & 15];
  }
  return s;
}

template <size_t W, const char* kName>
std::string FixedID<W, kName>::String() const {
  // An all-zero identifier gives empty text here, while Hex would give 2 * W zeros.
  return IsEmpty() ? std::string() : Hex();
}

template <size_t W, const char* kName>
void FixedID<W, kName>::MarshalJSON(json::Stream& dest) const {
  // Two digits per byte plus two quotes, 34 characters for 16 bytes; there is no terminator, so
  // the view needs its explicit size.
  char buf[2 * W + 2];
  buf[0] = '"';
  for (size_t i = 0; i < W; ++i) {
    buf[1 + 2 * i] = kHexDigits[bytes[i] >> 4];
    buf[2 + 2 * i] = kHexDigits[bytes[i] & 15];
  }
  buf[2 * W + 1] = '"';
  dest.WriteRaw(std::string_view(buf, sizeof buf));
}

template <size_t W, const char* kName>
void FixedID<W, kName>::UnmarshalJSON(json::Iterator& iter) {
  bytes.fill(0);
  std::string_view text = iter.ReadStringAsSlice();
  if (text.empty()) return;
  // Integer division lets one extra digit pass: for W = 8, 17 digits get through and DecodeHex
  // reports the odd length, while 15 fail here.
  if (text.size() / 2 != W) {
    iter.ReportError("ID.UnmarshalJSONIter", "length mismatch");
    return;
  }
  std::string err = DecodeHex(text, bytes.data(), W);
  if (!err.empty()) iter.ReportError("ID.UnmarshalJSONIter", err);
}

// The member bodies live in this file, so a new width or name needs its own line here to link
// elsewhere.
template struct FixedID<16, kTraceIDName>;
template struct FixedID<8, kSpanIDName>;
template struct FixedID<16, kProfileIDName>;

}  // namespace kes::pdata::internal
