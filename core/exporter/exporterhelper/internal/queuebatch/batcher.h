// The batcher: sits between the sending queue's consumers and the rest of the sender chain, merges
// requests into batches of at least a minimum and at most a maximum size, per partition of client
// metadata, and sends each batch on a bounded pool of workers.
//
// Threads: a batcher owns its workers (the sending queue's num_consumers) and one timer thread
// shared by all its partitions; both start in Start and are joined in Shutdown. A flush blocks its
// caller (a queue consumer, the timer thread or a shutdown) until a worker is free, and no worker
// ever waits for anything of the batcher's, so nothing can deadlock on the pool.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/base/trace_context.h"
#include "core/component/component.h"
#include "core/config/configoptional/optional.h"
#include "core/exporter/exporterhelper/internal/queue/queue.h"
#include "core/exporter/exporterhelper/internal/queuebatch/config.h"
#include "core/exporter/exporterhelper/internal/request/request.h"
#include "core/exporter/exporterhelper/internal/sender/sender.h"
#include "core/log/logger.h"

namespace kes::exporterhelper::queuebatch {

class Batcher {
 public:
  virtual ~Batcher() = default;
  // Takes the request; every outcome arrives through done.
  virtual void Consume(const Context& ctx, const request::RequestPtr& req, const queue::DonePtr& done) = 0;
  // Flushes what is held and waits until every flush has completed its callbacks. Succeeds.
  virtual Error Shutdown(const Context& ctx) = 0;
  virtual Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) = 0;
};

// Puts a request into a partition by its key.
class Partitioner {
 public:
  virtual ~Partitioner() = default;
  virtual std::string GetKey(const Context& ctx, const request::Request& req) const = 0;
};

// Makes the context of a merged batch from the batch's and the new request's contexts.
using MergeCtxFunc = std::function<Context(const Context& batch, const Context& incoming)>;

struct BatcherSettings {
  std::shared_ptr<const queuebatch::Partitioner> Partitioner;
  MergeCtxFunc MergeCtx;
  sender::SendFunc Next;
  int MaxWorkers = 1;
  log::Logger Logger;
};

// Without a batch section: requests are sent at once on the caller's thread. Otherwise one
// partition for all data, or one per partition key when there is a partitioner.
Result<std::shared_ptr<Batcher>> NewBatcher(const configoptional::Optional<BatchConfig>& cfg, BatcherSettings set);

// The number of partitions a batcher keeps now (tests).
size_t PartitionCount(const Batcher& b);

// The partitioner by the values of client metadata keys (none for an empty list). Keys are
// length-prefixed in the partition key, so no value can make two partitions collide.
std::shared_ptr<const Partitioner> NewMetadataKeysPartitioner(std::vector<std::string> keys);
// The merge function that keeps only these keys' client metadata (none for an empty list).
MergeCtxFunc NewMetadataKeysMergeCtx(std::vector<std::string> keys);

// The spans of the requests merged into a batch, in arrival order (empty when none).
std::vector<trace::SpanContext> LinksFromContext(const Context& ctx);

// The completion of a request split over several pieces: the wrapped done is called once, after
// count completions, with every error given (joined with "; ").
class RefCountDone final : public queue::Done {
 public:
  RefCountDone(queue::DonePtr done, int64_t count) : done_(std::move(done)), count_(count) {}
  void OnDone(const Error& err) override;

 private:
  queue::DonePtr done_;
  std::mutex mu_;
  int64_t count_;
  std::vector<Error> errs_;
};

}  // namespace kes::exporterhelper::queuebatch
