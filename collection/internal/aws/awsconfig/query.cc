/*
 * Encodes request parameters into form bodies, byte by byte, so multi-byte UTF-8 characters become
 * several escapes.
 */
#include "collection/internal/aws/awsconfig/query.h"

namespace kes::aws {

std::string URIEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that bytes from 0x80 up give a table index of 8 to 15 rather than a negative one.
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits first: a space (0x20) becomes "%20", a slash (0x2F) "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += URIEncode(k);
    out.push_back('=');
    out += URIEncode(v);
  }
  return out;
}

}  // namespace kes::aws
