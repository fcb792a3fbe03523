// The processor helper's own instruments: the items that enter and leave a processor and the time
// spent in its processing function.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/internal/componenttelemetry/builder.h"
#include "core/telemetryapi/metric.h"

namespace kes::processorhelper::metadata {

// The instrumentation scope of the helper's meter.
inline constexpr std::string_view kScopeName = "kescol/processor/processorhelper";

// The helper's instruments, created from the table in telemetry.cc; safe for concurrent use.
class TelemetryBuilder final : public componenttelemetry::Builder {
 public:
  std::shared_ptr<telemetry::Int64Counter> ProcessorIncomingItems;
  std::shared_ptr<telemetry::Float64Histogram> ProcessorInternalDuration;
  std::shared_ptr<telemetry::Int64Counter> ProcessorOutgoingItems;
};
using TelemetryBuilderOption = componenttelemetry::Option<TelemetryBuilder>;

// Applies the options, then creates the three instruments on the meter of the settings' meter
// provider (scope kScopeName; a missing provider records nothing). Fails with the meter's
// refusals, one per line in creation order, when any creation failed.
Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options = {});

}  // namespace kes::processorhelper::metadata
