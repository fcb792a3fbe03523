// libFuzzer target: glob compilation; the first line is the pattern, the rest a text to match.
#include "collection/pkg/ktl/ktlfuncs/fuzz_call.h"
#include "collection/pkg/ktl/ktlfuncs/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [pattern, text] = kes::ktl::ktlfuncs::fuzz::SplitLine(data, size);
  auto g = kes::ktl::ktlfuncs::Glob::Compile(pattern);
  if (g.ok()) (*g)->Match(text);
  return 0;
}
