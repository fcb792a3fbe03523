// Base64 of RFC 4648 in its four variants: the standard alphabet ("+" and "/") or the URL and
// file-name safe one ("-" and "_"), each with "=" padding or without (raw).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kes::base64 {

enum class Variant : uint8_t {
  kStd,     // standard alphabet, padded
  kRawStd,  // standard alphabet, no padding
  kURL,     // URL-safe alphabet, padded
  kRawURL,  // URL-safe alphabet, no padding
};

// The length of the text of n bytes.
constexpr size_t EncodedLen(Variant v, size_t n) {
  return v == Variant::kStd || v == Variant::kURL ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6;
}

// Writes the text of bytes, EncodedLen(v, bytes.size()) characters, at out; returns the end.
char* Encode(Variant v, char* out, std::string_view bytes);
// Appends the text of bytes to out.
void Append(Variant v, std::string& out, std::string_view bytes);
// The text of bytes.
std::string Encode(Variant v, std::string_view bytes);

// Whether Decode passes over carriage returns and line feeds anywhere in the text (they are
// refused like any other byte outside the alphabet otherwise).
enum class LineBreaks : uint8_t { kRefuse, kSkip };

// Decodes text into out (replacing its contents). Returns -1 on success, otherwise the offset of
// the offending input byte; out then holds the bytes of the complete groups decoded before the
// fault. Padded variants need the text padded to whole groups of four ("=" or "=="), and nothing
// may follow the padding; raw variants refuse "=" and a last group of a single character. Spare
// bits of a last partial group need not be zero.
int64_t Decode(Variant v, std::string_view text, std::string* out, LineBreaks breaks = LineBreaks::kRefuse);

// "illegal base64 data at input byte N"
std::string ErrorMessage(int64_t offset);

}  // namespace kes::base64
