// The batch processor's metadata: its type and stability, and its own instruments.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/identifiable.h"
#include "core/component/stability.h"
#include "core/component/telemetry.h"
#include "core/internal/componenttelemetry/builder.h"
#include "core/telemetryapi/metric.h"

namespace kes::batchprocessor::metadata {

// The component type, "batch".
const component::Type& Type();
inline constexpr component::StabilityLevel kTracesStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kMetricsStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kLogsStability = component::StabilityLevelBeta;

// The instrumentation scope of the processor's meter; the service's default views select the
// processor's instruments by it.
inline constexpr std::string_view kScopeName = "kescol/processor/batchprocessor";

// The processor's instruments, created from the table in telemetry.cc; safe for concurrent use.
class TelemetryBuilder final : public componenttelemetry::Builder {
 public:
  std::shared_ptr<telemetry::Int64Histogram> ProcessorBatchBatchSendSize;
  std::shared_ptr<telemetry::Int64Histogram> ProcessorBatchBatchSendSizeBytes;
  std::shared_ptr<telemetry::Int64Counter> ProcessorBatchBatchSizeTriggerSend;
  std::shared_ptr<telemetry::Int64ObservableUpDownCounter> ProcessorBatchMetadataCardinality;
  std::shared_ptr<telemetry::Int64Counter> ProcessorBatchTimeoutTriggerSend;

  // Registers cb to observe kescol_processor_batch_metadata_cardinality at every collection; the
  // registration ends with Shutdown. Fails with the meter's registration error.
  Error RegisterProcessorBatchMetadataCardinalityCallback(telemetry::Int64Callback cb) {
    return Register(ProcessorBatchMetadataCardinality, std::move(cb));
  }
};
using TelemetryBuilderOption = componenttelemetry::Option<TelemetryBuilder>;

// Applies the options, then creates the five instruments on the meter of the settings' meter
// provider (scope kScopeName; a missing provider records nothing). Fails with the meter's
// refusals, one per line, when any creation failed.
Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options = {});

}  // namespace kes::batchprocessor::metadata
