// The memory limiter processor's generated metadata: its type and stability, and its own
// counters of accepted and refused items.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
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

class TelemetryBuilder;
using TelemetryBuilderOption = std::function<void(TelemetryBuilder&)>;

class TelemetryBuilder final : public componenttelemetry::Builder {
 public:
  template <class T>
  using Ptr = std::shared_ptr<T>;

  // The counters, in creation order; safe for concurrent use. A counter the meter refused is
  // null (and the builder's error says so).
  Ptr<telemetry::Int64Counter> ProcessorMemoryLimiterAcceptedLogRecords;
  Ptr<telemetry::Int64Counter> ProcessorMemoryLimiterAcceptedMetricPoints;
  Ptr<telemetry::Int64Counter> ProcessorMemoryLimiterAcceptedSpans;
  Ptr<telemetry::Int64Counter> ProcessorMemoryLimiterRefusedLogRecords;
  Ptr<telemetry::Int64Counter> ProcessorMemoryLimiterRefusedMetricPoints;
  Ptr<telemetry::Int64Counter> ProcessorMemoryLimiterRefusedSpans;

  // Ends every callback registration of the builder (there are none here).
  Error Shutdown();

 private:
  friend std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
      const component::TelemetrySettings&, const std::vector<TelemetryBuilderOption>&);
};

// Applies the options, then creates the six counters on the meter of the settings' meter provider
// (scope kScopeName; a missing provider records nothing). The builder is returned also when some
// creations failed; the error then joins their messages, one per line, in creation order.
std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
    const component::TelemetrySettings& settings, const std::vector<TelemetryBuilderOption>& options = {});

}  // namespace kes::memorylimiterprocessor::metadata
