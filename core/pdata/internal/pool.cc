/*
 * Registers the pooling gate once and returns the same gate to every caller.
 */
#include "core/pdata/internal/pool.h"

#include "core/featuregate/registry.h"

namespace kes::pdata::internal {

const featuregate::Gate& ProtoPoolingGate() {
  // The local static registers on the first call, so code that asks for the gate during start-up
  // gets it whatever the order of initialisation.
  static const featuregate::Gate* gate = featuregate::GlobalRegistry().MustRegister(
      "pdata.useProtoPooling", featuregate::Stage::kAlpha,
      featuregate::WithRegisterDescription(
          "When enabled, enable using local memory pools for underlying data that the pdata messages are pushed to."),
      featuregate::WithRegisterReferenceURL("https://github.com/kescol/kescol/issues/13631"),
      featuregate::WithRegisterFromVersion("v0.133.0"));
  return *gate;
}

namespace {
// Registers the gate while the program initialises, so --feature-gates can switch it.
[[maybe_unused]] const featuregate::Gate& kRegistered = ProtoPoolingGate();
}  // namespace

}  // namespace kes::pdata::internal
