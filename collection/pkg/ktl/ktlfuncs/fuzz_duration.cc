// Fuzzes Duration's parser: a failure is one of its three messages about the whole input, and a
// duration that parses prints back (FormatDuration) to a text that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/fatal.h"
#include "core/base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  auto d = kes::text::ParseDuration(s);
  if (!d.ok()) {
    const std::string msg = d.error().Message();
    if (msg.rfind("time: invalid duration \"", 0) != 0 && msg.rfind("time: missing unit in duration \"", 0) != 0 &&
        msg.rfind("time: unknown unit \"", 0) != 0) {
      kes::Fatal("unexpected duration error: " + msg);
    }
    return 0;
  }
  const std::string printed = kes::text::FormatDuration(*d);
  auto back = kes::text::ParseDuration(printed);
  if (!back.ok() || *back != *d) kes::Fatal("duration does not read back from " + printed);
  return 0;
}
