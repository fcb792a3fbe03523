#include "core/receiver/receiverhelper/internal/metadata/telemetry.h"

#include <string>

namespace kes::receiverhelper::metadata {

std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
    const component::TelemetrySettings& settings, const std::vector<TelemetryBuilderOption>& options) {
  auto tb = componenttelemetry::Builder::New<TelemetryBuilder>(settings, kScopeName, options);
  auto counter = [&](std::string_view name, std::string unit, std::string description) {
    return tb->Keep(tb->meter().Int64Counter(
        name, {telemetry::WithDescription(std::move(description)), telemetry::WithUnit(std::move(unit))}));
  };

  tb->ReceiverAcceptedLogRecords =
      counter("kescol_receiver_accepted_log_records", "{record}",
              "Number of log records successfully pushed into the pipeline. [Alpha]");
  tb->ReceiverAcceptedMetricPoints =
      counter("kescol_receiver_accepted_metric_points", "{datapoint}",
              "Number of metric points successfully pushed into the pipeline. [Alpha]");
  tb->ReceiverAcceptedProfileSamples =
      counter("kescol_receiver_accepted_profile_samples", "{sample}",
              "Number of profile samples successfully pushed into the pipeline. [Alpha]");
  tb->ReceiverAcceptedSpans = counter("kescol_receiver_accepted_spans", "{span}",
                                      "Number of spans successfully pushed into the pipeline. [Alpha]");
  tb->ReceiverFailedLogRecords = counter(
      "kescol_receiver_failed_log_records", "{record}",
      "The number of log records that failed to be processed by the receiver due to internal errors. [Alpha]");
  tb->ReceiverFailedMetricPoints = counter(
      "kescol_receiver_failed_metric_points", "{datapoint}",
      "The number of metric points that failed to be processed by the receiver due to internal errors. [Alpha]");
  tb->ReceiverFailedProfileSamples = counter(
      "kescol_receiver_failed_profile_samples", "{sample}",
      "The number of profile samples that failed to be processed by the receiver due to internal errors. [Alpha]");
  tb->ReceiverFailedSpans =
      counter("kescol_receiver_failed_spans", "{span}",
              "The number of spans that failed to be processed by the receiver due to internal errors. [Alpha]");
  tb->ReceiverRefusedLogRecords = counter("kescol_receiver_refused_log_records", "{record}",
                                          "Number of log records that could not be pushed into the pipeline. [Alpha]");
  tb->ReceiverRefusedMetricPoints =
      counter("kescol_receiver_refused_metric_points", "{datapoint}",
              "Number of metric points that could not be pushed into the pipeline. [Alpha]");
  tb->ReceiverRefusedProfileSamples =
      counter("kescol_receiver_refused_profile_samples", "{sample}",
              "Number of profile samples that could not be pushed into the pipeline. [Alpha]");
  tb->ReceiverRefusedSpans = counter("kescol_receiver_refused_spans", "{span}",
                                     "Number of spans that could not be pushed into the pipeline. [Alpha]");
  tb->ReceiverRequests =
      counter("kescol_receiver_requests", "{request}", "The number of requests performed. [Alpha]");
  return {tb, tb->CreationErrors()};
}

Error TelemetryBuilder::Shutdown() { return UnregisterAll(); }

}  // namespace kes::receiverhelper::metadata
