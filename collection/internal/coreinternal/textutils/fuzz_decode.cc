// libFuzzer target: untrusted bytes through the decoders (our UTF-8 and UTF-16, and ICU's
// converters for stateful and multi-byte sets), and untrusted encoding names through the lookup.
// Beyond not crashing: decoded text is valid UTF-8, and it encodes back without failing in the
// Unicode encodings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collection/internal/coreinternal/textutils/encoding.h"

namespace {

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kNames[] = {"utf-8",    "utf-16",      "UTF-16BE", "ISO-8859-1", "windows-1252",
                                       "Shift_JIS", "EUC-JP",     "GB18030",  "ISO-2022-JP", "Big5",
                                       "UTF-32",   "UTF-7",       "IBM037",   "KOI8-R",      "EUC-KR"};
  constexpr size_t kCount = sizeof(kNames) / sizeof(kNames[0]);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t which = data[0] % (kCount + 1);
  if (which == kCount) {  // the bytes as a name
    (void)kes::textutils::LookupEncoding(bytes);
    return 0;
  }
  auto enc = kes::textutils::LookupEncoding(kNames[which]);
  if (!enc.ok()) return 0;  // a set this ICU build lacks
  auto dec = enc.value()->NewDecoder();
  auto text = kes::textutils::DecodeAsString(*dec, bytes);
  if (!text.ok()) return 0;
  if (!ValidUTF8(text.value())) std::abort();
  auto back = enc.value()->NewEncoder()->Encode(text.value());
  const std::string_view name = kNames[which];
  if (!back.ok() && (name == "utf-8" || name == "utf-16" || name == "UTF-16BE" || name == "UTF-32" || name == "GB18030")) {
    std::abort();
  }
  return 0;
}
