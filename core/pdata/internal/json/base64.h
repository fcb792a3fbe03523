// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding) for byte fields of OTLP/JSON,
// over the shared codec of core/base/base64.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/base64.h"

namespace kes::pdata::json {

// Writes the padded standard base64 text of bytes, (size + 2) / 3 * 4 bytes, at out; returns the end.
inline char* EncodeBase64(char* out, std::string_view bytes) { return base64::Encode(base64::Variant::kStd, out, bytes); }
// Appends the padded standard base64 text of bytes to out.
inline void AppendBase64(std::string& out, std::string_view bytes) { base64::Append(base64::Variant::kStd, out, bytes); }

// Decodes padded standard base64 text into out (replacing its contents). Returns -1 on success,
// otherwise the offset of the offending input byte; out then holds the bytes of the complete
// groups decoded before the fault. Unpadded text, line breaks and the URL-safe alphabet are refused.
inline int64_t DecodeBase64(std::string_view text, std::string* out) {
  return base64::Decode(base64::Variant::kStd, text, out);
}

// "illegal base64 data at input byte N"
inline std::string Base64ErrorMessage(int64_t offset) { return base64::ErrorMessage(offset); }

}  // namespace kes::pdata::json
