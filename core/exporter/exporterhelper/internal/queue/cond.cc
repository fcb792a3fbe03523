/*
 * Wakes waiters by cancelling a context derived from each waiter's own, with the owning mutex
 * guarding the list and the flags.
 */
#include "core/exporter/exporterhelper/internal/queue/cond.h"

#include <iterator>

namespace kes::exporterhelper::queue {

void Cond::Signal() {
  if (waiters_.empty()) return;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->signalled = true;
  w->wake();
}

void Cond::Broadcast() {
  while (!waiters_.empty()) Signal();
}

Error Cond::Wait(std::unique_lock<std::mutex>& lk, const Context& ctx) {
  auto [wctx, cancel] = WithCancel(ctx);
  Waiter w{false, cancel};
  waiters_.push_back(&w);
  auto it = std::prev(waiters_.end());
  lk.unlock();
  wctx.Wait();
  lk.lock();
  // Checked first because Signal has already unlinked this waiter, which makes the iterator
  // invalid for erase.
  if (w.signalled) return Error();
  waiters_.erase(it);
  Error err = ctx.Err();
  return err ? err : ErrCanceled();
}

}  // namespace kes::exporterhelper::queue
