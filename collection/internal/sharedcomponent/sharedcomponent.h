// One component instance for every signal and pipeline of one configured component.
//
// A factory keeps one SharedComponents map for its component type for the life of the process
// and asks it for the instance of a configuration (GetOrAdd with the configuration's identity as
// key). The instance is started by the first Start and stopped by the first Shutdown of any
// pipeline; that Shutdown also removes it from the map, so the next build after a reload creates
// a fresh one. Nothing is reported on the component's behalf.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/component/component.h"
#include "core/internal/sharedcomponent/sharedcomponent.h"

namespace kes::collection::sharedcomponent {

// A configuration's identity, as the key of a SharedComponents map.
using IdentityKey = kes::sharedcomponent::IdentityKey;

// The wrapper handed out for every signal of one configured component.
template <class C>
class SharedComponent final : public component::Component, public std::enable_shared_from_this<SharedComponent<C>> {
 public:
  SharedComponent(std::shared_ptr<C> component, std::function<void()> remove)
      : component_(std::move(component)), remove_(std::move(remove)) {}

  // The wrapped component, for per-signal set-up by the factory.
  const std::shared_ptr<C>& Unwrap() const { return component_; }

  // The first call starts the wrapped component and returns its result; later calls (also after a
  // failed start) wait for the first to finish and succeed.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    Error err;
    std::call_once(start_once_, [&] { err = component_->Start(ctx, host); });
    return err;
  }

  // The first call shuts the wrapped component down, removes this record from its map whatever
  // the result, and returns the result; later calls succeed.
  Error Shutdown(const Context& ctx) override {
    Error err;
    std::call_once(stop_once_, [&] {
      err = component_->Shutdown(ctx);
      if (remove_) remove_();
    });
    return err;
  }

  // Start and Shutdown as function values bound to this record (for the component helpers).
  component::StartFunc StartFunc() {
    return [self = this->shared_from_this()](const Context& ctx, const std::shared_ptr<component::Host>& host) {
      return self->Start(ctx, host);
    };
  }
  component::ShutdownFunc ShutdownFunc() {
    return [self = this->shared_from_this()](const Context& ctx) { return self->Shutdown(ctx); };
  }

 private:
  std::shared_ptr<C> component_;
  std::once_flag start_once_;
  std::once_flag stop_once_;
  std::function<void()> remove_;
};

// The shared instances of one component type, by key.
template <class K, class C, class Cmp = std::less<K>>
class SharedComponents {
 public:
  SharedComponents() : state_(std::make_shared<State>()) {}

  // The record under key; when there is none, create() builds the component, which is wrapped,
  // stored and returned. A factory whose construction can fail keeps the failure aside inside
  // create and returns it itself; whatever create returns is stored.
  std::shared_ptr<SharedComponent<C>> GetOrAdd(const K& key, const std::function<std::shared_ptr<C>()>& create) {
    std::lock_guard lock(state_->mu);
    if (auto it = state_->comps.find(key); it != state_->comps.end()) return it->second;
    auto holder = std::make_shared<std::weak_ptr<SharedComponent<C>>>();
    auto rec = std::make_shared<SharedComponent<C>>(create(), [weak = std::weak_ptr<State>(state_), key, holder] {
      auto st = weak.lock();
      if (!st) return;
      std::lock_guard l(st->mu);
      // Only this record's own entry, never a newer one under the same key.
      if (auto it = st->comps.find(key); it != st->comps.end() && it->second == holder->lock()) st->comps.erase(it);
    });
    *holder = rec;
    state_->comps.emplace(key, rec);
    return rec;
  }

  size_t Len() const {
    std::lock_guard lock(state_->mu);
    return state_->comps.size();
  }

 private:
  struct State {
    std::mutex mu;
    std::map<K, std::shared_ptr<SharedComponent<C>>, Cmp> comps;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kes::collection::sharedcomponent
