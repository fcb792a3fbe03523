#include "core/client/lower.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace kes::client {
namespace {

// Calls f(pos, len, lower) for every character that lower-casing changes; stops when f returns true.
// Each code point takes its simple (one-to-one) lower-case mapping from ICU's character
// properties; bytes that are not well-formed UTF-8 are skipped one at a time.
template <typename F>
bool ForEachUpper(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    if (p[i] < 0x80) {
      const uint8_t c = p[i++];
      if (c >= 'A' && c <= 'Z' && f(static_cast<size_t>(start), 1, static_cast<UChar32>(c + 32))) return true;
      continue;
    }
    UChar32 r;
    U8_NEXT(p, i, n, r);
    if (r < 0) continue;  // ill-formed: kept as it is
    const UChar32 l = u_tolower(r);
    if (l != r && f(static_cast<size_t>(start), static_cast<size_t>(i - start), l)) return true;
  }
  return false;
}

}  // namespace

bool HasUpper(std::string_view s) {
  return ForEachUpper(s, [](size_t, size_t, UChar32) { return true; });
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;
  ForEachUpper(s, [&](size_t pos, size_t len, UChar32 lower) {
    out.append(s.substr(copied, pos - copied));
    char buf[U8_MAX_LENGTH];
    int32_t k = 0;
    U8_APPEND_UNSAFE(buf, k, lower);
    out.append(buf, static_cast<size_t>(k));
    copied = pos + len;
    return false;
  });
  out.append(s.substr(copied));
  return out;
}

}  // namespace kes::client
