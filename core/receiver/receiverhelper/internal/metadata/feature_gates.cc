/*
 * Registers one alpha feature gate in the global registry and hands out a reference to it.
 * Registration happens on first use, which is either this file's own static initialiser or an
 * earlier call to the accessor.
 */
#include "core/receiver/receiverhelper/internal/metadata/feature_gates.h"

#include "core/featuregate/registry.h"

namespace kes::receiverhelper::metadata {

namespace {

const featuregate::Gate* Register() {
  return featuregate::GlobalRegistry().MustRegister(
      "receiverhelper.newReceiverMetrics", featuregate::Stage::kAlpha,
      featuregate::WithRegisterDescription(
          "Controls whether receivers emit new metrics and span attributes to distinguish downstream errors from "
          "internal errors. This is a breaking change for the semantics of the "
          "kescol_receiver_refused_metric_points,  kescol_receiver_refused_log_records and "
          "kescol_receiver_refused_spans."),
      featuregate::WithRegisterReferenceURL(
          "https://github.com/kescol/kescol/blob/main/docs/feature-gates.md#receiverhelpernewreceivermetrics"),
      featuregate::WithRegisterFromVersion("v0.138.0"));
}

const featuregate::Gate& Gate() {
  // A function-local static is initialised once, even under concurrent first calls, so the ID is
  // registered a single time and callers don't depend on the initialisation order of other files.
  static const featuregate::Gate* gate = Register();
  return *gate;
}

// Registers the gate while the program initialises, so --feature-gates can switch it.
[[maybe_unused]] const featuregate::Gate& kRegistered = Gate();

}  // namespace

const featuregate::Gate& ReceiverhelperNewReceiverMetricsFeatureGate() { return Gate(); }

}  // namespace kes::receiverhelper::metadata
