/*
 * Ties the counters of the filter processor to their names and registers its feature gate. One
 * table pairs each counter member with a name, description and unit, and NewTelemetryBuilder
 * passes that table to the shared builder, which creates the instruments. The gate is registered
 * on first use, either by the initialiser here or by an earlier call to Type.
 */
#include "collection/processor/filterprocessor/internal/metadata/metadata.h"

#include "core/featuregate/registry.h"

namespace kes::filterprocessor::metadata {
namespace {

using B = TelemetryBuilder;

// Each row points at the member that receives the counter, so a new counter needs both a member in
// the class and a row here.
constexpr componenttelemetry::Instrument<B> kInstruments[] = {
    {&B::ProcessorFilterDatapointsFiltered, "kescol_processor_filter_datapoints.filtered",
     "Number of metric data points dropped by the filter processor [Development]", "1"},
    {&B::ProcessorFilterLogsFiltered, "kescol_processor_filter_logs.filtered",
     "Number of logs dropped by the filter processor [Development]", "1"},
    {&B::ProcessorFilterProfilesFiltered, "kescol_processor_filter_profiles.filtered",
     "Number of profiles dropped by the filter processor [Development]", "1"},
    {&B::ProcessorFilterSpansFiltered, "kescol_processor_filter_spans.filtered",
     "Number of spans dropped by the filter processor [Development]", "1"},
};
// A table that breaks the builder's rules stops the build instead of failing at run time.
static_assert(componenttelemetry::WellFormed<B>(kInstruments));

const featuregate::Gate* RegisterGate() {
  return featuregate::GlobalRegistry().MustRegister(
      "processor.filter.defaultErrorModeIgnore", featuregate::Stage::kStable,
      featuregate::WithRegisterDescription(
          "Changes the default error_mode of the filter processor from propagate to ignore"),
      featuregate::WithRegisterFromVersion("v0.150.0"), featuregate::WithRegisterToVersion("v0.159.0"));
}

// Registers the gate while the program initialises, so --feature-gates can name it.
[[maybe_unused]] const featuregate::Gate& kRegistered = ProcessorFilterDefaultErrorModeIgnoreFeatureGate();

}  // namespace

const featuregate::Gate& ProcessorFilterDefaultErrorModeIgnoreFeatureGate() {
  // A function-local static is initialised once, even with concurrent callers, and on first call,
  // so registration does not depend on the order in which source files are initialised.
  static const featuregate::Gate* gate = RegisterGate();
  return *gate;
}

const component::Type& Type() {
  (void)ProcessorFilterDefaultErrorModeIgnoreFeatureGate();
  return component::StaticType<"filter">();
}

Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options) {
  return componenttelemetry::Builder::New<B>(settings, kScopeName, kInstruments, options);
}

}  // namespace kes::filterprocessor::metadata
