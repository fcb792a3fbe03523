// The filter processor's metadata: its type, its own instruments, the stability per signal and its
// feature gate. The one place these are written; the factory reads them from here.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/component/component.h"
#include "core/component/stability.h"
#include "core/component/telemetry.h"
#include "core/featuregate/gate.h"
#include "core/internal/componenttelemetry/builder.h"
#include "core/telemetryapi/metric.h"

namespace kes::filterprocessor::metadata {

// The instrumentation scope of the processor's meter.
inline constexpr std::string_view kScopeName = "kescol/collection/processor/filterprocessor";

// The component type, "filter". Reading it also registers the feature gate below.
const component::Type& Type();

// The processor's counters of dropped items, one per signal, created from the table in
// telemetry.cc; safe for concurrent use.
class TelemetryBuilder final : public componenttelemetry::Builder {
 public:
  std::shared_ptr<telemetry::Int64Counter> ProcessorFilterDatapointsFiltered;
  std::shared_ptr<telemetry::Int64Counter> ProcessorFilterLogsFiltered;
  std::shared_ptr<telemetry::Int64Counter> ProcessorFilterProfilesFiltered;
  std::shared_ptr<telemetry::Int64Counter> ProcessorFilterSpansFiltered;
};
using TelemetryBuilderOption = componenttelemetry::Option<TelemetryBuilder>;

// Applies the options, then creates the four counters (data points, logs, profiles, spans) on the
// meter of the settings' meter provider (scope kScopeName). Fails with the meter's refusals, one
// per line, when any creation failed.
Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options = {});

inline constexpr component::StabilityLevel kTracesStability = component::StabilityLevelAlpha;
inline constexpr component::StabilityLevel kMetricsStability = component::StabilityLevelAlpha;
inline constexpr component::StabilityLevel kLogsStability = component::StabilityLevelAlpha;
inline constexpr component::StabilityLevel kProfilesStability = component::StabilityLevelDevelopment;

// processor.filter.defaultErrorModeIgnore (stable, from v0.150.0 to v0.159.0): documents that the
// default error_mode is "ignore". Nothing consults it.
const featuregate::Gate& ProcessorFilterDefaultErrorModeIgnoreFeatureGate();

}  // namespace kes::filterprocessor::metadata
