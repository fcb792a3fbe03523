/*
 * Registers one alpha feature gate in the global registry and hands out a reference to it. The
 * namespace-scope constant triggers the registration during program initialisation, and later
 * calls reuse the stored pointer.
 */
#include "core/featuregate/registry.h"
#include "collection/extension/healthcheckextension/internal/metadata/metadata.h"

namespace kes::healthcheckextension::metadata {

namespace {

const featuregate::Gate* Register() {
  return featuregate::GlobalRegistry().MustRegister(
      "extension.healthcheck.useComponentStatus", featuregate::Stage::kAlpha,
      featuregate::WithRegisterDescription(
          "Switch to the shared healthcheck implementation powered by component status events"),
      featuregate::WithRegisterReferenceURL("https://github.com/kescol/kescol/blob/main/docs/feature-gates.md"
                                            "#extensionhealthcheckusecomponentstatus"),
      featuregate::WithRegisterFromVersion("v0.142.0"));
}

// The function-local static registers on first use, so a caller that runs before kRegistered is
// initialised still gets a valid gate, and the name is registered once.
const featuregate::Gate& Gate() {
  static const featuregate::Gate* gate = Register();
  return *gate;
}

// Registers the gate while the program initialises, so --feature-gates can switch it.
[[maybe_unused]] const featuregate::Gate& kRegistered = Gate();

}  // namespace

const featuregate::Gate& UseComponentStatusFeatureGate() { return Gate(); }

}  // namespace kes::healthcheckextension::metadata
