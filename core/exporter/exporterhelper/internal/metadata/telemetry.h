// The exporter helper's own instruments: items sent, failed and refused by the sending queue per
// signal, requests in flight, the sizes of queued requests, and the queue's size and capacity.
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
#include "core/telemetryapi/trace.h"

namespace kes::exporterhelper::metadata {

// The instrumentation scope of the helper's meter and tracer.
inline constexpr std::string_view kScopeName = "kescol/exporter/exporterhelper";

// The exporter helper's meter and tracer from the settings' providers (no-op when missing).
std::shared_ptr<telemetry::Meter> Meter(const component::TelemetrySettings& settings);
std::shared_ptr<telemetry::Tracer> Tracer(const component::TelemetrySettings& settings);

class TelemetryBuilder;
using TelemetryBuilderOption = std::function<void(TelemetryBuilder&)>;

// What a gauge callback observes through.
using Int64GaugeCallback = std::function<Error(const Context&, telemetry::Int64Observer&)>;

class TelemetryBuilder final : public componenttelemetry::Builder {
 public:
  template <class T>
  using Ptr = std::shared_ptr<T>;

  // The instruments, in creation order; safe for concurrent use. An instrument that the meter
  // refused is null (and the builder's error says so).
  Ptr<telemetry::Int64Counter> ExporterEnqueueFailedLogRecords;
  Ptr<telemetry::Int64Counter> ExporterEnqueueFailedMetricPoints;
  Ptr<telemetry::Int64Counter> ExporterEnqueueFailedProfileSamples;
  Ptr<telemetry::Int64Counter> ExporterEnqueueFailedSpans;
  Ptr<telemetry::Int64UpDownCounter> ExporterInFlightRequests;
  Ptr<telemetry::Int64Histogram> ExporterQueueBatchSendSize;
  Ptr<telemetry::Int64Histogram> ExporterQueueBatchSendSizeBytes;
  Ptr<telemetry::Int64ObservableGauge> ExporterQueueCapacity;
  Ptr<telemetry::Int64ObservableGauge> ExporterQueueSize;
  Ptr<telemetry::Int64Counter> ExporterSendFailedLogRecords;
  Ptr<telemetry::Int64Counter> ExporterSendFailedMetricPoints;
  Ptr<telemetry::Int64Counter> ExporterSendFailedProfileSamples;
  Ptr<telemetry::Int64Counter> ExporterSendFailedSpans;
  Ptr<telemetry::Int64Counter> ExporterSentLogRecords;
  Ptr<telemetry::Int64Counter> ExporterSentMetricPoints;
  Ptr<telemetry::Int64Counter> ExporterSentProfileSamples;
  Ptr<telemetry::Int64Counter> ExporterSentSpans;

  // Registers the collection function of one gauge; the callback's own error never reaches the
  // meter. Returns the meter's refusal.
  Error RegisterExporterQueueCapacityCallback(Int64GaugeCallback cb);
  Error RegisterExporterQueueSizeCallback(Int64GaugeCallback cb);

  // Unregisters every callback registered through the builder (errors ignored).
  void Shutdown();

 private:
  friend std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
      const component::TelemetrySettings&, const std::vector<TelemetryBuilderOption>&);
};

// Applies the options, then creates the seventeen instruments on the helper's meter. The builder
// is returned also when some creations failed; the error then joins their messages, one per
// line, in creation order, and callers must not use the builder.
std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
    const component::TelemetrySettings& settings, const std::vector<TelemetryBuilderOption>& options = {});

}  // namespace kes::exporterhelper::metadata
