// A condition variable whose waits also end when a context ends.
#pragma once

#include <list>
#include <mutex>

#include "core/base/context.h"
#include "core/base/error.h"

namespace kes::exporterhelper::queue {

// Waiters are woken in arrival order. Every call is made with the owning mutex held. A signal is
// never lost to a waiter that leaves because its context ended: a waiter that was signalled
// always reports the signal.
class Cond {
 public:
  Cond() = default;
  Cond(const Cond&) = delete;
  Cond& operator=(const Cond&) = delete;

  // Wakes the longest-waiting waiter, if any.
  void Signal();
  // Wakes every waiter.
  void Broadcast();
  // Releases lk while waiting, takes it again before returning. Returns nothing when signalled,
  // else the context's error.
  Error Wait(std::unique_lock<std::mutex>& lk, const Context& ctx);

 private:
  struct Waiter {
    bool signalled = false;
    CancelFunc wake;
  };
  std::list<Waiter*> waiters_;
};

}  // namespace kes::exporterhelper::queue
