// libFuzzer target: URL on arbitrary text (URL references, query strings).
#include "collection/pkg/ktl/ktlfuncs/extraction.h"
#include "collection/pkg/ktl/ktlfuncs/fuzz_call.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto factory = kes::ktl::ktlfuncs::NewURLFactory();
  kes::ktl::ktlfuncs::fuzz::CallWithText(factory, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
