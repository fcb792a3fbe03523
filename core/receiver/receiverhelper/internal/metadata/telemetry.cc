/*
 * Describes the receiver helper's counters in one constant table and has the shared telemetry
 * builder create them from it. Each row ties a member of TelemetryBuilder to its metric's name,
 * description and unit, so the creation code needs no branch per counter.
 */
#include "core/receiver/receiverhelper/internal/metadata/telemetry.h"

namespace kes::receiverhelper::metadata {
namespace {

using B = TelemetryBuilder;

// A new counter needs both a member in the class and a row here; a member without a row would keep
// its null pointer. Row order is creation order, and so also the order in which creation errors
// are listed. Tests look the metrics up by these names, so renaming one breaks them as well as its
// users.
constexpr componenttelemetry::Instrument<B> kInstruments[] = {
    {&B::ReceiverAcceptedLogRecords, "kescol_receiver_accepted_log_records",
     "Number of log records successfully pushed into the pipeline. [Alpha]", "{record}"},
    {&B::ReceiverAcceptedMetricPoints, "kescol_receiver_accepted_metric_points",
     "Number of metric points successfully pushed into the pipeline. [Alpha]", "{datapoint}"},
    {&B::ReceiverAcceptedProfileSamples, "kescol_receiver_accepted_profile_samples",
     "Number of profile samples successfully pushed into the pipeline. [Alpha]", "{sample}"},
    {&B::ReceiverAcceptedSpans, "kescol_receiver_accepted_spans",
     "Number of spans successfully pushed into the pipeline. [Alpha]", "{span}"},
    {&B::ReceiverFailedLogRecords, "kescol_receiver_failed_log_records",
     "The number of log records that failed to be processed by the receiver due to internal errors. [Alpha]",
     "{record}"},
    {&B::ReceiverFailedMetricPoints, "kescol_receiver_failed_metric_points",
     "The number of metric points that failed to be processed by the receiver due to internal errors. [Alpha]",
     "{datapoint}"},
    {&B::ReceiverFailedProfileSamples, "kescol_receiver_failed_profile_samples",
     "The number of profile samples that failed to be processed by the receiver due to internal errors. [Alpha]",
     "{sample}"},
    {&B::ReceiverFailedSpans, "kescol_receiver_failed_spans",
     "The number of spans that failed to be processed by the receiver due to internal errors. [Alpha]", "{span}"},
    {&B::ReceiverRefusedLogRecords, "kescol_receiver_refused_log_records",
     "Number of log records that could not be pushed into the pipeline. [Alpha]", "{record}"},
    {&B::ReceiverRefusedMetricPoints, "kescol_receiver_refused_metric_points",
     "Number of metric points that could not be pushed into the pipeline. [Alpha]", "{datapoint}"},
    {&B::ReceiverRefusedProfileSamples, "kescol_receiver_refused_profile_samples",
     "Number of profile samples that could not be pushed into the pipeline. [Alpha]", "{sample}"},
    {&B::ReceiverRefusedSpans, "kescol_receiver_refused_spans",
     "Number of spans that could not be pushed into the pipeline. [Alpha]", "{span}"},
    {&B::ReceiverRequests, "kescol_receiver_requests", "The number of requests performed. [Alpha]", "{request}"},
};
// Checks the table at compile time, so a table that breaks the builder's rules stops the build
// instead of surfacing at run time.
static_assert(componenttelemetry::WellFormed<B>(kInstruments));

}  // namespace

Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options) {
  // The type argument selects the class whose members the table points into. The caller gets
  // shared ownership of the finished builder, or the error.
  return componenttelemetry::Builder::New<B>(settings, kScopeName, kInstruments, options);
}

}  // namespace kes::receiverhelper::metadata
