// The queue-batch sender: the head of a queued exporter's sender chain. It offers every request to
// the sending queue, whose consumers hand it to the batcher, which sends merged or single requests
// on to the rest of the chain.
#pragma once

#include <memory>

#include "core/component/identifiable.h"
#include "core/component/telemetry.h"
#include "core/exporter/exporterhelper/internal/queue/queue.h"
#include "core/exporter/exporterhelper/internal/queuebatch/batcher.h"
#include "core/exporter/exporterhelper/internal/queuebatch/config.h"
#include "core/exporter/exporterhelper/internal/sender/sender.h"
#include "core/pipeline/pipeline.h"

namespace kes::exporterhelper::queuebatch {

// What the requests of one signal bring to the queue and the batcher.
struct Settings {
  std::shared_ptr<const queue::ReferenceCounter> ReferenceCounter;
  // Required for a persistent queue.
  std::shared_ptr<const queue::Encoding> Encoding;
  std::shared_ptr<const queuebatch::Partitioner> Partitioner;
  MergeCtxFunc MergeCtx;
};

struct AllSettings : Settings {
  pipeline::Signal Signal;
  component::ID ID;
  component::TelemetrySettings Telemetry;
};

class QueueBatch final : public sender::Sender {
 public:
  // The batcher over next, then the queue whose consumers feed the batcher. With batching and no
  // partitioner the queue has one consumer: the batcher's workers export in parallel.
  static Result<std::shared_ptr<QueueBatch>> New(const AllSettings& settings, const Config& cfg, sender::SendFunc next);

  // Starts the batcher, then the queue; a queue that fails to start stops the batcher again.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  // Stops the queue (a memory queue is drained into the batcher first), then the batcher.
  Error Shutdown(const Context& ctx) override;
  // Offers the request to the queue.
  Error Send(const Context& ctx, const request::RequestPtr& req) override { return queue_->Offer(ctx, req); }

  const std::shared_ptr<queue::Queue>& queue() const { return queue_; }

 private:
  QueueBatch() = default;

  // Declared first so that it outlives the queue, whose consumers call it.
  std::shared_ptr<Batcher> batcher_;
  std::shared_ptr<queue::Queue> queue_;
};

}  // namespace kes::exporterhelper::queuebatch
