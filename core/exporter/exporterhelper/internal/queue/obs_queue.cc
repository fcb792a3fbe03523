/*
 * Assembles the sending queue from its settings and records telemetry around it. NewQueue stacks
 * three layers: a store, the consumers that drain it, and the observing queue on the outside. An
 * offer is measured and given a span here, then passed inward; its error comes back unchanged. The
 * size and capacity gauges work the other way round, asking the wrapped queue whenever metrics are
 * collected.
 */
#include "core/exporter/exporterhelper/internal/queue/obs_queue.h"

#include <utility>

#include "core/exporter/exporterhelper/internal/queue/async_queue.h"
#include "core/exporter/exporterhelper/internal/queue/memory_queue.h"
#include "core/exporter/exporterhelper/internal/queue/persistent_queue.h"

namespace kes::exporterhelper::queue {

Result<std::shared_ptr<ObsQueue>> ObsQueue::New(const Settings& settings, std::shared_ptr<Queue> delegate) {
  auto tb_result = metadata::NewTelemetryBuilder(settings.Telemetry);
  if (!tb_result.ok()) return tb_result.error();
  auto tb = std::move(tb_result).value();
  std::shared_ptr<ObsQueue> q(new ObsQueue());
  q->delegate_ = std::move(delegate);
  q->tb_ = tb;
  const std::string exporter = settings.ID.String();
  const auto async_attrs =
      telemetry::attribute::NewSet({telemetry::attribute::String("exporter", exporter),
                                    telemetry::attribute::String("data_type", std::string(settings.Signal.String()))});
  // The callbacks hold the queue weakly, so registered gauges do not keep it alive; once it is
  // gone they report nothing and no error.
  std::weak_ptr<Queue> weak = q->delegate_;
  if (Error e = tb->RegisterExporterQueueSizeCallback([weak, async_attrs](const Context&, telemetry::Int64Observer& o) {
        if (auto d = weak.lock()) o.Observe(d->Size(), async_attrs);
        return Error();
      })) {
    tb->Shutdown();
    return e;
  }
  if (Error e =
          tb->RegisterExporterQueueCapacityCallback([weak, async_attrs](const Context&, telemetry::Int64Observer& o) {
            if (auto d = weak.lock()) o.Observe(d->Capacity(), async_attrs);
            return Error();
          })) {
    // The size callback is already registered at this point, so the builder is shut down to take
    // it out again before the error is returned.
    tb->Shutdown();
    return e;
  }
  q->tracer_ = metadata::Tracer(settings.Telemetry);
  // A signal that is none of these four leaves enqueue_failed_ null, and Offer then skips the
  // counter.
  if (settings.Signal == pipeline::SignalTraces) {
    q->enqueue_failed_ = tb->ExporterEnqueueFailedSpans;
  } else if (settings.Signal == pipeline::SignalMetrics) {
    q->enqueue_failed_ = tb->ExporterEnqueueFailedMetricPoints;
  } else if (settings.Signal == pipeline::SignalLogs) {
    q->enqueue_failed_ = tb->ExporterEnqueueFailedLogRecords;
  } else if (settings.Signal == pipeline::SignalProfiles) {
    q->enqueue_failed_ = tb->ExporterEnqueueFailedProfileSamples;
  }
  q->batch_size_ = tb->ExporterQueueBatchSendSize;
  q->batch_size_bytes_ = tb->ExporterQueueBatchSendSizeBytes;
  // The counter and histograms carry only the exporter, while the gauges above also carry the data
  // type.
  q->metric_attr_ = telemetry::attribute::NewSet({telemetry::attribute::String("exporter", exporter)});
  return q;
}

// The sizes are recorded whatever the outcome, the failure counter only on an error. A refused
// request of 5 items adds 5 to both the size histogram's sum and the counter, not 1.
Error ObsQueue::Offer(const Context& ctx, const request::RequestPtr& req) {
  // Measured first: the batcher may merge and split the request once it is queued.
  const int64_t items = req->ItemsCount();
  batch_size_->Record(ctx, items, metric_attr_);
  // The byte size costs a walk over the data: only when it is recorded at all.
  if (batch_size_bytes_->Enabled(ctx)) batch_size_bytes_->Record(ctx, req->BytesSize(), metric_attr_);
  auto [span_ctx, span] = tracer_->Start(ctx, "exporter/enqueue");
  // The span's context goes inward, so events added by the inner layers land on this span. If the
  // queue waits for results, the span lasts until the outcome is known.
  Error err = delegate_->Offer(span_ctx, req);
  span->End();
  if (err && enqueue_failed_) enqueue_failed_->Add(ctx, items, metric_attr_);
  return err;
}

// The wrapped queue goes first, so the gauges still report while it drains. The builder is shut
// down even when that fails, and the queue's error is the one returned.
Error ObsQueue::Shutdown(const Context& ctx) {
  Error err = delegate_->Shutdown(ctx);
  tb_->Shutdown();
  return err;
}

Result<std::shared_ptr<Queue>> NewQueue(const Settings& settings, ConsumeFunc consume) {
  std::shared_ptr<ReadableQueue> store;
  if (settings.StorageID) {
    store = std::make_shared<PersistentQueue>(settings);
  } else {
    store = std::make_shared<MemoryQueue>(settings);
  }
  auto async = std::make_shared<AsyncQueue>(std::move(store), settings.NumConsumers, settings.ReferenceCounter,
                                            std::move(consume));
  auto obs = ObsQueue::New(settings, std::move(async));
  if (!obs.ok()) return obs.error();
  return std::shared_ptr<Queue>(std::move(obs).value());
}

}  // namespace kes::exporterhelper::queue
