// libFuzzer target: the pair grammar of the resource environment variable. Any text either fails
// with one of the three format errors or gives attributes whose keys are 1 to 256 ASCII characters;
// parsing the same text twice gives the same attributes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collection/processor/resourcedetectionprocessor/internal/env/env_detector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace env = kes::resourcedetectionprocessor::internal::env;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = kes::pcommon::NewResource();
  kes::Error err = env::InitializeAttributeMap(first.Attributes(), text);
  if (err) {
    if (err.Message().rfind("invalid resource format", 0) != 0) __builtin_trap();
    return 0;
  }
  auto second = kes::pcommon::NewResource();
  if (env::InitializeAttributeMap(second.Attributes(), text)) __builtin_trap();
  if (first.Attributes().AsRaw() != second.Attributes().AsRaw()) __builtin_trap();
  for (auto [k, v] : first.Attributes().All()) {
    if (k.empty() || k.size() > 256) __builtin_trap();
    for (char c : k) {
      if (static_cast<unsigned char>(c) > 127) __builtin_trap();
    }
  }
  return 0;
}
