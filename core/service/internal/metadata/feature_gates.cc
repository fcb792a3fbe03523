/*
 * Registers the service's five gates in the global registry and hands out references to them.
 * Register makes the registrations and collects the returned pointers, AllGates keeps that result
 * in a function-local static, and the public accessors dereference one pointer each. Every path
 * goes through AllGates, so the gates are registered once, by whichever call comes first. The
 * namespace-scope reference makes sure such a call happens even if no accessor is ever used.
 */
#include "core/service/internal/metadata/feature_gates.h"

#include "core/featuregate/registry.h"

namespace kes::service::metadata {

namespace {

// Non-owning pointers to the registered gates. The accessors dereference them without a null
// check, so a new field needs its own assignment in Register.
struct Gates {
  const featuregate::Gate* allow_no_pipelines;
  const featuregate::Gate* partial_reload;
  const featuregate::Gate* partial_reload_receivers;
  const featuregate::Gate* profiles_support;
  const featuregate::Gate* new_pipeline_telemetry;
};

// Call this only through AllGates: each call would register the same ids again. The order of the
// statements is the registration order.
Gates Register() {
  using featuregate::Stage;
  using featuregate::WithRegisterDescription;
  using featuregate::WithRegisterFromVersion;
  using featuregate::WithRegisterReferenceURL;
  auto& reg = featuregate::GlobalRegistry();
  Gates g{};
  g.allow_no_pipelines =
      reg.MustRegister("service.AllowNoPipelines", Stage::kAlpha,
                       WithRegisterDescription("Allow starting the Collector without starting any pipelines."),
                       WithRegisterReferenceURL(
                           "https://github.com/kescol/kescol/blob/main/docs/feature-gates.md#serviceallownopipelines"),
                       WithRegisterFromVersion("v0.122.0"));
  g.partial_reload = reg.MustRegister(
      "service.partialReload", Stage::kAlpha,
      WithRegisterDescription("Controls whether configuration changes trigger a partial reload that rebuilds only "
                              "the affected components."),
      WithRegisterReferenceURL("https://github.com/kescol/kescol/blob/main/docs/design/partial-reload.md"),
      WithRegisterFromVersion("v0.157.0"));
  // The one beta gate here. The gate test expects it to be enabled by default, and the four alpha
  // gates to be disabled.
  g.partial_reload_receivers = reg.MustRegister(
      "service.partialReloadReceivers", Stage::kBeta,
      WithRegisterDescription("Controls whether receiver-only configuration changes restart only the receivers."),
      WithRegisterReferenceURL("https://github.com/kescol/kescol/blob/main/docs/design/partial-reload.md"),
      WithRegisterFromVersion("v0.157.0"));
  g.profiles_support =
      reg.MustRegister("service.profilesSupport", Stage::kAlpha,
                       WithRegisterDescription("Controls whether profiles support can be enabled"),
                       WithRegisterReferenceURL(
                           "https://github.com/kescol/kescol/blob/main/docs/feature-gates.md#serviceprofilessupport"),
                       WithRegisterFromVersion("v0.112.0"));
  g.new_pipeline_telemetry = reg.MustRegister(
      "telemetry.newPipelineTelemetry", Stage::kAlpha,
      WithRegisterDescription("Injects component-identifying scope attributes in internal Collector metrics"),
      WithRegisterReferenceURL("https://github.com/kescol/kescol/blob/main/docs/design/component-telemetry.md"),
      WithRegisterFromVersion("v0.123.0"));
  return g;
}

const Gates& AllGates() {
  // A function-local static is initialised once, even with concurrent first callers. It also works
  // when another file's static initialiser asks for a gate before kRegistered has been set up.
  static const Gates gates = Register();
  return gates;
}

// Registers the gates while the program initialises, so --feature-gates can switch them.
[[maybe_unused]] const Gates& kRegistered = AllGates();

}  // namespace

// Like the accessors below, returns the gate that registration produced and not a copy, so its
// address identifies it.
const featuregate::Gate& ServiceAllowNoPipelinesFeatureGate() { return *AllGates().allow_no_pipelines; }
const featuregate::Gate& ServicePartialReloadFeatureGate() { return *AllGates().partial_reload; }
const featuregate::Gate& ServicePartialReloadReceiversFeatureGate() { return *AllGates().partial_reload_receivers; }
const featuregate::Gate& ServiceProfilesSupportFeatureGate() { return *AllGates().profiles_support; }
const featuregate::Gate& TelemetryNewPipelineTelemetryFeatureGate() { return *AllGates().new_pipeline_telemetry; }

}  // namespace kes::service::metadata
