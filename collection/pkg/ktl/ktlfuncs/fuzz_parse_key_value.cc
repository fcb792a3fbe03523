// Fuzzes ParseKeyValue: the first two bytes pick the delimiter and the pair delimiter.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collection/pkg/ktl/ktlfuncs/text_parsing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kDelimiters[] = {"=", ":", " ", "&", "||", "=>", "\"", "§"};
  if (size < 2) return 0;
  const std::string_view d = kDelimiters[data[0] % 8];
  const std::string_view p = kDelimiters[data[1] % 8];
  if (d == p) return 0;
  auto r =
      kes::ktl::ktlfuncs::ParseKeyValueText(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2), d, p);
  (void)r;  // only crashes and sanitizer reports matter
  return 0;
}
