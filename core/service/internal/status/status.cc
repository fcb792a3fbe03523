/*
 * Status events pass through a per-instance state machine that checks them against a table of bit
 * masks, stores the accepted ones and calls the service back. The reporter finds or creates the
 * machine and runs check, change and callback under one mutex. Separately, the error channel is a
 * one-slot mailbox on a mutex and condition variable, whose state is shared so that a cancellation
 * callback can refer to it without owning it.
 */
#include "core/service/internal/status/status.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <cstdint>
#include <utility>

namespace kes::service::status {

namespace {

using componentstatus::EventPtr;
using componentstatus::InstanceID;
using componentstatus::InstanceIDPtr;
using componentstatus::Status;

// Gives each status its own bit, so that a set of statuses fits in one integer and membership is a
// single AND.
constexpr uint32_t Bit(Status s) { return 1u << static_cast<uint32_t>(s); }

// The accepted next statuses of each status, indexed by the current status.
constexpr uint32_t kTransitions[8] = {
    /* StatusNone */ Bit(componentstatus::StatusStarting),
    /* StatusStarting */
    Bit(componentstatus::StatusOK) | Bit(componentstatus::StatusRecoverableError) |
        Bit(componentstatus::StatusPermanentError) | Bit(componentstatus::StatusFatalError) |
        Bit(componentstatus::StatusStopping),
    /* StatusOK */
    Bit(componentstatus::StatusOK) | Bit(componentstatus::StatusRecoverableError) |
        Bit(componentstatus::StatusPermanentError) | Bit(componentstatus::StatusFatalError) |
        Bit(componentstatus::StatusStopping),
    /* StatusRecoverableError */
    Bit(componentstatus::StatusOK) | Bit(componentstatus::StatusRecoverableError) |
        Bit(componentstatus::StatusPermanentError) | Bit(componentstatus::StatusFatalError) |
        Bit(componentstatus::StatusStopping),
    /* StatusPermanentError */ Bit(componentstatus::StatusStopping),
    /* StatusFatalError */ 0,
    /* StatusStopping */
    Bit(componentstatus::StatusRecoverableError) | Bit(componentstatus::StatusPermanentError) |
        Bit(componentstatus::StatusFatalError) | Bit(componentstatus::StatusStopped),
    /* StatusStopped */ 0,
};

bool Accepts(Status from, Status to) {
  auto f = static_cast<uint32_t>(from);
  auto t = static_cast<uint32_t>(to);
  // Guards both the table index and the shift against values outside the eight known statuses,
  // which are rejected.
  if (f >= 8 || t >= 8) return false;
  return (kTransitions[f] & (1u << t)) != 0;
}

// One instance's machine. The instance ID is held so that its identity stays unique while the
// machine exists.
struct FSM {
  InstanceIDPtr id;
  EventPtr current;

  // A rejected event leaves the current one in place and is not announced. An event that repeats
  // the status can be accepted, as with StatusOK after StatusOK, and is then announced again.
  Error Transition(const EventPtr& ev, const NotifyStatusFunc& notify) {
    if (!Accepts(current->Status(), ev->Status())) {
      return WithCause(
          fmt::format("cannot transition from {} to {}: {}", componentstatus::StatusString(current->Status()),
                      componentstatus::StatusString(ev->Status()), ErrInvalidStateTransition().Message()),
          ErrInvalidStateTransition());
    }
    // The state moves before the callback runs, and it moves even when no callback was given.
    current = ev;
    if (notify) notify(id, ev);
    return Error();
  }
};

class ReporterImpl final : public Reporter {
 public:
  ReporterImpl(NotifyStatusFunc on_change, InvalidTransitionFunc on_invalid)
      : on_status_change_(std::move(on_change)), on_invalid_transition_(std::move(on_invalid)) {}

  void ReportOKIfStarting(const InstanceIDPtr& id) override {
    std::lock_guard<std::mutex> lock(mu_);
    FSM& fsm = ComponentFSM(id);
    // Check and change happen under the same lock. Otherwise another thread could report a
    // recoverable error in between, and the table would let StatusOK overwrite it.
    if (fsm.current->Status() != componentstatus::StatusStarting) return;
    if (Error err = fsm.Transition(componentstatus::NewEvent(componentstatus::StatusOK), on_status_change_)) {
      Invalid(err);
    }
  }

  void ReportStatus(const InstanceIDPtr& id, const EventPtr& ev) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (Error err = ComponentFSM(id).Transition(ev, on_status_change_)) Invalid(err);
  }

 private:
  // The caller must hold the mutex. An unknown instance starts in StatusNone, from which only
  // StatusStarting is accepted. The returned reference stays valid when the map grows, since
  // unordered_map does not move its elements.
  FSM& ComponentFSM(const InstanceIDPtr& id) {
    auto it = fsm_map_.find(id.get());
    if (it == fsm_map_.end()) {
      it = fsm_map_.emplace(id.get(), FSM{id, componentstatus::NewEvent(componentstatus::StatusNone)}).first;
    }
    return it->second;
  }

  void Invalid(const Error& err) {
    if (on_invalid_transition_) on_invalid_transition_(err);
  }

  // Guards the map and is held during both callbacks. It is not recursive, so a callback that
  // reports again on the same thread would block on it.
  std::mutex mu_;
  std::unordered_map<const InstanceID*, FSM> fsm_map_;
  NotifyStatusFunc on_status_change_;
  InvalidTransitionFunc on_invalid_transition_;
};

class NopReporter final : public Reporter {
 public:
  void ReportOKIfStarting(const InstanceIDPtr&) override {}
  void ReportStatus(const InstanceIDPtr&, const EventPtr&) override {}
};

}  // namespace

const Error& ErrInvalidStateTransition() {
  // Created once, on first use, and shared by all callers, so errors can be tested against this
  // one value.
  static const Error e = NewError("invalid state transition");
  return e;
}

const Error& ErrStatusNotReady() {
  static const Error e = NewError("report component status is not ready until service start");
  return e;
}

std::shared_ptr<Reporter> NewReporter(NotifyStatusFunc on_status_change, InvalidTransitionFunc on_invalid_transition) {
  return std::make_shared<ReporterImpl>(std::move(on_status_change), std::move(on_invalid_transition));
}

std::shared_ptr<Reporter> NewNopReporter() {
  // One instance serves everybody, because it holds no state.
  static const std::shared_ptr<Reporter> nop = std::make_shared<NopReporter>();
  return nop;
}

struct AsyncErrorChannel::State {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by the mutex; an empty error means that the slot is free.
  Error pending;
};

AsyncErrorChannel::AsyncErrorChannel() : state_(std::make_shared<State>()) {}

bool AsyncErrorChannel::Send(Error err) {
  if (!err) return false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->pending) return false;
    state_->pending = std::move(err);
  }
  // Sent after the lock is released, so a woken receiver does not run straight into it. If several
  // are waiting, one takes the error and the others find the slot empty and wait again.
  state_->cv.notify_all();
  return true;
}

Error AsyncErrorChannel::TryReceive() {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Leaves an empty error behind, which frees the slot for the next Send.
  return std::exchange(state_->pending, Error());
}

Error AsyncErrorChannel::Receive(const Context& ctx) {
  // Cancellation wakes the waiter through the shared state, which outlives this channel if the
  // context's callback runs late.
  ctx.OnCancel([s = std::weak_ptr<State>(state_)] {
    // The callback holds only a weak pointer, so when it runs after the state is gone it does
    // nothing.
    if (auto st = s.lock()) {
      // Taking the lock orders this wake-up after the waiter's check of ctx.Done().
      { std::lock_guard<std::mutex> lock(st->mu); }
      st->cv.notify_all();
    }
  });
  // Locked only after the callback is registered: a callback run at once on this thread would need
  // the same mutex.
  std::unique_lock<std::mutex> lock(state_->mu);
  for (;;) {
    // Checked before the context, so an error that is already pending is returned even when the
    // context is done.
    if (state_->pending) return std::exchange(state_->pending, Error());
    if (ctx.Done()) return Error();
    if (auto d = ctx.Deadline()) {
      // A timeout or spurious wake-up only leads back to the checks above, which decide whether to
      // return.
      state_->cv.wait_until(lock, *d);
    } else {
      state_->cv.wait(lock);
    }
  }
}

}  // namespace kes::service::status
