// libFuzzer target: UserAgent on arbitrary text, through the rules and the result cache.
#include "collection/pkg/ktl/ktlfuncs/extraction.h"
#include "collection/pkg/ktl/ktlfuncs/fuzz_call.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto factory = kes::ktl::ktlfuncs::NewUserAgentFactory();
  kes::ktl::ktlfuncs::fuzz::CallWithText(factory, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
