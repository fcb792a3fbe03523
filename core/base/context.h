// Context: an immutable, cheaply copied chain of request-scoped values with an optional deadline
// and cancellation. Copies share everything; With* operations return new contexts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace kes {

// The errors a finished context reports.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// A key for values of type T. Keys are compared by address: declare one static key per use,
// private to the package that owns the value.
template <typename T>
class ContextKey {
 public:
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

namespace internal {
class CancelState;
}  // namespace internal

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The empty background context.
  Context() = default;
  static Context Background() { return Context(); }

  // A child carrying value under key.
  template <typename T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return WithRawValue(&key, std::make_shared<const T>(std::move(value)));
  }
  // The nearest value stored under key, or null.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(RawValue(&key));
  }
  template <typename T>
  std::shared_ptr<const T> SharedValue(const ContextKey<T>& key) const {
    return std::static_pointer_cast<const T>(RawShared(&key));
  }

  // The deadline of this context, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Whether the context was cancelled or its deadline has passed.
  bool Done() const;
  // ErrCanceled, ErrDeadlineExceeded, or empty while the context is live.
  Error Err() const;
  // Blocks until the context is done or until the given time; returns Done().
  bool WaitUntil(Clock::time_point t) const;
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }
  // Blocks until the context is done (forever for a context without cancellation).
  void Wait() const;

  // Runs f once when the context is cancelled (at once when it already is). Deadlines do not fire
  // callbacks; use WaitUntil for them. Returns a handle; destroying it does not unregister.
  void OnCancel(std::function<void()> f) const;

  // Internal plumbing used by the free functions below.
  Context WithRawValue(const void* key, std::shared_ptr<const void> value) const;
  const void* RawValue(const void* key) const;
  std::shared_ptr<const void> RawShared(const void* key) const;
  const std::shared_ptr<internal::CancelState>& cancel_state() const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  friend std::pair<Context, std::function<void()>> WithCancelState(const Context&,
                                                                   std::optional<Clock::time_point>);
  friend Context WithoutCancel(const Context& parent);
  std::shared_ptr<const Node> node_;
};

using CancelFunc = std::function<void()>;

// A child that is cancelled when cancel is called or when the parent is cancelled.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is done at the earlier of d and the parent's deadline.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point d);
template <typename Rep, typename Period>
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::duration<Rep, Period> t) {
  return WithDeadline(parent, Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(t));
}
// A child with the parent's values but neither its deadline nor its cancellation.
Context WithoutCancel(const Context& parent);

}  // namespace kes
