/*
 * Builds an exporter for traces, metrics or logs by running one shared template, NewSignal, with
 * the types of that signal. NewSignal turns the push function into two callbacks, one that wraps
 * an incoming batch into a request and one that unwraps a request for the push, and hands both to
 * the engine with the option list. Order matters in that list: the signal's queue settings go
 * first, because WithQueue reads them from the exporter under construction at the moment it is
 * applied.
 */
#include "core/exporter/exporterhelper/exporterhelper.h"

#include <utility>

#include "core/exporter/exporterhelper/internal/queue/memory_queue.h"
#include "core/exporter/exporterhelper/internal/queuebatch/metrics_request.h"
#include "core/exporter/exporterhelper/internal/queuebatch/signal_request.h"
#include "core/exporter/exporterhelper/internal/signal_exporters.h"

namespace kes::exporterhelper {

namespace {

template <class Counter, class Encoding>
QueueBatchSettings SignalQueueBatchSettings() {
  QueueBatchSettings s;
  // Partitioner and MergeCtx stay unset here; WithQueueBatch fills them in when the batch section
  // names metadata keys.
  s.ReferenceCounter = std::make_shared<const Counter>();
  s.Encoding = std::make_shared<const Encoding>();
  return s;
}

// The queue-batch settings option first, then the caller's options: WithQueue reads the settings
// stored before it.
std::vector<Option> WithSettingsFirst(QueueBatchSettings set, const std::vector<Option>& options) {
  std::vector<Option> all;
  all.reserve(options.size() + 1);
  // A caller's own WithQueueBatchSettings comes later in the list and so replaces this one.
  all.push_back(WithQueueBatchSettings(std::move(set)));
  all.insert(all.end(), options.begin(), options.end());
  return all;
}

// The steps every signal shares: argument checks, settings first, then the engine's request
// constructor with a converter that wraps the batch and a push over the request's batch.
template <class Req, class Data, class Exp, class NewRequestFn>
Result<std::shared_ptr<Exp>> NewSignal(const Context& ctx, const exporter::Settings& set,
                                       const component::ConfigPtr& cfg, consumer::ConsumeFunc<Data> push,
                                       const char* missing_push, QueueBatchSettings qbs,
                                       const std::vector<Option>& options, NewRequestFn new_request) {
  // The configuration is only tested for presence; it is not passed on to new_request.
  if (!cfg) return NewError("nil config");
  if (!push) return NewError(missing_push);
  auto converter = [](const Context&, const Data& d) -> Result<request::RequestPtr> {
    return request::RequestPtr(std::make_shared<Req>(d));
  };
  // The engine hands this push only requests of the signal's own type (made by the converter, a
  // split, a retry or the persistent queue's decoder).
  auto consume = [push = std::move(push)](const Context& c, const request::RequestPtr& req) {
    // The cast has no run-time check, so Req and new_request must belong to the same signal. The
    // three constructors below keep them paired.
    return push(c, static_cast<const Req&>(*req).data());
  };
  return new_request(ctx, set, std::move(converter), std::move(consume), WithSettingsFirst(std::move(qbs), options));
}

}  // namespace

Option WithQueueBatchSettings(QueueBatchSettings set) {
  // The captured settings are copied into the exporter, not moved, so one option can be applied to
  // several exporters.
  return [set = std::move(set)](internal::BaseExporter& be) {
    be.queue_batch_settings = set;
    return Error();
  };
}

Option WithQueue(configoptional::Optional<QueueBatchConfig> cfg) {
  return [cfg = std::move(cfg)](internal::BaseExporter& be) {
    // This runs when the option is applied, not when WithQueue is called, so the settings that
    // count are those stored by the options ahead of it. It also comes before cfg is looked at: a
    // disabled queue is refused too when no encoding is stored.
    if (!be.queue_batch_settings.Encoding) {
      return NewError("WithQueue option is not available for the new request exporters, use WithQueueBatch instead");
    }
    // WithQueueBatch only makes another option, so it is run on the same exporter at once and its
    // error becomes the result of this one.
    return internal::WithQueueBatch(cfg, be.queue_batch_settings)(be);
  };
}

// Hands out a reference to the queue's own error, so a caller can compare a refused consume call
// with it.
const Error& ErrQueueIsFull() { return queue::ErrQueueIsFull(); }

QueueBatchSettings NewTracesQueueBatchSettings() {
  return SignalQueueBatchSettings<queuebatch::TracesReferenceCounter, queuebatch::TracesEncoding>();
}

QueueBatchSettings NewMetricsQueueBatchSettings() {
  return SignalQueueBatchSettings<queuebatch::MetricsReferenceCounter, queuebatch::MetricsEncoding>();
}

QueueBatchSettings NewLogsQueueBatchSettings() {
  return SignalQueueBatchSettings<queuebatch::LogsReferenceCounter, queuebatch::LogsEncoding>();
}

Result<std::shared_ptr<exporter::Traces>> NewTraces(const Context& ctx, const exporter::Settings& set,
                                                    const component::ConfigPtr& cfg, consumer::ConsumeTracesFunc push,
                                                    const std::vector<Option>& options) {
  // The request, data and exporter types must match the engine constructor called in the lambda.
  // The lambda forwards its arguments so that the callbacks and options are moved, not copied, on
  // the way.
  return NewSignal<queuebatch::TracesRequest, ptrace::Traces, exporter::Traces>(
      ctx, set, cfg, std::move(push), "nil PushTraces", NewTracesQueueBatchSettings(), options,
      [](auto&&... a) { return internal::NewTracesRequest(std::forward<decltype(a)>(a)...); });
}

Result<std::shared_ptr<exporter::Metrics>> NewMetrics(const Context& ctx, const exporter::Settings& set,
                                                      const component::ConfigPtr& cfg,
                                                      consumer::ConsumeMetricsFunc push,
                                                      const std::vector<Option>& options) {
  return NewSignal<queuebatch::MetricsRequest, pmetric::Metrics, exporter::Metrics>(
      ctx, set, cfg, std::move(push), "nil PushMetrics", NewMetricsQueueBatchSettings(), options,
      [](auto&&... a) { return internal::NewMetricsRequest(std::forward<decltype(a)>(a)...); });
}

Result<std::shared_ptr<exporter::Logs>> NewLogs(const Context& ctx, const exporter::Settings& set,
                                                const component::ConfigPtr& cfg, consumer::ConsumeLogsFunc push,
                                                const std::vector<Option>& options) {
  return NewSignal<queuebatch::LogsRequest, plog::Logs, exporter::Logs>(
      ctx, set, cfg, std::move(push), "nil PushLogs", NewLogsQueueBatchSettings(), options,
      [](auto&&... a) { return internal::NewLogsRequest(std::forward<decltype(a)>(a)...); });
}

}  // namespace kes::exporterhelper
