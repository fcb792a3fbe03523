// The tail sampler's own instruments, created from the table in telemetry.cc; safe for
// concurrent use (every recording happens on the processor's thread).
#pragma once

#include <memory>
#include <vector>

#include "collection/processor/tailsamplingprocessor/internal/metadata/metadata.h"
#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/internal/componenttelemetry/builder.h"
#include "core/telemetryapi/metric.h"

namespace kes::tailsamplingprocessor::metadata {

class TelemetryBuilder final : public componenttelemetry::Builder {
 public:
  std::shared_ptr<telemetry::Int64Counter> ProcessorTailSamplingCountBytesSampled;
  std::shared_ptr<telemetry::Int64Counter> ProcessorTailSamplingCountSpansSampled;
  std::shared_ptr<telemetry::Int64Counter> ProcessorTailSamplingCountSpansWithUnparseableTracestate;
  std::shared_ptr<telemetry::Int64Counter> ProcessorTailSamplingCountTracesSampled;
  std::shared_ptr<telemetry::Int64Counter> ProcessorTailSamplingEarlyReleasesFromCacheDecision;
  std::shared_ptr<telemetry::Int64Counter> ProcessorTailSamplingGlobalCountTracesSampled;
  std::shared_ptr<telemetry::Int64Counter> ProcessorTailSamplingNewTraceIDReceived;
  std::shared_ptr<telemetry::Int64Histogram> ProcessorTailSamplingSamplingDecisionTimerLatency;
  std::shared_ptr<telemetry::Int64Histogram> ProcessorTailSamplingSamplingLateSpanAge;
  std::shared_ptr<telemetry::Int64Counter> ProcessorTailSamplingSamplingPolicyEvaluationError;
  std::shared_ptr<telemetry::Int64Counter> ProcessorTailSamplingSamplingPolicyExecutionCount;
  std::shared_ptr<telemetry::Int64Counter> ProcessorTailSamplingSamplingPolicyExecutionTimeSum;
  std::shared_ptr<telemetry::Int64Counter> ProcessorTailSamplingSamplingTraceDroppedTooEarly;
  std::shared_ptr<telemetry::Int64Histogram> ProcessorTailSamplingSamplingTraceRemovalAge;
  std::shared_ptr<telemetry::Int64Gauge> ProcessorTailSamplingSamplingTracesOnMemory;
  std::shared_ptr<telemetry::Int64Counter> ProcessorTailSamplingTracesDroppedTooLarge;
};
using TelemetryBuilderOption = componenttelemetry::Option<TelemetryBuilder>;

// Applies the options, then creates the 16 instruments on the meter of the settings' meter
// provider (scope kScopeName); every refusal is joined into the error.
Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options = {});

}  // namespace kes::tailsamplingprocessor::metadata
