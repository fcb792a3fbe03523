// libFuzzer target: URLs made safe for log entries. Beyond not crashing: the result holds no line
// break and sanitising it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collection/internal/common/sanitize/sanitize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string out = kes::sanitize::URL(std::string_view(reinterpret_cast<const char*>(data), size));
  if (out.find_first_of("\r\n") != std::string::npos) std::abort();
  if (kes::sanitize::URL(out) != out) std::abort();
  return 0;
}
