/*
 * Wraps the next sender so that each send is traced and counted. New picks the counters for one
 * signal and builds the attribute sets once; Send then reuses them, passes the request on under a
 * new span, and books its items as all sent or all failed by the returned error. The error itself
 * goes back to the caller unchanged.
 */
#include "core/exporter/exporterhelper/internal/obs_report_sender.h"

#include <utility>

#include "core/consumer/consumererror/consumererror.h"
#include "core/exporter/exporterhelper/internal/experr/experr.h"
#include "core/pdata/kesgrpc/status.h"

namespace kes::exporterhelper::internal {

namespace attr = telemetry::attribute;

// The first match wins, so the order matters: a shutdown error that wraps a cancellation gives
// Shutdown, not Canceled. A status error with code OK falls through to _OTHER.
std::string DetermineErrorType(const Error& err) {
  if (experr::IsShutdownErr(err)) return "Shutdown";
  if (errors::Is(err, ErrCanceled())) return "Canceled";
  if (errors::Is(err, ErrDeadlineExceeded())) return "Deadline_Exceeded";
  if (const auto* st = errors::As<pdata::kesgrpc::StatusError>(err);
      st != nullptr && st->code() != grpc::StatusCode::OK) {
    return pdata::kesgrpc::CodeName(st->code());
  }
  return "_OTHER";
}

std::vector<attr::KeyValue> ExtractFailureAttributes(const Error& err) {
  if (!err) return {};
  return {attr::String("error.type", DetermineErrorType(err)),
          attr::Bool("error.permanent", consumererror::IsPermanent(err))};
}

Result<std::shared_ptr<ObsReportSender>> ObsReportSender::New(const exporter::Settings& set, pipeline::Signal signal,
                                                              std::vector<attr::KeyValue> extra_attrs,
                                                              std::shared_ptr<sender::Sender> next) {
  auto tb_result = metadata::NewTelemetryBuilder(set);
  if (!tb_result.ok()) return tb_result.error();
  auto tb = std::move(tb_result).value();
  std::shared_ptr<ObsReportSender> s(new ObsReportSender());
  const std::string id = set.ID.String();
  const std::string data_type(signal.String());
  s->span_name_ = "exporter/" + id + "/" + data_type;
  s->tracer_ = metadata::Tracer(set);
  s->span_attrs_ = {attr::String("exporter", id), attr::String("data_type", data_type)};
  // Extra attributes go on the item counters only, not on the span or the in-flight counter.
  s->metric_attrs_ = std::move(extra_attrs);
  s->metric_attrs_.push_back(attr::String("exporter", id));
  s->metric_attr_ = attr::NewSet(s->metric_attrs_);
  s->in_flight_attr_ = attr::NewSet({attr::String("exporter", id), attr::String("data_type", data_type)});
  // A signal outside these four leaves both item counters null, and Send then skips them.
  if (signal == pipeline::SignalTraces) {
    s->items_sent_ = tb->ExporterSentSpans;
    s->items_failed_ = tb->ExporterSendFailedSpans;
  } else if (signal == pipeline::SignalMetrics) {
    s->items_sent_ = tb->ExporterSentMetricPoints;
    s->items_failed_ = tb->ExporterSendFailedMetricPoints;
  } else if (signal == pipeline::SignalLogs) {
    s->items_sent_ = tb->ExporterSentLogRecords;
    s->items_failed_ = tb->ExporterSendFailedLogRecords;
  } else if (signal == pipeline::SignalProfiles) {
    s->items_sent_ = tb->ExporterSentProfileSamples;
    s->items_failed_ = tb->ExporterSendFailedProfileSamples;
  }
  s->in_flight_ = tb->ExporterInFlightRequests;
  s->tb_ = std::move(tb);
  s->next_ = std::move(next);
  return s;
}

Error ObsReportSender::Send(const Context& ctx, const request::RequestPtr& req) {
  if (in_flight_) in_flight_->Add(ctx, 1, in_flight_attr_);
  telemetry::SpanStartOptions opts;
  opts.attributes = span_attrs_;
  auto [span_ctx, span] = tracer_->Start(ctx, span_name_, opts);
  const int64_t items = req->ItemsCount();

  Error err = next_->Send(span_ctx, req);

  // Uses the same attribute set as the +1 above, so that the two cancel out in one series.
  if (in_flight_) in_flight_->Add(span_ctx, -1, in_flight_attr_);
  // There is no partial result: 10 items with an error give sent 0 and failed 10.
  const int64_t sent = err ? 0 : items;
  const int64_t failed = err ? items : 0;
  if (items_sent_) items_sent_->Add(span_ctx, sent, metric_attr_);
  // A failed request of 0 items adds no failure point, whereas the sent counter is added to even
  // with 0.
  if (items_failed_ && failed > 0) {
    // A copy, so that the error attributes of this failure do not carry over into later sends.
    std::vector<attr::KeyValue> kvs = metric_attrs_;
    auto failure = ExtractFailureAttributes(err);
    kvs.insert(kvs.end(), failure.begin(), failure.end());
    items_failed_->Add(span_ctx, failed, attr::NewSet(std::move(kvs)));
  }
  if (span->IsRecording()) {
    span->SetAttributes({attr::Int64("items.sent", sent), attr::Int64("items.failed", failed)});
    if (err) span->SetStatus(telemetry::StatusCode::kError, err.Message());
  }
  span->End();
  return err;
}

}  // namespace kes::exporterhelper::internal
