/*
 * Wires a batcher and a queue together and runs them as one unit. Requests pass from the queue's
 * consumers through a callback into the batcher, which calls the next sender. The batcher
 * therefore has to be running whenever the queue is, which sets the order in Start and Shutdown.
 */
#include "core/exporter/exporterhelper/internal/queuebatch/queue_batch.h"

#include <utility>

#include "core/exporter/exporterhelper/internal/queue/obs_queue.h"

namespace kes::exporterhelper::queuebatch {

Result<std::shared_ptr<QueueBatch>> QueueBatch::New(const AllSettings& settings, const Config& cfg,
                                                    sender::SendFunc next) {
  BatcherSettings bs;
  bs.Partitioner = settings.Partitioner;
  bs.MergeCtx = settings.MergeCtx;
  bs.Next = std::move(next);
  bs.MaxWorkers = cfg.NumConsumers;
  bs.Logger = settings.Telemetry.Logger;
  auto batcher = NewBatcher(cfg.Batch, std::move(bs));
  if (!batcher.ok()) return batcher.error();

  queue::Settings qs;
  qs.SizerType = cfg.Sizer;
  qs.Capacity = cfg.QueueSize;
  // With NumConsumers at 10, batching and no partitioner, one consumer feeds a batcher that still
  // has 10 workers.
  qs.NumConsumers = cfg.Batch.HasValue() && !settings.Partitioner ? 1 : cfg.NumConsumers;
  qs.WaitForResult = cfg.WaitForResult;
  qs.BlockOnOverflow = cfg.BlockOnOverflow;
  qs.Signal = settings.Signal;
  qs.StorageID = cfg.StorageID;
  qs.ReferenceCounter = settings.ReferenceCounter;
  qs.Encoding = settings.Encoding;
  qs.ID = settings.ID;
  qs.Telemetry = settings.Telemetry;
  std::shared_ptr<Batcher> b = std::move(batcher).value();
  // The callback holds its own reference to the batcher, taken before b is moved into the member
  // below.
  auto q = queue::NewQueue(qs, [b](const Context& ctx, const request::RequestPtr& req, const queue::DonePtr& done) {
    b->Consume(ctx, req, done);
  });
  if (!q.ok()) return q.error();

  std::shared_ptr<QueueBatch> qb(new QueueBatch());
  qb->batcher_ = std::move(b);
  qb->queue_ = std::move(q).value();
  return qb;
}

Error QueueBatch::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  if (Error err = batcher_->Start(ctx, host)) return err;
  if (Error err = queue_->Start(ctx, host)) return Join({err, batcher_->Shutdown(ctx)}, "\n");
  return Error();
}

Error QueueBatch::Shutdown(const Context& ctx) {
  Error qerr = queue_->Shutdown(ctx);
  // Runs even if the queue reported an error, so the batcher is not left running.
  Error berr = batcher_->Shutdown(ctx);
  return Join({qerr, berr}, "\n");
}

}  // namespace kes::exporterhelper::queuebatch
