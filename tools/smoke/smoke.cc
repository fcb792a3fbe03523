// A stand-in for the collector until the kescol command exists: checks that the build works.
#include <cstdio>

#include "core/base/error.h"
#include "core/base/text.h"

int main() {
  kes::Error e = kes::Wrap(kes::NewError("nothing to run yet"), "kescol");
  std::printf("%s %s\n", e.Message().c_str(), kes::text::Quote("ok").c_str());
  return 0;
}
