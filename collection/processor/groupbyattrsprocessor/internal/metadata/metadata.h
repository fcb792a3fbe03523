// The group-by-attributes processor's metadata: its type, the stability per signal and its own
// instruments. The one place these are written; the factory reads them from here.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/component/component.h"
#include "core/component/stability.h"
#include "core/component/telemetry.h"
#include "core/internal/componenttelemetry/builder.h"
#include "core/telemetryapi/metric.h"

namespace kes::groupbyattrsprocessor::metadata {

// The instrumentation scope of the processor's meter.
inline constexpr std::string_view kScopeName = "kescol/collection/processor/groupbyattrsprocessor";

// The component type, "groupbyattrs".
inline const component::Type& Type() { return component::StaticType<"groupbyattrs">(); }

inline constexpr component::StabilityLevel kTracesStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kMetricsStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kLogsStability = component::StabilityLevelBeta;

// Counters of grouped and non-grouped records and histograms of the number of output resources,
// one of each per signal, all recorded without attributes; safe for concurrent use.
class TelemetryBuilder final : public componenttelemetry::Builder {
 public:
  // Spans.
  std::shared_ptr<telemetry::Int64Counter> ProcessorGroupbyattrsNumGroupedSpans;
  std::shared_ptr<telemetry::Int64Counter> ProcessorGroupbyattrsNumNonGroupedSpans;
  std::shared_ptr<telemetry::Int64Histogram> ProcessorGroupbyattrsSpanGroups;
  // Log records.
  std::shared_ptr<telemetry::Int64Counter> ProcessorGroupbyattrsNumGroupedLogs;
  std::shared_ptr<telemetry::Int64Counter> ProcessorGroupbyattrsNumNonGroupedLogs;
  std::shared_ptr<telemetry::Int64Histogram> ProcessorGroupbyattrsLogGroups;
  // Metric data points.
  std::shared_ptr<telemetry::Int64Counter> ProcessorGroupbyattrsNumGroupedMetrics;
  std::shared_ptr<telemetry::Int64Counter> ProcessorGroupbyattrsNumNonGroupedMetrics;
  std::shared_ptr<telemetry::Int64Histogram> ProcessorGroupbyattrsMetricGroups;
};
using TelemetryBuilderOption = componenttelemetry::Option<TelemetryBuilder>;

// Applies the options, then creates the nine instruments on the meter of the settings' meter
// provider (scope kScopeName). Fails with the meter's refusals, one per line.
Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options = {});

}  // namespace kes::groupbyattrsprocessor::metadata
