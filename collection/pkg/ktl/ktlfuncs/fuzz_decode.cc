// Fuzzes Decode: the first byte picks the encoding (a base64 variant or a character set), the rest
// is the input. Base64 that decodes must decode again to the same bytes after re-encoding; a
// character set must yield valid UTF-8 (the pass-through encodings excepted).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collection/pkg/ktl/ktlfuncs/encoding.h"
#include "core/base/base64.h"
#include "core/base/fatal.h"
#include "core/base/text.h"

namespace {

constexpr std::string_view kEncodings[] = {
    "base64", "base64-raw", "base64-url", "base64-raw-url", "utf-8",     "utf-16",       "utf-16be",
    "latin1", "windows-1252", "shift_jis", "euc-jp",         "gb18030",  "big5",         "koi8-r",
    "ibm437", "macintosh",  "iso-2022-jp", "utf-32",         "utf-8-raw", "nop",         "no-such-charset",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view name = kEncodings[data[0] % std::size(kEncodings)];
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto out = kes::ktl::ktlfuncs::DecodeBytes(name, in);
  if (!out.ok()) return 0;
  if (auto variant = kes::ktl::ktlfuncs::Base64VariantOf(name)) {
    std::string again;
    if (kes::base64::Decode(*variant, kes::base64::Encode(*variant, *out), &again) >= 0 || again != *out) {
      kes::Fatal("Decode: base64 round trip differs for " + std::string(name));
    }
  } else if (name != "utf-8-raw" && name != "nop" && !kes::text::ValidUTF8(*out)) {
    kes::Fatal("Decode: invalid UTF-8 from " + std::string(name));
  }
  return 0;
}
