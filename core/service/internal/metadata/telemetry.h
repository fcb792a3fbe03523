// The service's internal instruments: the counters of items and bytes crossing pipeline edges,
// per component kind, and the six process metrics fed by callbacks.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/component/telemetry.h"
#include "core/internal/componenttelemetry/builder.h"
#include "core/telemetryapi/metric.h"

namespace kes::service::metadata {

// The instrumentation scope of the service's own meter.
inline constexpr std::string_view kScopeName = "kescol/service";

class TelemetryBuilder;
using TelemetryBuilderOption = std::function<void(TelemetryBuilder&)>;

class TelemetryBuilder final : public componenttelemetry::Builder {
 public:
  template <class T>
  using Ptr = std::shared_ptr<T>;

  // The instruments, in creation order. Users add to the counters directly; the counters are
  // safe for concurrent use. An instrument that the meter refused is null (and the builder's
  // error says so).
  Ptr<telemetry::Int64Counter> ConnectorConsumedItems;
  Ptr<telemetry::Int64Counter> ConnectorConsumedSize;
  Ptr<telemetry::Int64Counter> ConnectorProducedItems;
  Ptr<telemetry::Int64Counter> ConnectorProducedSize;
  Ptr<telemetry::Int64Counter> ExporterConsumedItems;
  Ptr<telemetry::Int64Counter> ExporterConsumedSize;
  Ptr<telemetry::Float64ObservableCounter> ProcessCPUSeconds;
  Ptr<telemetry::Int64ObservableGauge> ProcessMemoryRss;
  Ptr<telemetry::Int64ObservableGauge> ProcessRuntimeHeapAllocBytes;
  Ptr<telemetry::Int64ObservableCounter> ProcessRuntimeTotalAllocBytes;
  Ptr<telemetry::Int64ObservableGauge> ProcessRuntimeTotalSysMemoryBytes;
  Ptr<telemetry::Float64ObservableCounter> ProcessUptime;
  Ptr<telemetry::Int64Counter> ProcessorConsumedItems;
  Ptr<telemetry::Int64Counter> ProcessorConsumedSize;
  Ptr<telemetry::Int64Counter> ProcessorProducedItems;
  Ptr<telemetry::Int64Counter> ProcessorProducedSize;
  Ptr<telemetry::Int64Counter> ReceiverProducedItems;
  Ptr<telemetry::Int64Counter> ReceiverProducedSize;

  // Each registers a callback that the meter runs at every collection with an observer bound to
  // the one instrument. What the callback returns is disregarded: values it observed stand. A
  // refused registration returns the meter's error and changes nothing. Safe for concurrent use.
  Error RegisterProcessCPUSecondsCallback(telemetry::Float64Callback cb);
  Error RegisterProcessMemoryRssCallback(telemetry::Int64Callback cb);
  Error RegisterProcessRuntimeHeapAllocBytesCallback(telemetry::Int64Callback cb);
  Error RegisterProcessRuntimeTotalAllocBytesCallback(telemetry::Int64Callback cb);
  Error RegisterProcessRuntimeTotalSysMemoryBytesCallback(telemetry::Int64Callback cb);
  Error RegisterProcessUptimeCallback(telemetry::Float64Callback cb);

  // The number of callbacks registered so far.
  size_t RegistrationCount() const;

 private:
  friend std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
      const component::TelemetrySettings&, const std::vector<TelemetryBuilderOption>&);

  Error Register(const std::shared_ptr<telemetry::Int64Observable>& inst, telemetry::Int64Callback cb);
  Error Register(const std::shared_ptr<telemetry::Float64Observable>& inst, telemetry::Float64Callback cb);
};

// Creates the eighteen instruments on the meter of the settings' meter provider (scope
// kScopeName). The builder is returned also when some creations failed; the error then joins
// their messages, one per line, in creation order, and callers must not use the builder.
std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
    const component::TelemetrySettings& settings, const std::vector<TelemetryBuilderOption>& options = {});

}  // namespace kes::service::metadata
