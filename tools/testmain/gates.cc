#include "tools/testmain/gates.h"

#include "core/featuregate/registry.h"

namespace kes::testing {

std::string ApplyFeatureGates(const std::string& value) {
  // Gates are registered by their packages during static initialisation, which has finished by
  // the time main runs.
  featuregate::FlagValue flag = featuregate::GlobalRegistry().NewFlagValue();
  Error err = flag.Set(value);
  return err ? err.Message() : std::string();
}

}  // namespace kes::testing
