// The service's status reporter: one state machine per component instance that lets through only
// the status changes its transition table allows. Accepted events go to the service's
// notification function, rejected ones to its invalid-transition function, both under the
// reporter's one lock, so watchers see the accepted events of all instances one at a time and in
// the order they were accepted. A callback must not report through the same reporter.
#pragma once

#include <functional>
#include <memory>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/component/componentstatus/componentstatus.h"

namespace kes::service::status {

// Called with every accepted event and the instance it is about.
using NotifyStatusFunc = std::function<void(const componentstatus::InstanceIDPtr&, const componentstatus::EventPtr&)>;
// Called with the error of every rejected event.
using InvalidTransitionFunc = std::function<void(const Error&)>;

// "invalid state transition": the cause of every rejected event's error.
const Error& ErrInvalidStateTransition();
// "report component status is not ready until service start". No operation here produces it;
// the service's invalid-transition function tests errors against it.
const Error& ErrStatusNotReady();

class Reporter {
 public:
  virtual ~Reporter() = default;
  // Moves the instance to StatusOK when it is still in StatusStarting; otherwise does nothing.
  virtual void ReportOKIfStarting(const componentstatus::InstanceIDPtr& id) = 0;
  // Runs the instance's state machine with the event.
  virtual void ReportStatus(const componentstatus::InstanceIDPtr& id, const componentstatus::EventPtr& ev) = 0;
};

// Instances are told apart by the identity of their InstanceID objects (two IDs with equal
// contents have two machines); the reporter keeps every instance ID it has seen alive, so an
// identity is never reused while the reporter lives. Safe for concurrent use.
std::shared_ptr<Reporter> NewReporter(NotifyStatusFunc on_status_change, InvalidTransitionFunc on_invalid_transition);

// A reporter whose operations do nothing.
std::shared_ptr<Reporter> NewNopReporter();

// The hand-off through which a fatal error reaches the collector's run loop. The service's
// notification function sends on it while the reporter's lock is held, so Send never waits: while
// an error is pending, later ones are dropped (the first is kept). Safe for concurrent use.
class AsyncErrorChannel {
 public:
  AsyncErrorChannel();

  // Hands err over without waiting; true when it was kept, false when an error was already
  // pending (err is dropped). An empty err is ignored.
  bool Send(Error err);
  // Takes the pending error; empty when there is none.
  Error TryReceive();
  // Waits until an error is pending and takes it; returns an empty error when ctx is done first.
  Error Receive(const Context& ctx);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kes::service::status
