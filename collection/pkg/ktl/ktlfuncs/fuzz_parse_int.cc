// Fuzzes ParseInt: the first byte picks the base (0 to 40). A decimal text that converts must
// agree with strtoll.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "collection/pkg/ktl/ktlfuncs/text_parsing.h"
#include "core/base/fatal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int64_t base = data[0] % 41;
  const std::string s(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto v = kes::ktl::ktlfuncs::ParseIntText(s, base);
  if (v.ok() && base == 10) {
    errno = 0;
    char* end = nullptr;
    const long long want = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || want != *v) kes::Fatal("ParseInt disagrees with strtoll on " + s);
  }
  return 0;
}
