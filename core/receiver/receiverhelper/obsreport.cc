/*
 * Reports the work of one receiver as counters and spans. The factory function prepares the
 * instruments, attribute sets and per-signal names once, and the public start and end calls then
 * pick a row of that table through a signal index. StartOp opens the span and returns it inside a
 * context; EndOp takes that context back, sorts the item count into one of three buckets, adds to
 * the counters and closes the span. The state of an operation travels in its context, not in the
 * object.
 */
#include "core/receiver/receiverhelper/obsreport.h"

#include <tuple>
#include <utility>
#include <vector>

#include "core/consumer/consumererror/consumererror.h"
#include "core/receiver/receiverhelper/internal/metadata/feature_gates.h"

namespace kes::receiverhelper {

namespace attr = telemetry::attribute;

Result<std::shared_ptr<ObsReport>> NewObsReport(const ObsReportParams& params) {
  const receiver::Settings& set = params.ReceiverSettings;
  auto tb_result = metadata::NewTelemetryBuilder(set);
  if (!tb_result.ok()) return tb_result.error();
  auto tb = std::move(tb_result).value();

  // The constructor is private, and friendship covers this function but not std::make_shared, so
  // the object is allocated with new.
  std::shared_ptr<ObsReport> rep(new ObsReport());
  const std::string id = params.ID.String();
  // The no-op provider keeps tracer_ usable when the settings carry no provider, so StartOp needs
  // no null check.
  auto tracer_provider = set.TracerProvider ? set.TracerProvider : telemetry::NewNoopTracerProvider();
  rep->span_name_prefix_ = "receiver/" + id;
  rep->transport_ = params.Transport;
  rep->long_lived_ctx_ = params.LongLivedCtx;
  rep->tracer_ = tracer_provider->Tracer(id);
  std::vector<attr::KeyValue> kvs = {attr::String("receiver", id), attr::String("transport", params.Transport)};
  rep->kes_attrs_ = attr::NewSet(kvs);
  // Starts from a copy of kvs, so each set holds receiver, transport and one outcome. The sets are
  // built once here, and EndOp merely picks one by pointer.
  auto with_outcome = [&](std::string outcome) {
    std::vector<attr::KeyValue> all = kvs;
    all.push_back(attr::String("outcome", std::move(outcome)));
    return attr::NewSet(std::move(all));
  };
  rep->success_attrs_ = with_outcome("success");
  rep->refused_attrs_ = with_outcome("refused");
  rep->failure_attrs_ = with_outcome("failure");
  // Keeps the address of the gate, not its current state: EndOp asks it again at each end call, so
  // switching the gate also reaches observations that already exist.
  rep->new_receiver_metrics_ = &metadata::ReceiverhelperNewReceiverMetricsFeatureGate();

  const std::string& prefix = rep->span_name_prefix_;
  // For the ID otlp/in the span name becomes receiver/otlp/in/TraceDataReceived. The counters are
  // raw pointers to instruments the builder holds; they stay valid because telemetry_builder_
  // keeps the builder alive.
  rep->signals_[ObsReport::kTraces] = {prefix + "/TraceDataReceived",  "accepted_spans",
                                       "refused_spans",                  "failed_spans",
                                       tb->ReceiverAcceptedSpans.get(),  tb->ReceiverRefusedSpans.get(),
                                       tb->ReceiverFailedSpans.get()};
  rep->signals_[ObsReport::kMetrics] = {prefix + "/MetricsReceived",          "accepted_metric_points",
                                        "refused_metric_points",              "failed_metric_points",
                                        tb->ReceiverAcceptedMetricPoints.get(), tb->ReceiverRefusedMetricPoints.get(),
                                        tb->ReceiverFailedMetricPoints.get()};
  rep->signals_[ObsReport::kLogs] = {prefix + "/LogsReceived",          "accepted_log_records",
                                     "refused_log_records",             "failed_log_records",
                                     tb->ReceiverAcceptedLogRecords.get(), tb->ReceiverRefusedLogRecords.get(),
                                     tb->ReceiverFailedLogRecords.get()};
  rep->signals_[ObsReport::kProfiles] = {prefix + "/ProfilesReceived",
                                         "accepted_profile_samples",
                                         "refused_profile_samples",
                                         "failed_profile_samples",
                                         tb->ReceiverAcceptedProfileSamples.get(),
                                         tb->ReceiverRefusedProfileSamples.get(),
                                         tb->ReceiverFailedProfileSamples.get()};
  rep->telemetry_builder_ = std::move(tb);
  return rep;
}

Context ObsReport::StartTracesOp(const Context& ctx) const { return StartOp(ctx, kTraces); }
Context ObsReport::StartMetricsOp(const Context& ctx) const { return StartOp(ctx, kMetrics); }
Context ObsReport::StartLogsOp(const Context& ctx) const { return StartOp(ctx, kLogs); }
Context ObsReport::StartProfilesOp(const Context& ctx) const { return StartOp(ctx, kProfiles); }

void ObsReport::EndTracesOp(const Context& ctx, std::string_view format, int64_t num_spans, const Error& err) const {
  EndOp(ctx, format, num_spans, err, kTraces);
}
void ObsReport::EndMetricsOp(const Context& ctx, std::string_view format, int64_t num_points,
                             const Error& err) const {
  EndOp(ctx, format, num_points, err, kMetrics);
}
void ObsReport::EndLogsOp(const Context& ctx, std::string_view format, int64_t num_records, const Error& err) const {
  EndOp(ctx, format, num_records, err, kLogs);
}
void ObsReport::EndProfilesOp(const Context& ctx, std::string_view format, int64_t num_samples,
                              const Error& err) const {
  EndOp(ctx, format, num_samples, err, kProfiles);
}

Context ObsReport::StartOp(const Context& ctx, SignalIndex signal) const {
  const std::string& name = signals_[signal].span_name;
  Context op_ctx;
  std::shared_ptr<telemetry::Span> span;
  if (!long_lived_ctx_) {
    std::tie(op_ctx, span) = tracer_->Start(ctx, name);
  } else {
    // The operation's span is a root of its own; the operation keeps the incoming context's
    // deadline, cancellation and values.
    telemetry::SpanStartOptions opts;
    opts.new_root = true;
    // The context that Start derives from the background one is dropped, as it would lose the
    // caller's deadline and cancellation.
    span = tracer_->Start(Context::Background(), name, opts).second;
    op_ctx = telemetry::ContextWithSpan(ctx, span);
  }
  if (!transport_.empty()) span->SetAttributes({attr::String("transport", transport_)});
  return op_ctx;
}

void ObsReport::EndOp(const Context& ctx, std::string_view format, int64_t num_items, const Error& err,
                      SignalIndex signal) const {
  // Read once, so that the sorting of the items and the request count below agree even if the gate
  // is switched in between.
  const bool new_metrics = new_receiver_metrics_->IsEnabled();
  int64_t accepted = 0;
  int64_t refused = 0;
  int64_t failed = 0;
  const attr::Set* request_attrs = &success_attrs_;
  // The whole count goes to one bucket. Seven items with a plain error are 7 refused while the
  // gate is off and 7 failed while it is on; a downstream error is refused either way.
  if (!err) {
    accepted = num_items;
  } else if (!new_metrics || consumererror::IsDownstream(err)) {
    refused = num_items;
    request_attrs = &refused_attrs_;
  } else {
    failed = num_items;
    request_attrs = &failure_attrs_;
  }

  auto span = telemetry::SpanFromContext(ctx);
  RecordMetrics(ctx, signal, accepted, refused, failed);
  if (new_metrics) telemetry_builder_->ReceiverRequests->Add(ctx, 1, *request_attrs);

  // Skips building the strings and attributes for a span that isn't recording. The counters are
  // already updated by then, so they don't depend on sampling.
  if (span->IsRecording()) {
    const SignalInstruments& s = signals_[signal];
    span->SetAttributes({
        attr::String("format", std::string(format)),
        attr::Int64(std::string(s.accepted_key), accepted),
        attr::Int64(std::string(s.refused_key), refused),
        attr::Int64(std::string(s.failed_key), failed),
    });
    if (err) span->SetStatus(telemetry::StatusCode::kError, err.Message());
  }
  span->End();
}

void ObsReport::RecordMetrics(const Context& ctx, SignalIndex signal, int64_t accepted, int64_t refused,
                              int64_t failed) const {
  const SignalInstruments& s = signals_[signal];
  // All three counters are added to even when the amount is 0: the zero creates the series, so a
  // reader sees 0 instead of a missing counter.
  s.accepted->Add(ctx, accepted, kes_attrs_);
  s.refused->Add(ctx, refused, kes_attrs_);
  s.failed->Add(ctx, failed, kes_attrs_);
}

}  // namespace kes::receiverhelper
