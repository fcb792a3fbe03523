// The exporter helper's own instruments: items sent, failed and refused by the sending queue per
// signal, requests in flight, the sizes of queued requests, and the queue's size and capacity.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/internal/componenttelemetry/builder.h"
#include "core/telemetryapi/metric.h"
#include "core/telemetryapi/trace.h"

namespace kes::exporterhelper::metadata {

// The instrumentation scope of the helper's meter and tracer.
inline constexpr std::string_view kScopeName = "kescol/exporter/exporterhelper";

// The exporter helper's meter and tracer from the settings' providers (no-op when missing).
std::shared_ptr<telemetry::Meter> Meter(const component::TelemetrySettings& settings);
std::shared_ptr<telemetry::Tracer> Tracer(const component::TelemetrySettings& settings);

// What a gauge callback observes through.
using Int64GaugeCallback = std::function<Error(const Context&, telemetry::Int64Observer&)>;

// The helper's instruments, created from the table in telemetry.cc; safe for concurrent use.
class TelemetryBuilder final : public componenttelemetry::Builder {
 public:
  std::shared_ptr<telemetry::Int64Counter> ExporterEnqueueFailedLogRecords;
  std::shared_ptr<telemetry::Int64Counter> ExporterEnqueueFailedMetricPoints;
  std::shared_ptr<telemetry::Int64Counter> ExporterEnqueueFailedProfileSamples;
  std::shared_ptr<telemetry::Int64Counter> ExporterEnqueueFailedSpans;
  std::shared_ptr<telemetry::Int64UpDownCounter> ExporterInFlightRequests;
  std::shared_ptr<telemetry::Int64Histogram> ExporterQueueBatchSendSize;
  std::shared_ptr<telemetry::Int64Histogram> ExporterQueueBatchSendSizeBytes;
  std::shared_ptr<telemetry::Int64ObservableGauge> ExporterQueueCapacity;
  std::shared_ptr<telemetry::Int64ObservableGauge> ExporterQueueSize;
  std::shared_ptr<telemetry::Int64Counter> ExporterSendFailedLogRecords;
  std::shared_ptr<telemetry::Int64Counter> ExporterSendFailedMetricPoints;
  std::shared_ptr<telemetry::Int64Counter> ExporterSendFailedProfileSamples;
  std::shared_ptr<telemetry::Int64Counter> ExporterSendFailedSpans;
  std::shared_ptr<telemetry::Int64Counter> ExporterSentLogRecords;
  std::shared_ptr<telemetry::Int64Counter> ExporterSentMetricPoints;
  std::shared_ptr<telemetry::Int64Counter> ExporterSentProfileSamples;
  std::shared_ptr<telemetry::Int64Counter> ExporterSentSpans;

  // Registers the collection function of one gauge; the callback's own error never reaches the
  // meter. Returns the meter's refusal.
  Error RegisterExporterQueueCapacityCallback(Int64GaugeCallback cb) {
    return Register(ExporterQueueCapacity, std::move(cb));
  }
  Error RegisterExporterQueueSizeCallback(Int64GaugeCallback cb) { return Register(ExporterQueueSize, std::move(cb)); }

  // Unregisters every callback registered through the builder (errors ignored).
  void Shutdown() { Builder::Shutdown().IgnoreError(); }
};
using TelemetryBuilderOption = componenttelemetry::Option<TelemetryBuilder>;

// Applies the options, then creates the seventeen instruments on the helper's meter. Fails with
// the meter's refusals, one per line in creation order, when any creation failed.
Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options = {});

}  // namespace kes::exporterhelper::metadata
