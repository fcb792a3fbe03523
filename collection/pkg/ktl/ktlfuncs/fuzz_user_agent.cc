// libFuzzer target: UserAgent on arbitrary text, through the rules and the result cache.
#include "collection/pkg/ktl/ktlfuncs/extraction.h"
#include "collection/pkg/ktl/ktlfuncs/fuzz_call.h"
#include "collection/pkg/ktl/ktlfuncs/user_agent.h"

// The rule set compiles over a thousand patterns once per process: done here, before inputs are
// timed, so that start-up on a busy machine does not count against the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)kes::ktl::ktlfuncs::useragent::Parser::Default();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto factory = kes::ktl::ktlfuncs::NewUserAgentFactory();
  kes::ktl::ktlfuncs::fuzz::CallWithText(factory, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
