#include "core/exporter/exporterhelper/internal/queue/async_queue.h"

#include <latch>
#include <utility>

#include "core/telemetryapi/trace.h"

namespace kes::exporterhelper::queue {

namespace {

// Releases the queue's reference on the request's data when the request is finished, not when the
// consume function returns: a batcher keeps requests beyond the call.
class UnrefDone final : public Done {
 public:
  UnrefDone(DonePtr inner, std::shared_ptr<const ReferenceCounter> ref, request::RequestPtr req)
      : inner_(std::move(inner)), ref_(std::move(ref)), req_(std::move(req)) {}
  void OnDone(const Error& err) override {
    ref_->Unref(*req_);
    req_.reset();
    inner_->OnDone(err);
  }

 private:
  DonePtr inner_;
  std::shared_ptr<const ReferenceCounter> ref_;
  request::RequestPtr req_;
};

}  // namespace

AsyncQueue::AsyncQueue(std::shared_ptr<ReadableQueue> store, int num_consumers,
                       std::shared_ptr<const ReferenceCounter> ref, ConsumeFunc consume)
    : store_(std::move(store)), num_consumers_(num_consumers), ref_(std::move(ref)), consume_(std::move(consume)) {}

AsyncQueue::~AsyncQueue() {
  // A shutdown that ran out of time left the consumers to finish what they hold.
  for (auto& t : consumers_) {
    if (t.joinable()) t.join();
  }
}

Error AsyncQueue::Offer(const Context& ctx, const request::RequestPtr& req) {
  Error err = store_->Offer(ctx, req);
  auto span = telemetry::SpanFromContext(ctx);
  span->AddEvent(err ? "Failed to enqueue item." : "Enqueued item.");
  return err;
}

Error AsyncQueue::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  if (Error err = store_->Start(ctx, host)) return err;
  auto started = std::make_shared<std::latch>(num_consumers_);
  {
    std::lock_guard lk(mu_);
    running_ = num_consumers_;
  }
  consumers_.reserve(static_cast<size_t>(num_consumers_));
  for (int i = 0; i < num_consumers_; ++i) {
    consumers_.emplace_back([this, started] {
      started->count_down();
      Consume();
    });
  }
  started->wait();
  return Error();
}

void AsyncQueue::Consume() {
  for (;;) {
    ReadResult r = store_->Read(Context::Background());
    if (!r.ok) break;
    DonePtr done = r.done;
    if (ref_) done = std::make_shared<UnrefDone>(std::move(done), ref_, r.req);
    consume_(r.ctx, r.req, done);
  }
  std::lock_guard lk(mu_);
  if (--running_ == 0 && all_ended_) all_ended_();
}

Error AsyncQueue::Shutdown(const Context& ctx) {
  Error err = store_->Shutdown(ctx);
  auto [wctx, cancel] = WithCancel(ctx);
  {
    std::lock_guard lk(mu_);
    if (running_ == 0) {
      cancel();
    } else {
      all_ended_ = cancel;
    }
  }
  wctx.Wait();
  bool ended;
  {
    std::lock_guard lk(mu_);
    ended = running_ == 0;
    all_ended_ = nullptr;
  }
  if (!ended) {
    Error ctx_err = ctx.Err();
    if (!ctx_err) ctx_err = ErrCanceled();
    // Out of time: hand out nothing more; the consumers end after the request each one holds.
    store_->Abandon(ctx_err);
    return Join({err, ctx_err});
  }
  for (auto& t : consumers_) t.join();
  consumers_.clear();
  return err;
}

}  // namespace kes::exporterhelper::queue
