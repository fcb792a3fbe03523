/*
 * Creates the exporter helper's instruments from one constant table and resolves its meter and
 * tracer. Each row ties a member of the builder to the name, description and unit of its
 * instrument, and the shared builder code walks the rows to fill those members. Meter, Tracer and
 * the builder all use the same scope name, so their telemetry appears under one source. The table
 * is checked at compile time, while refusals by the meter come back as the result's error.
 */
#include "core/exporter/exporterhelper/internal/metadata/telemetry.h"

namespace kes::exporterhelper::metadata {
namespace {

using B = TelemetryBuilder;

// A new instrument needs both a member in TelemetryBuilder and a row here. The row does not state
// the kind of instrument: the member's type does, so ExporterQueueSize becomes an observable gauge
// and ExporterSentSpans a counter. Rows are created in this order, which is also the order of the
// lines in a creation error. The last field gives bucket bounds and is filled only for the two
// histograms.
constexpr componenttelemetry::Instrument<B> kInstruments[] = {
    {&B::ExporterEnqueueFailedLogRecords, "kescol_exporter_enqueue_failed_log_records",
     "Number of log records failed to be added to the sending queue. [Alpha]", "{record}"},
    {&B::ExporterEnqueueFailedMetricPoints, "kescol_exporter_enqueue_failed_metric_points",
     "Number of metric points failed to be added to the sending queue. [Alpha]", "{datapoint}"},
    {&B::ExporterEnqueueFailedProfileSamples, "kescol_exporter_enqueue_failed_profile_samples",
     "Number of profile samples failed to be added to the sending queue. [Development]", "{sample}"},
    {&B::ExporterEnqueueFailedSpans, "kescol_exporter_enqueue_failed_spans",
     "Number of spans failed to be added to the sending queue. [Alpha]", "{span}"},
    {&B::ExporterInFlightRequests, "kescol_exporter_in_flight_requests",
     "Number of export requests currently in-flight (including retry backoff). [Development]", "{request}"},
    {&B::ExporterQueueBatchSendSize, "kescol_exporter_queue_batch_send_size",
     "Number of units in the batch [Development]", "{unit}", componenttelemetry::kBatchSendSizeBounds},
    {&B::ExporterQueueBatchSendSizeBytes, "kescol_exporter_queue_batch_send_size_bytes",
     "Number of bytes in batch that was sent. Only available on detailed level. [Development]", "By",
     componenttelemetry::kBatchSendSizeBytesBounds},
    {&B::ExporterQueueCapacity, "kescol_exporter_queue_capacity",
     "Fixed capacity of the retry queue (in batches). [Alpha]", "{batch}"},
    {&B::ExporterQueueSize, "kescol_exporter_queue_size", "Current size of the retry queue (in batches). [Alpha]",
     "{batch}"},
    {&B::ExporterSendFailedLogRecords, "kescol_exporter_send_failed_log_records",
     "Number of log records in failed attempts to send to destination. At detailed telemetry level, "
     "includes attributes: error.type (semantic convention), error.permanent. [Alpha]",
     "{record}"},
    {&B::ExporterSendFailedMetricPoints, "kescol_exporter_send_failed_metric_points",
     "Number of metric points in failed attempts to send to destination. At detailed telemetry level, "
     "includes attributes: error.type (semantic convention), error.permanent. [Alpha]",
     "{datapoint}"},
    {&B::ExporterSendFailedProfileSamples, "kescol_exporter_send_failed_profile_samples",
     "Number of profile samples in failed attempts to send to destination. At detailed telemetry level, "
     "includes attributes: error.type (semantic convention), error.permanent. [Development]",
     "{sample}"},
    {&B::ExporterSendFailedSpans, "kescol_exporter_send_failed_spans",
     "Number of spans in failed attempts to send to destination. At detailed telemetry level, includes "
     "attributes: error.type (semantic convention), error.permanent. [Alpha]",
     "{span}"},
    {&B::ExporterSentLogRecords, "kescol_exporter_sent_log_records",
     "Number of log record successfully sent to destination. [Alpha]", "{record}"},
    {&B::ExporterSentMetricPoints, "kescol_exporter_sent_metric_points",
     "Number of metric points successfully sent to destination. [Alpha]", "{datapoint}"},
    {&B::ExporterSentProfileSamples, "kescol_exporter_sent_profile_samples",
     "Number of profile samples successfully sent to destination. [Development]", "{sample}"},
    {&B::ExporterSentSpans, "kescol_exporter_sent_spans", "Number of spans successfully sent to destination. [Alpha]",
     "{span}"},
};
// Stops the build when the table breaks the shared builder's rules, so such a mistake does not
// wait for run time.
static_assert(componenttelemetry::WellFormed<B>(kInstruments));

}  // namespace

std::shared_ptr<telemetry::Meter> Meter(const component::TelemetrySettings& settings) {
  // A missing provider is replaced by a no-op one, so callers can record without checking whether
  // metrics are configured.
  auto provider = settings.MeterProvider ? settings.MeterProvider : telemetry::NewNoopMeterProvider();
  return provider->Meter(kScopeName);
}

std::shared_ptr<telemetry::Tracer> Tracer(const component::TelemetrySettings& settings) {
  // The same fallback as for the meter, chosen separately: settings with only a meter provider
  // still give a no-op tracer.
  auto provider = settings.TracerProvider ? settings.TracerProvider : telemetry::NewNoopTracerProvider();
  return provider->Tracer(kScopeName);
}

Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options) {
  // The template argument makes the shared code create this builder type, whose members the
  // table's pointers refer to.
  return componenttelemetry::Builder::New<B>(settings, kScopeName, kInstruments, options);
}

}  // namespace kes::exporterhelper::metadata
