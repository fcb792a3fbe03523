// The queue and worker thread behind the batching processors of spans and log records: items are
// queued (up to a maximal size; more are dropped and counted), and exported in batches of at most
// the maximal batch size when a batch is full, when the schedule delay passes, on ForceFlush and
// at Shutdown. Exports never overlap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace kes::sdkbatch {

struct Options {
  size_t max_queue_size = 2048;
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
  size_t max_export_batch_size = 512;
};

// Called with each batch; a failure goes to the error handler.
template <class T>
using ExportFunc = std::function<Error(const Context&, std::vector<T>&)>;
using ErrorHandler = std::function<void(const Error&)>;

template <class T>
class Worker {
 public:
  Worker(Options opts, ExportFunc<T> export_fn, ErrorHandler on_error)
      : opts_(Normalise(opts)), export_fn_(std::move(export_fn)), on_error_(std::move(on_error)) {
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  ~Worker() { Shutdown(Context()).IgnoreError(); }

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues item; false (and the item dropped) when the queue is full or the worker is stopped.
  bool Enqueue(T item) {
    std::lock_guard lock(mu_);
    if (stopped_ || queue_.size() >= opts_.max_queue_size) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(item));
    if (queue_.size() >= opts_.max_export_batch_size) cv_.notify_one();
    return true;
  }

  // Exports everything queued so far; the export errors joined.
  Error ForceFlush(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return Error();
    }
    return Drain(ctx);
  }

  // Stops the thread and exports what is still queued. Idempotent.
  Error Shutdown(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return Error();
      stopped_ = true;
    }
    thread_.request_stop();
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return Drain(ctx);
  }

  uint64_t Dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  static Options Normalise(Options o) {
    if (o.max_queue_size == 0) o.max_queue_size = 2048;
    if (o.max_export_batch_size == 0) o.max_export_batch_size = 512;
    if (o.max_export_batch_size > o.max_queue_size) o.max_export_batch_size = o.max_queue_size;
    if (o.schedule_delay.count() <= 0) o.schedule_delay = std::chrono::milliseconds(5000);
    if (o.export_timeout.count() <= 0) o.export_timeout = std::chrono::milliseconds(30000);
    return o;
  }

  // Takes up to one batch from the queue.
  std::vector<T> Take() {
    std::lock_guard lock(mu_);
    const size_t n = std::min(queue_.size(), opts_.max_export_batch_size);
    std::vector<T> batch;
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    return batch;
  }

  Error ExportOne(const Context& parent, std::vector<T>& batch) {
    auto [ctx, cancel] = WithTimeout(parent, opts_.export_timeout);
    Error e = export_fn_(ctx, batch);
    cancel();
    return e;
  }

  Error Drain(const Context& ctx) {
    std::lock_guard exporting(export_mu_);
    std::vector<Error> errs;
    for (;;) {
      std::vector<T> batch = Take();
      if (batch.empty()) break;
      errs.push_back(ExportOne(ctx, batch));
    }
    return Join(errs, "\n");
  }

  void Run(std::stop_token st) {
    while (!st.stop_requested()) {
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, st, opts_.schedule_delay,
                     [&] { return queue_.size() >= opts_.max_export_batch_size; });
        if (st.stop_requested()) return;
      }
      std::lock_guard exporting(export_mu_);
      std::vector<T> batch = Take();
      if (batch.empty()) continue;
      Error e = ExportOne(Context(), batch);
      if (e && on_error_) on_error_(e);
    }
  }

  const Options opts_;
  ExportFunc<T> export_fn_;
  ErrorHandler on_error_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> queue_;
  bool stopped_ = false;
  uint64_t dropped_ = 0;
  std::mutex export_mu_;
  std::jthread thread_;
};

}  // namespace kes::sdkbatch
