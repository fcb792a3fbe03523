// The memory limiter processor's metadata: its type and stability, and its own counters of
// accepted and refused items.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/component/identifiable.h"
#include "core/component/stability.h"
#include "core/component/telemetry.h"
#include "core/internal/componenttelemetry/builder.h"
#include "core/telemetryapi/metric.h"

namespace kes::memorylimiterprocessor::metadata {

// The component type, "memory_limiter".
const component::Type& Type();
inline constexpr component::StabilityLevel kTracesStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kMetricsStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kLogsStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kProfilesStability = component::StabilityLevelAlpha;

// The instrumentation scope of the processor's meter.
inline constexpr std::string_view kScopeName = "kescol/processor/memorylimiterprocessor";

// The processor's counters, created from the table in telemetry.cc; safe for concurrent use.
class TelemetryBuilder final : public componenttelemetry::Builder {
 public:
  std::shared_ptr<telemetry::Int64Counter> ProcessorMemoryLimiterAcceptedLogRecords;
  std::shared_ptr<telemetry::Int64Counter> ProcessorMemoryLimiterAcceptedMetricPoints;
  std::shared_ptr<telemetry::Int64Counter> ProcessorMemoryLimiterAcceptedSpans;
  std::shared_ptr<telemetry::Int64Counter> ProcessorMemoryLimiterRefusedLogRecords;
  std::shared_ptr<telemetry::Int64Counter> ProcessorMemoryLimiterRefusedMetricPoints;
  std::shared_ptr<telemetry::Int64Counter> ProcessorMemoryLimiterRefusedSpans;
};
using TelemetryBuilderOption = componenttelemetry::Option<TelemetryBuilder>;

// Applies the options, then creates the six counters on the meter of the settings' meter provider
// (scope kScopeName; a missing provider records nothing). Fails with the meter's refusals, one
// per line in creation order, when any creation failed.
Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options = {});

}  // namespace kes::memorylimiterprocessor::metadata
