// The in-memory store of the sending queue: a bounded FIFO list of requests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "core/exporter/exporterhelper/internal/queue/cond.h"
#include "core/exporter/exporterhelper/internal/queue/queue.h"

namespace kes::exporterhelper::queue {

// "sending queue is full"
const Error& ErrQueueIsFull();
// "element size too large": a request larger than the whole capacity.
const Error& ErrSizeTooLarge();
// "invalid element size"
const Error& ErrInvalidSize();
// "sending queue is shut down": an offer after the queue was shut down.
const Error& ErrQueueShutdown();

// Readers get requests in offer order; a request's room is freed when its Done is called.
class MemoryQueue final : public ReadableQueue, public std::enable_shared_from_this<MemoryQueue> {
 public:
  explicit MemoryQueue(const Settings& settings);

  int64_t Capacity() const override { return cap_; }
  Error Offer(const Context& ctx, const request::RequestPtr& req) override;
  ReadResult Read(const Context& ctx) override;
  // Stops the store: readers still get every stored request, then end. Offers are refused from
  // now on.
  Error Shutdown(const Context& ctx) override;
  int64_t Size() const override;
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }

  // Completes every request not yet handed out with err and makes readers end at once.
  void Abandon(const Error& err) override;

 private:
  class BlockingDone;
  struct Node {
    Context ctx;
    request::RequestPtr req;
    std::shared_ptr<BlockingDone> done;
  };

  void Finish(BlockingDone& d, const Error& err);

  std::shared_ptr<const ReferenceCounter> ref_counter_;
  const request::Sizer& sizer_;
  const int64_t cap_;
  const bool wait_for_result_;
  const bool block_on_overflow_;

  mutable std::mutex mu_;
  std::condition_variable has_more_elements_;
  Cond has_more_space_;
  std::deque<Node> items_;
  int64_t size_ = 0;
  bool stopped_ = false;
};

}  // namespace kes::exporterhelper::queue
