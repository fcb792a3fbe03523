// The consumer layer of the sending queue: consumer threads that read requests from a store and
// hand them to the consume function.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/exporter/exporterhelper/internal/queue/queue.h"

namespace kes::exporterhelper::queue {

class AsyncQueue final : public Queue {
 public:
  AsyncQueue(std::shared_ptr<ReadableQueue> store, int num_consumers, std::shared_ptr<const ReferenceCounter> ref,
             ConsumeFunc consume);
  // Joins consumer threads still running after a shutdown that ran out of time.
  ~AsyncQueue() override;

  int64_t Capacity() const override { return store_->Capacity(); }
  int64_t Size() const override { return store_->Size(); }
  // Offers to the store and notes the outcome on the caller's span.
  Error Offer(const Context& ctx, const request::RequestPtr& req) override;
  // Starts the store, then the consumers; returns once every consumer runs.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  // Stops the store and waits, at most until ctx ends, for the consumers to end. A memory store
  // is drained into the consume function first; when ctx ends before, the requests not yet handed
  // out are completed with ctx's error.
  Error Shutdown(const Context& ctx) override;

  const std::shared_ptr<ReadableQueue>& store() const { return store_; }
  int num_consumers() const { return num_consumers_; }

 private:
  void Consume();

  std::shared_ptr<ReadableQueue> store_;
  const int num_consumers_;
  std::shared_ptr<const ReferenceCounter> ref_;
  ConsumeFunc consume_;

  std::mutex mu_;
  int running_ = 0;
  CancelFunc all_ended_;
  std::vector<std::jthread> consumers_;
};

}  // namespace kes::exporterhelper::queue
