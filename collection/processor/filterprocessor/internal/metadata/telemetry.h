// The filter processor's own instruments: one counter per signal of the items it dropped.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/internal/componenttelemetry/builder.h"
#include "core/telemetryapi/metric.h"

namespace kes::filterprocessor::metadata {

// The instrumentation scope of the processor's meter.
inline constexpr std::string_view kScopeName = "kescol/collection/processor/filterprocessor";

// The processor's counters, created from the table in telemetry.cc; safe for concurrent use.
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

}  // namespace kes::filterprocessor::metadata
