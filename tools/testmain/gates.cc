#include "tools/testmain/gates.h"

namespace kes::testing {

// Until the feature-gate registry is linked in, no gate can be switched.
std::string ApplyFeatureGates(const std::string& value) { return "feature gates are not available: " + value; }

}  // namespace kes::testing
