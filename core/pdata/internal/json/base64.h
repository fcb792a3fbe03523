// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding) for byte fields of OTLP/JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kes::pdata::json {

// Writes the padded standard base64 text of bytes, (size + 2) / 3 * 4 bytes, at out; returns the end.
char* EncodeBase64(char* out, std::string_view bytes);
// Appends the padded standard base64 text of bytes to out.
void AppendBase64(std::string& out, std::string_view bytes);

// Decodes padded standard base64 text into out (replacing its contents). Returns -1 on success,
// otherwise the offset of the offending input byte; out then holds the bytes of the complete
// groups decoded before the fault. Unpadded text and the URL-safe alphabet are refused.
int64_t DecodeBase64(std::string_view text, std::string* out);

// "illegal base64 data at input byte N"
std::string Base64ErrorMessage(int64_t offset);

}  // namespace kes::pdata::json
