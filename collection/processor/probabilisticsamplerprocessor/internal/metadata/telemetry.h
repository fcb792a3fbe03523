// The probabilistic sampler's own instruments: one decision counter per signal.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/internal/componenttelemetry/builder.h"
#include "core/telemetryapi/metric.h"

namespace kes::probabilisticsamplerprocessor::metadata {

// The instrumentation scope of the processor's meter.
inline constexpr std::string_view kScopeName = "kescol/collection/processor/probabilisticsamplerprocessor";

// The decision counters, one per signal (one point per span or log record decided, with the
// attributes policy and sampled), created from the table in telemetry.cc; safe for concurrent use.
class TelemetryBuilder final : public componenttelemetry::Builder {
 public:
  std::shared_ptr<telemetry::Int64Counter> ProcessorProbabilisticSamplerCountLogsSampled;
  std::shared_ptr<telemetry::Int64Counter> ProcessorProbabilisticSamplerCountTracesSampled;
};
using TelemetryBuilderOption = componenttelemetry::Option<TelemetryBuilder>;

// Applies the options, then creates both counters on the meter of the settings' meter provider
// (scope kScopeName). Fails with the meter's refusals, one per line, when any creation failed.
Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options = {});

}  // namespace kes::probabilisticsamplerprocessor::metadata
