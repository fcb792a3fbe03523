// The service's internal instruments: the counters of items and bytes crossing pipeline edges,
// per component kind, and the six process metrics fed by callbacks.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/internal/componenttelemetry/builder.h"
#include "core/telemetryapi/metric.h"

namespace kes::service::metadata {

// The instrumentation scope of the service's own meter.
inline constexpr std::string_view kScopeName = "kescol/service";

// The service's instruments, created from the table in telemetry.cc. Users add to the counters
// directly; the counters are safe for concurrent use.
class TelemetryBuilder final : public componenttelemetry::Builder {
 public:
  std::shared_ptr<telemetry::Int64Counter> ConnectorConsumedItems;
  std::shared_ptr<telemetry::Int64Counter> ConnectorConsumedSize;
  std::shared_ptr<telemetry::Int64Counter> ConnectorProducedItems;
  std::shared_ptr<telemetry::Int64Counter> ConnectorProducedSize;
  std::shared_ptr<telemetry::Int64Counter> ExporterConsumedItems;
  std::shared_ptr<telemetry::Int64Counter> ExporterConsumedSize;
  std::shared_ptr<telemetry::Float64ObservableCounter> ProcessCPUSeconds;
  std::shared_ptr<telemetry::Int64ObservableGauge> ProcessMemoryRss;
  std::shared_ptr<telemetry::Int64ObservableGauge> ProcessRuntimeHeapAllocBytes;
  std::shared_ptr<telemetry::Int64ObservableCounter> ProcessRuntimeTotalAllocBytes;
  std::shared_ptr<telemetry::Int64ObservableGauge> ProcessRuntimeTotalSysMemoryBytes;
  std::shared_ptr<telemetry::Float64ObservableCounter> ProcessUptime;
  std::shared_ptr<telemetry::Int64Counter> ProcessorConsumedItems;
  std::shared_ptr<telemetry::Int64Counter> ProcessorConsumedSize;
  std::shared_ptr<telemetry::Int64Counter> ProcessorProducedItems;
  std::shared_ptr<telemetry::Int64Counter> ProcessorProducedSize;
  std::shared_ptr<telemetry::Int64Counter> ReceiverProducedItems;
  std::shared_ptr<telemetry::Int64Counter> ReceiverProducedSize;

  // Each registers a callback that the meter runs at every collection with an observer bound to
  // the one instrument. What the callback returns is disregarded: values it observed stand. A
  // refused registration returns the meter's error and changes nothing. Safe for concurrent use.
  Error RegisterProcessCPUSecondsCallback(telemetry::Float64Callback cb) {
    return Register(ProcessCPUSeconds, std::move(cb));
  }
  Error RegisterProcessMemoryRssCallback(telemetry::Int64Callback cb) {
    return Register(ProcessMemoryRss, std::move(cb));
  }
  Error RegisterProcessRuntimeHeapAllocBytesCallback(telemetry::Int64Callback cb) {
    return Register(ProcessRuntimeHeapAllocBytes, std::move(cb));
  }
  Error RegisterProcessRuntimeTotalAllocBytesCallback(telemetry::Int64Callback cb) {
    return Register(ProcessRuntimeTotalAllocBytes, std::move(cb));
  }
  Error RegisterProcessRuntimeTotalSysMemoryBytesCallback(telemetry::Int64Callback cb) {
    return Register(ProcessRuntimeTotalSysMemoryBytes, std::move(cb));
  }
  Error RegisterProcessUptimeCallback(telemetry::Float64Callback cb) { return Register(ProcessUptime, std::move(cb)); }
};
using TelemetryBuilderOption = componenttelemetry::Option<TelemetryBuilder>;

// Applies the options, then creates the eighteen instruments on the meter of the settings' meter
// provider (scope kScopeName). Fails with the meter's refusals, one per line in creation order,
// when any creation failed.
Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options = {});

}  // namespace kes::service::metadata
