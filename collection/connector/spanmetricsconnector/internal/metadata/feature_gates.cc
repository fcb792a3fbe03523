/*
 * Defines the connector's feature gates and registers them in the global registry. Each accessor
 * registers its gate on first use through a function-local static and afterwards returns the same
 * object. The initialiser at the end calls the accessors at program start, so the gates exist even
 * if nothing else has asked for them yet; a new gate needs both an accessor and an entry there.
 */
#include "collection/connector/spanmetricsconnector/internal/metadata/metadata.h"
#include <cctype>
#include <string>

#include "core/featuregate/registry.h"

namespace kes::spanmetricsconnector::metadata {

namespace {

// A compile-time constant, so it is ready even when an accessor runs during another file's static
// initialisation.
constexpr std::string_view kReference = "https://github.com/kescol/kescol/blob/main/docs/feature-gates.md#";

// Derives the documentation anchor from the ID by dropping the dots and lower-casing the rest:
// "connector.spanmetrics.legacyMetricNames" ends in "#connectorspanmetricslegacymetricnames".
const featuregate::Gate* Register(std::string id, featuregate::Stage stage, std::string description,
                                  std::string from_version) {
  std::string anchor;
  for (char c : id) {
    // The cast to unsigned char is required because std::tolower is undefined for negative values
    // other than EOF.
    if (c != '.') anchor += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return featuregate::GlobalRegistry().MustRegister(
      id, stage, featuregate::WithRegisterDescription(std::move(description)),
      featuregate::WithRegisterReferenceURL(std::string(kReference) + anchor),
      featuregate::WithRegisterFromVersion(std::move(from_version)));
}

}  // namespace

const featuregate::Gate& ExcludeResourceMetricsFeatureGate() {
  // Initialisation of a local static is thread-safe and happens once, so concurrent first callers
  // cannot register the ID twice.
  static const featuregate::Gate* gate =
      Register("connector.spanmetrics.excludeResourceMetrics", featuregate::Stage::kAlpha,
               "When enabled, connector will exclude all resource attributes.", "v0.137.0");
  return *gate;
}

const featuregate::Gate& IncludeCollectorInstanceIDFeatureGate() {
  static const featuregate::Gate* gate =
      Register("connector.spanmetrics.includeCollectorInstanceID", featuregate::Stage::kBeta,
               "When enabled, connector add collector.instance.id to default dimensions.", "v0.136.0");
  return *gate;
}

const featuregate::Gate& LegacyMetricNamesFeatureGate() {
  static const featuregate::Gate* gate =
      Register("connector.spanmetrics.legacyMetricNames", featuregate::Stage::kAlpha,
               "When enabled, connector uses legacy metric names.", "v0.109.0");
  return *gate;
}

const featuregate::Gate& UseSecondAsDefaultMetricsUnitFeatureGate() {
  static const featuregate::Gate* gate =
      Register("connector.spanmetrics.useSecondAsDefaultMetricsUnit", featuregate::Stage::kAlpha,
               "When enabled, connector use second as default unit for duration metrics.", "v0.137.0");
  return *gate;
}

const featuregate::Gate& UseKesPrefixFeatureGate() {
  // Unlike the other IDs, this one has no "connector." prefix, and it must be spelled that way
  // when switching the gate.
  static const featuregate::Gate* gate = Register(
      "spanmetrics.statusCodeConvention.useKesPrefix", featuregate::Stage::kAlpha,
      "When enabled, generated metrics will use `rizi.status_code=ERROR` instead of `status.code=STATUS_CODE_ERROR`",
      "v0.141.0");
  return *gate;
}

namespace {
// Registers the gates while the program initialises, so --feature-gates can switch them.
[[maybe_unused]] const bool kRegistered =
    (ExcludeResourceMetricsFeatureGate(), IncludeCollectorInstanceIDFeatureGate(), LegacyMetricNamesFeatureGate(),
     UseSecondAsDefaultMetricsUnitFeatureGate(), UseKesPrefixFeatureGate(), true);
}  // namespace

}  // namespace kes::spanmetricsconnector::metadata
