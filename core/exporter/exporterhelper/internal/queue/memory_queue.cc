/*
 * Keeps requests in memory between offers and consumers, bounded by the total size of the requests
 * not yet finished. Offer reserves the size and stores the request, Read hands it out, and its
 * completion gives the size back through Finish, so a request still counts against the capacity
 * after it has been read. One mutex guards the items, the size and the state of the completions.
 * After Shutdown the stored requests can still be read, while Abandon completes them with an
 * error.
 */
#include "core/exporter/exporterhelper/internal/queue/memory_queue.h"

#include <utility>

namespace kes::exporterhelper::queue {

const Error& ErrQueueIsFull() {
  static const Error e = NewError("sending queue is full");
  return e;
}

const Error& ErrSizeTooLarge() {
  static const Error e = NewError("element size too large");
  return e;
}

const Error& ErrInvalidSize() {
  static const Error e = NewError("invalid element size");
  return e;
}

const Error& ErrQueueShutdown() {
  static const Error e = NewError("sending queue is shut down");
  return e;
}

// The completion of one stored request. With wait-for-result the outcome goes to the waiting
// offer, which is woken through wake.
class MemoryQueue::BlockingDone final : public Done {
 public:
  BlockingDone(std::weak_ptr<MemoryQueue> q, int64_t size) : q_(std::move(q)), size_(size) {}

  void OnDone(const Error& err) override {
    if (auto q = q_.lock()) q->Finish(*this, err);
  }

 private:
  friend class MemoryQueue;
  // Weak: stored requests hold their completions, which must not keep the queue alive.
  std::weak_ptr<MemoryQueue> q_;
  const int64_t size_;
  // Guarded by the queue's mutex.
  bool finished_ = false;
  Error outcome_;
  CancelFunc wake_;
};

MemoryQueue::MemoryQueue(const Settings& settings)
    : ref_counter_(settings.ReferenceCounter),
      sizer_(request::NewSizer(settings.SizerType)),
      cap_(settings.Capacity),
      wait_for_result_(settings.WaitForResult),
      block_on_overflow_(settings.BlockOnOverflow) {}

Error MemoryQueue::Offer(const Context& ctx, const request::RequestPtr& req) {
  const int64_t size = sizer_.Sizeof(*req);
  // A request of size 0 succeeds without being stored, so no consumer sees it.
  if (size == 0) return Error();
  if (size < 0) return ErrInvalidSize();
  // Such a request would not fit even in an empty queue, so waiting for space would be pointless.
  if (size > cap_) return ErrSizeTooLarge();
  // Taken before the request is stored, since a consumer may read and finish it as soon as the
  // lock is released.
  if (ref_counter_) ref_counter_->Ref(*req);

  // With wait-for-result the offer waits on a context of its own that the completion cancels.
  Context wait_ctx;
  std::shared_ptr<BlockingDone> done;
  {
    std::unique_lock lk(mu_);
    Error err;
    for (;;) {
      if (stopped_) {
        err = ErrQueueShutdown();
        break;
      }
      // With capacity 10 and 7 in use, a request of 3 fits exactly and one of 4 does not.
      if (size_ + size <= cap_) break;
      if (!block_on_overflow_) {
        err = ErrQueueIsFull();
        break;
      }
      if (Error e = has_more_space_.Wait(lk, ctx)) {
        err = e;
        break;
      }
    }
    if (err) {
      lk.unlock();
      if (ref_counter_) ref_counter_->Unref(*req);
      return err;
    }
    size_ += size;
    done = std::make_shared<BlockingDone>(weak_from_this(), size);
    Context stored;
    if (wait_for_result_) {
      auto [c, cancel] = WithCancel(ctx);
      wait_ctx = std::move(c);
      done->wake_ = std::move(cancel);
      stored = ctx;
    } else {
      // The caller has its answer already: the export must not end with the caller's request.
      stored = WithoutCancel(ctx);
    }
    items_.push_back(Node{std::move(stored), req, done});
    has_more_elements_.notify_one();
  }
  if (!wait_for_result_) return Error();

  wait_ctx.Wait();
  std::lock_guard lk(mu_);
  // A finished result wins even if ctx has ended in the meantime.
  if (done->finished_) return done->outcome_;
  return ctx.Err();
}

ReadResult MemoryQueue::Read(const Context&) {
  std::unique_lock lk(mu_);
  for (;;) {
    // Items are looked at before the stop flag, so that a stopped queue is drained first.
    if (!items_.empty()) {
      Node n = std::move(items_.front());
      items_.pop_front();
      return ReadResult{std::move(n.ctx), std::move(n.req), std::move(n.done), true};
    }
    if (stopped_) return ReadResult{};
    has_more_elements_.wait(lk);
  }
}

void MemoryQueue::Finish(BlockingDone& d, const Error& err) {
  std::lock_guard lk(mu_);
  // A second completion must not give the size back twice.
  if (d.finished_) return;
  d.finished_ = true;
  size_ -= d.size_;
  has_more_space_.Signal();
  if (wait_for_result_) {
    d.outcome_ = err;
    if (d.wake_) d.wake_();
  }
}

Error MemoryQueue::Shutdown(const Context&) {
  std::lock_guard lk(mu_);
  stopped_ = true;
  has_more_elements_.notify_all();
  has_more_space_.Broadcast();
  return Error();
}

void MemoryQueue::Abandon(const Error& err) {
  std::deque<Node> left;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    // The items are taken out under the lock but completed after it is released, because OnDone
    // leads to Finish, which locks the same mutex.
    left.swap(items_);
    has_more_elements_.notify_all();
    has_more_space_.Broadcast();
  }
  for (auto& n : left) {
    if (ref_counter_) ref_counter_->Unref(*n.req);
    n.done->OnDone(err);
  }
}

int64_t MemoryQueue::Size() const {
  std::lock_guard lk(mu_);
  return size_;
}

}  // namespace kes::exporterhelper::queue
