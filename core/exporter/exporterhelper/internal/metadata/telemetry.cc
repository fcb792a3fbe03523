#include "core/exporter/exporterhelper/internal/metadata/telemetry.h"

#include <string>

namespace kes::exporterhelper::metadata {

std::shared_ptr<telemetry::Meter> Meter(const component::TelemetrySettings& settings) {
  auto provider = settings.MeterProvider ? settings.MeterProvider : telemetry::NewNoopMeterProvider();
  return provider->Meter(kScopeName);
}

std::shared_ptr<telemetry::Tracer> Tracer(const component::TelemetrySettings& settings) {
  auto provider = settings.TracerProvider ? settings.TracerProvider : telemetry::NewNoopTracerProvider();
  return provider->Tracer(kScopeName);
}

std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
    const component::TelemetrySettings& settings, const std::vector<TelemetryBuilderOption>& options) {
  auto tb = componenttelemetry::Builder::New<TelemetryBuilder>(settings, kScopeName, options);
  std::vector<Error> errs;
  auto opts = [](std::string unit, std::string description) {
    return telemetry::InstrumentOptions{telemetry::WithDescription(std::move(description)),
                                        telemetry::WithUnit(std::move(unit))};
  };
  auto counter = [&](std::string_view name, std::string unit, std::string description) {
    return tb->Keep(tb->meter().Int64Counter(name, opts(std::move(unit), std::move(description))));
  };
  auto histogram = [&](std::string_view name, std::string unit, std::string description, std::vector<double> bounds) {
    auto o = opts(std::move(unit), std::move(description));
    o.push_back(telemetry::WithExplicitBucketBoundaries(std::move(bounds)));
    return tb->Keep(tb->meter().Int64Histogram(name, o));
  };
  auto gauge = [&](std::string_view name, std::string unit, std::string description) {
    return tb->Keep(tb->meter().Int64ObservableGauge(name, opts(std::move(unit), std::move(description))));
  };

  tb->ExporterEnqueueFailedLogRecords =
      counter("kescol_exporter_enqueue_failed_log_records", "{record}",
              "Number of log records failed to be added to the sending queue. [Alpha]");
  tb->ExporterEnqueueFailedMetricPoints =
      counter("kescol_exporter_enqueue_failed_metric_points", "{datapoint}",
              "Number of metric points failed to be added to the sending queue. [Alpha]");
  tb->ExporterEnqueueFailedProfileSamples =
      counter("kescol_exporter_enqueue_failed_profile_samples", "{sample}",
              "Number of profile samples failed to be added to the sending queue. [Development]");
  tb->ExporterEnqueueFailedSpans = counter("kescol_exporter_enqueue_failed_spans", "{span}",
                                           "Number of spans failed to be added to the sending queue. [Alpha]");
  tb->ExporterInFlightRequests = tb->Keep(tb->meter().Int64UpDownCounter(
      "kescol_exporter_in_flight_requests",
      opts("{request}", "Number of export requests currently in-flight (including retry backoff). [Development]")));
  tb->ExporterQueueBatchSendSize =
      histogram("kescol_exporter_queue_batch_send_size", "{unit}", "Number of units in the batch [Development]",
                {10,   25,   50,   75,   100,  250,  500,   750,   1000,  2000,  3000,
                 4000, 5000, 6000, 7000, 8000, 9000, 10000, 20000, 30000, 50000, 100000});
  std::vector<double> byte_bounds;
  for (int k = 0; k <= 17; ++k) byte_bounds.push_back(static_cast<double>(int64_t{128} << k));
  tb->ExporterQueueBatchSendSizeBytes =
      histogram("kescol_exporter_queue_batch_send_size_bytes", "By",
                "Number of bytes in batch that was sent. Only available on detailed level. [Development]",
                std::move(byte_bounds));
  tb->ExporterQueueCapacity =
      gauge("kescol_exporter_queue_capacity", "{batch}", "Fixed capacity of the retry queue (in batches). [Alpha]");
  tb->ExporterQueueSize =
      gauge("kescol_exporter_queue_size", "{batch}", "Current size of the retry queue (in batches). [Alpha]");
  tb->ExporterSendFailedLogRecords =
      counter("kescol_exporter_send_failed_log_records", "{record}",
              "Number of log records in failed attempts to send to destination. At detailed telemetry level, "
              "includes attributes: error.type (semantic convention), error.permanent. [Alpha]");
  tb->ExporterSendFailedMetricPoints =
      counter("kescol_exporter_send_failed_metric_points", "{datapoint}",
              "Number of metric points in failed attempts to send to destination. At detailed telemetry level, "
              "includes attributes: error.type (semantic convention), error.permanent. [Alpha]");
  tb->ExporterSendFailedProfileSamples =
      counter("kescol_exporter_send_failed_profile_samples", "{sample}",
              "Number of profile samples in failed attempts to send to destination. At detailed telemetry level, "
              "includes attributes: error.type (semantic convention), error.permanent. [Development]");
  tb->ExporterSendFailedSpans =
      counter("kescol_exporter_send_failed_spans", "{span}",
              "Number of spans in failed attempts to send to destination. At detailed telemetry level, includes "
              "attributes: error.type (semantic convention), error.permanent. [Alpha]");
  tb->ExporterSentLogRecords = counter("kescol_exporter_sent_log_records", "{record}",
                                       "Number of log record successfully sent to destination. [Alpha]");
  tb->ExporterSentMetricPoints = counter("kescol_exporter_sent_metric_points", "{datapoint}",
                                         "Number of metric points successfully sent to destination. [Alpha]");
  tb->ExporterSentProfileSamples = counter("kescol_exporter_sent_profile_samples", "{sample}",
                                           "Number of profile samples successfully sent to destination. [Development]");
  tb->ExporterSentSpans =
      counter("kescol_exporter_sent_spans", "{span}", "Number of spans successfully sent to destination. [Alpha]");
  return {tb, tb->CreationErrors()};
}

Error TelemetryBuilder::RegisterExporterQueueCapacityCallback(Int64GaugeCallback cb) {
  if (!ExporterQueueCapacity) return NewError("instrument not created");
  return RegisterInt64(ExporterQueueCapacity, std::move(cb));
}

Error TelemetryBuilder::RegisterExporterQueueSizeCallback(Int64GaugeCallback cb) {
  if (!ExporterQueueSize) return NewError("instrument not created");
  return RegisterInt64(ExporterQueueSize, std::move(cb));
}

void TelemetryBuilder::Shutdown() { (void)UnregisterAll(); }

}  // namespace kes::exporterhelper::metadata
