/*
 * Registers two feature gates in the global registry and hands out references to them. Each
 * accessor keeps its gate in a function-local static, so the first call registers it and later
 * calls return the same one; the constant at the end makes those first calls during program start.
 */
#include "collection/processor/transformprocessor/internal/metadata/metadata.h"
#include "core/featuregate/registry.h"

namespace kes::transformprocessor::metadata {

const featuregate::Gate& DefaultErrorModeIgnoreFeatureGate() {
  static const featuregate::Gate* gate = featuregate::GlobalRegistry().MustRegister(
      "processor.transform.defaultErrorModeIgnore", featuregate::Stage::kStable,
      featuregate::WithRegisterDescription(
          "Changes the default error_mode of the transform processor from propagate to ignore"),
      featuregate::WithRegisterFromVersion("v0.150.0"), featuregate::WithRegisterToVersion("v0.159.0"));
  return *gate;
}

const featuregate::Gate& FlattenLogsFeatureGate() {
  // The local static is initialised once even under concurrent calls, and an earlier call from
  // another static initialiser also works.
  static const featuregate::Gate* gate = featuregate::GlobalRegistry().MustRegister(
      "transform.flatten.logs", featuregate::Stage::kAlpha,
      featuregate::WithRegisterDescription(
          "Flatten log data prior to transformation so every record has a unique copy of the resource and scope. "
          "Regroups logs based on resource and scope after transformations."),
      featuregate::WithRegisterFromVersion("v0.103.0"));
  return *gate;
}

namespace {
// Registers the gates while the program initialises, so --feature-gates can switch them.
[[maybe_unused]] const bool kRegistered = (DefaultErrorModeIgnoreFeatureGate(), FlattenLogsFeatureGate(), true);
}  // namespace

}  // namespace kes::transformprocessor::metadata
