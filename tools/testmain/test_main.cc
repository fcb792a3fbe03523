// The shared main of every test binary. KES_TEST_FEATURE_GATES (the --feature-gates syntax) switches
// gates before any test runs, so that CI can run a package's tests with a gate on and off. Skipped
// tests are listed in KES_TEST_SKIP_LOG when set (tools/testmain/peer.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/testmain/gates.h"
#include "tools/testmain/peer.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kes::testing::InstallSkipRecorder();
  if (const char* gates = std::getenv("KES_TEST_FEATURE_GATES"); gates != nullptr && *gates != '\0') {
    std::string err = kes::testing::ApplyFeatureGates(gates);
    if (!err.empty()) {
      std::fprintf(stderr, "KES_TEST_FEATURE_GATES: %s\n", err.c_str());
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
