/*
 * Puts the connector's feature gate into the process-wide registry and hands out the component
 * type. The gate is created by whichever comes first, the static initialiser at the end or a call
 * to either accessor.
 */
#include "collection/connector/routingconnector/internal/metadata/metadata.h"

#include "core/featuregate/registry.h"

namespace kes::routingconnector::metadata {

const featuregate::Gate& DefaultErrorModeIgnoreFeatureGate() {
  // The function-local static runs MustRegister a single time, even with concurrent first callers;
  // later calls return the same gate.
  static const featuregate::Gate* gate = featuregate::GlobalRegistry().MustRegister(
      "connector.routing.defaultErrorModeIgnore", featuregate::Stage::kBeta,
      featuregate::WithRegisterDescription("When enabled, the default error_mode is `ignore` instead of `propagate`."),
      featuregate::WithRegisterFromVersion("v0.155.0"),
      featuregate::WithRegisterReferenceURL("https://github.com/kescol/kescol/blob/main/docs/ARCHITECTURE.md"));
  return *gate;
}

const component::Type& Type() {
  (void)DefaultErrorModeIgnoreFeatureGate();
  return component::StaticType<"routing">();
}

namespace {
// Registers the gate while the program initialises, so --feature-gates can switch it.
[[maybe_unused]] const bool kRegistered = (DefaultErrorModeIgnoreFeatureGate(), true);
}  // namespace

}  // namespace kes::routingconnector::metadata
