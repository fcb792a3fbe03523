/*
 * Builds contexts as a chain of nodes linked to their parents, with cancellation held apart in a
 * shared, locked CancelState. Value lookups walk the chain towards the root, while every node
 * points straight at the state that governs it. WithCancel and WithDeadline go through
 * WithCancelState, which registers the new state with the parent's, so that Cancel spreads
 * downwards. A deadline is not an event: it is compared with the clock when Err or WaitUntil runs,
 * so its passing sets no error and runs no callback.
 */
#include "core/base/context.h"

#include <algorithm>
#include <thread>

namespace kes {

// The function-local static gives one node for the whole process, which the identity comparison in
// errors::Is relies on.
const Error& ErrCanceled() {
  static const Error e = NewError("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = NewError("context deadline exceeded");
  return e;
}

namespace internal {

// mu_ guards err_ and both lists; deadline_ is fixed at construction and is read without the lock.
// err_ is set at most once, and from then on the lists stay empty because OnCancel and AddChild
// act at once instead of storing.
class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  explicit CancelState(std::optional<Context::Clock::time_point> deadline) : deadline_(deadline) {}

  // The first call wins and later ones return early. The lists are swapped out under the lock but
  // run after it is released, so a callback may call Err or OnCancel on this state without
  // deadlocking. Children are cancelled before this state's own callbacks run, all on the calling
  // thread.
  void Cancel(const Error& err) {
    std::vector<std::function<void()>> callbacks;
    std::vector<std::weak_ptr<CancelState>> children;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (err_) return;
      err_ = err;
      callbacks.swap(callbacks_);
      children.swap(children_);
    }
    cv_.notify_all();
    for (auto& c : children) {
      // The parent holds children weakly, so one that is already destroyed is skipped.
      if (auto s = c.lock()) s->Cancel(err);
    }
    for (auto& f : callbacks) f();
  }

  Error Err() const {
    std::lock_guard<std::mutex> lk(mu_);
    // A recorded cancellation takes precedence, even when the deadline has passed as well.
    if (err_) return err_;
    if (deadline_ && Context::Clock::now() >= *deadline_) return ErrDeadlineExceeded();
    return Error();
  }

  bool WaitUntil(Context::Clock::time_point t) const {
    std::unique_lock<std::mutex> lk(mu_);
    auto until = t;
    if (deadline_) until = std::min(until, *deadline_);
    // The predicate handles spurious wakeups and a cancel that came before the wait. With a
    // deadline in 2 s and t in 5 s, this wakes after 2 s and the method returns true; with the two
    // swapped it returns false.
    cv_.wait_until(lk, until, [&] { return static_cast<bool>(err_); });
    if (err_) return true;
    return deadline_ && Context::Clock::now() >= *deadline_;
  }

  void OnCancel(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!err_) {
        callbacks_.push_back(std::move(f));
        return;
      }
    }
    f();
  }

  // Registers child to be cancelled with this state; cancels it at once when this one is done.
  void AddChild(const std::shared_ptr<CancelState>& child) {
    Error err;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!err_) {
        // Drop registrations of children that are gone, so a long-lived parent stays bounded.
        if (children_.size() >= 64 && children_.size() % 64 == 0) {
          // Sweeping at multiples of 64 spreads the cost. With 64 entries of which 60 have
          // expired, 4 remain and the new child becomes the fifth; if all are alive, the next
          // sweep comes at 128.
          children_.erase(std::remove_if(children_.begin(), children_.end(),
                                         [](const std::weak_ptr<CancelState>& w) { return w.expired(); }),
                          children_.end());
        }
        children_.push_back(child);
        return;
      }
      err = err_;
    }
    // Runs after mu_ is released, since the child's cancellation may run callbacks that use this
    // state.
    child->Cancel(err);
  }

  const std::optional<Context::Clock::time_point>& deadline() const { return deadline_; }

 private:
  std::optional<Context::Clock::time_point> deadline_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  std::vector<std::function<void()>> callbacks_;
  std::vector<std::weak_ptr<CancelState>> children_;
};

}  // namespace internal

// Each node owns its parent, so values set further up stay alive as long as a descendant does.
// Nodes made for cancellation leave key and value null.
struct Context::Node {
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<internal::CancelState> cancel;  // nearest cancellation, inherited by value nodes
};

namespace {
// Gives cancel_state, which returns a reference, something to refer to when a context has no node.
const std::shared_ptr<internal::CancelState> kNoCancel;
}

const std::shared_ptr<internal::CancelState>& Context::cancel_state() const {
  return node_ ? node_->cancel : kNoCancel;
}

Context Context::WithRawValue(const void* key, std::shared_ptr<const void> value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = key;
  n->value = std::move(value);
  n->cancel = cancel_state();
  return Context(std::move(n));
}

const void* Context::RawValue(const void* key) const {
  // Walking from the newest node means that a later value under the same key shadows an earlier
  // one.
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

// Unlike the raw pointer from RawValue, the result shares ownership and may outlive the context.
std::shared_ptr<const void> Context::RawShared(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  const auto& c = cancel_state();
  if (!c) return std::nullopt;
  return c->deadline();
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  const auto& c = cancel_state();
  return c ? c->Err() : Error();
}

bool Context::WaitUntil(Clock::time_point t) const {
  const auto& c = cancel_state();
  if (!c) {
    std::this_thread::sleep_until(t);
    return false;
  }
  return c->WaitUntil(t);
}

// Waits in slices of 24 hours until the context is done. Without a cancel state each slice returns
// false, so the loop does not end.
void Context::Wait() const {
  while (!WaitUntil(Clock::now() + std::chrono::hours(24))) {
  }
}

void Context::OnCancel(std::function<void()> f) const {
  const auto& c = cancel_state();
  // Without a cancel state nothing can cancel the context, so f is dropped without running.
  if (c) c->OnCancel(std::move(f));
}

std::pair<Context, std::function<void()>> WithCancelState(const Context& parent,
                                                          std::optional<Context::Clock::time_point> deadline) {
  const auto& pc = parent.cancel_state();
  // The earlier deadline is copied into the child because a parent's expiry is not pushed down. A
  // parent due in 20 ms with a child asking for 1 h gives a child due in 20 ms.
  if (pc && pc->deadline() && (!deadline || *pc->deadline() < *deadline)) deadline = pc->deadline();
  auto state = std::make_shared<internal::CancelState>(deadline);
  if (pc) pc->AddChild(state);
  auto n = std::make_shared<Context::Node>();
  n->parent = parent.node_;
  n->cancel = state;
  // The cancel function holds the state weakly: it does not prolong its life, and does nothing
  // once the state is gone.
  std::weak_ptr<internal::CancelState> weak = state;
  return {Context(std::move(n)), [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return WithCancelState(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point d) {
  return WithCancelState(parent, d);
}

// The new node leaves cancel null, which cuts off deadline and cancellation, but keeps the parent
// link so that value lookups still work.
Context WithoutCancel(const Context& parent) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent.node_;
  return Context(std::move(n));
}

}  // namespace kes
