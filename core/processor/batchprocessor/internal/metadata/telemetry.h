// The batch processor's generated metadata: its type and stability, and its own instruments.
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

namespace kes::batchprocessor::metadata {

// The component type, "batch".
const component::Type& Type();
inline constexpr component::StabilityLevel kTracesStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kMetricsStability = component::StabilityLevelBeta;
inline constexpr component::StabilityLevel kLogsStability = component::StabilityLevelBeta;

// The instrumentation scope of the processor's meter; the service's default views select the
// processor's instruments by it.
inline constexpr std::string_view kScopeName = "kescol/processor/batchprocessor";

class TelemetryBuilder;
using TelemetryBuilderOption = std::function<void(TelemetryBuilder&)>;

class TelemetryBuilder final : public componenttelemetry::Builder {
 public:
  template <class T>
  using Ptr = std::shared_ptr<T>;

  // The instruments; safe for concurrent use. An instrument the meter refused is null (and the
  // builder's error says so).
  Ptr<telemetry::Int64Histogram> ProcessorBatchBatchSendSize;
  Ptr<telemetry::Int64Histogram> ProcessorBatchBatchSendSizeBytes;
  Ptr<telemetry::Int64Counter> ProcessorBatchBatchSizeTriggerSend;
  Ptr<telemetry::Int64ObservableUpDownCounter> ProcessorBatchMetadataCardinality;
  Ptr<telemetry::Int64Counter> ProcessorBatchTimeoutTriggerSend;

  // Registers cb to observe kescol_processor_batch_metadata_cardinality at every collection; the
  // registration ends with Shutdown. Fails with the meter's registration error.
  Error RegisterProcessorBatchMetadataCardinalityCallback(telemetry::Int64Callback cb);

  // Ends every callback registration of the builder. Safe for concurrent use.
  Error Shutdown();

 private:
  friend std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
      const component::TelemetrySettings&, const std::vector<TelemetryBuilderOption>&);
};

// Applies the options, then creates the five instruments on the meter of the settings' meter
// provider (scope kScopeName; a missing provider records nothing). The builder is returned also
// when some creations failed; the error then joins their messages, one per line.
std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
    const component::TelemetrySettings& settings, const std::vector<TelemetryBuilderOption>& options = {});

}  // namespace kes::batchprocessor::metadata
