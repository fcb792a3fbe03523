// Unicode lower-casing of metadata keys.
#pragma once

#include <string>
#include <string_view>

namespace kes::client {

// Whether ToLower(s) differs from s.
bool HasUpper(std::string_view s);

// s with every character mapped to its Unicode simple lower-case mapping (ICU's character
// properties: one code point for one, so "ẞ" becomes "ß" and "İ" becomes "i"); characters without
// one, and bytes that are not well-formed UTF-8, are kept as they are. NewMetadata and Get use the
// same mapping, so lookups stay consistent.
std::string ToLower(std::string_view s);

}  // namespace kes::client
