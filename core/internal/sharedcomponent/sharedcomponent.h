// Shared component instances: one running instance of a component that the service creates,
// starts and stops once per signal. Map hands out one shared Component per key, creating it on
// first request; Component starts the real component once and shuts it down once; its host
// wrapper passes the real component's status reports to every host that started the shared
// instance, replaying the 5 most recent reports to hosts that arrive late.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/component/componentstatus/componentstatus.h"

namespace kes::sharedcomponent {

// The identity of an object held by shared pointers, for use as a Map key. It is ordered by the
// object's shared ownership, not by its address, and it keeps that ownership's bookkeeping alive,
// so a key can never match an object made after the keyed one was freed (a new configuration at
// the address of an old one gets a new instance).
class IdentityKey {
 public:
  template <class T>
  explicit IdentityKey(const std::shared_ptr<T>& obj) : w_(std::shared_ptr<const void>(obj)) {}

  // Whether the keyed object is gone.
  bool Expired() const { return w_.expired(); }

  friend bool operator<(const IdentityKey& a, const IdentityKey& b) { return a.w_.owner_before(b.w_); }

 private:
  std::weak_ptr<const void> w_;
};

// The host that the real component sees: the first host's extensions and the status reporting
// to every source.
class HostWrapper final : public component::Host, public componentstatus::Reporter {
 public:
  explicit HostWrapper(std::shared_ptr<component::Host> host) : host_(std::move(host)) {}

  std::map<component::ID, std::shared_ptr<component::Component>> GetExtensions() const override {
    return host_ ? host_->GetExtensions() : std::map<component::ID, std::shared_ptr<component::Component>>{};
  }

  // Remembered (while there is at least one source) and passed to every source in the order they
  // were added, all under the wrapper's lock.
  void Report(const componentstatus::EventPtr& event) override {
    std::lock_guard lock(mu_);
    if (!sources_.empty()) {
      previous_[pos_] = event;
      pos_ = (pos_ + 1) % previous_.size();
    }
    for (const auto& s : sources_) s->Report(event);
  }

  // Replays the remembered events, oldest first, to the new source, then adds it.
  void AddSource(std::shared_ptr<componentstatus::Reporter> source) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < previous_.size(); ++i) {
      const auto& e = previous_[(pos_ + i) % previous_.size()];
      if (e) source->Report(e);
    }
    sources_.push_back(std::move(source));
  }

 private:
  std::shared_ptr<component::Host> host_;
  std::mutex mu_;
  std::vector<std::shared_ptr<componentstatus::Reporter>> sources_;
  std::array<componentstatus::EventPtr, 5> previous_;
  size_t pos_ = 0;
};

// One shared instance: the component the factory returns for every signal.
template <class V>
class Component final : public component::Component {
 public:
  Component(std::shared_ptr<V> real, std::function<void()> remove)
      : real_(std::move(real)), remove_(std::move(remove)) {}

  // The real component.
  const std::shared_ptr<V>& Unwrap() const { return real_; }

  // The first call starts the real component with the host wrapper as its host and returns its
  // error; every other call adds its host as a status source and succeeds.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    Error err;
    bool ran = false;
    std::call_once(start_once_, [&] {
      ran = true;
      auto wrapper = std::make_shared<HostWrapper>(host);
      {
        std::lock_guard lock(mu_);
        wrapper_ = wrapper;
      }
      if (auto r = std::dynamic_pointer_cast<componentstatus::Reporter>(host)) wrapper->AddSource(std::move(r));
      wrapper->Report(componentstatus::NewEvent(componentstatus::StatusStarting));
      err = real_->Start(ctx, wrapper);
      if (err) wrapper->Report(componentstatus::NewPermanentErrorEvent(err));
    });
    if (!ran) {
      if (auto r = std::dynamic_pointer_cast<componentstatus::Reporter>(host)) Wrapper()->AddSource(std::move(r));
    }
    return err;
  }

  // The first call shuts the real component down and removes the instance from its map, also on
  // failure; later calls do nothing and succeed.
  Error Shutdown(const Context& ctx) override {
    Error err;
    std::call_once(stop_once_, [&] {
      auto wrapper = Wrapper();
      if (wrapper) wrapper->Report(componentstatus::NewEvent(componentstatus::StatusStopping));
      err = real_->Shutdown(ctx);
      if (wrapper) {
        wrapper->Report(err ? componentstatus::NewPermanentErrorEvent(err)
                            : componentstatus::NewEvent(componentstatus::StatusStopped));
      }
      if (remove_) remove_();
    });
    return err;
  }

 private:
  std::shared_ptr<HostWrapper> Wrapper() {
    std::lock_guard lock(mu_);
    return wrapper_;
  }

  std::shared_ptr<V> real_;
  std::once_flag start_once_;
  std::once_flag stop_once_;
  std::function<void()> remove_;
  std::mutex mu_;
  std::shared_ptr<HostWrapper> wrapper_;
};

// One per sharing factory, kept for the life of the process. Keys are compared with Cmp; a key
// type with Expired() (IdentityKey) has its dead entries dropped on the next lookup.
template <class K, class V, class Cmp = std::less<K>>
class Map : public std::enable_shared_from_this<Map<K, V, Cmp>> {
 public:
  using CreateFunc = std::function<Result<std::shared_ptr<V>>()>;

  static std::shared_ptr<Map> NewMap() { return std::shared_ptr<Map>(new Map()); }

  // The shared instance of the key, made with create on first use (under the map's lock, so at
  // most one per key); create's error is returned and nothing is remembered.
  Result<std::shared_ptr<Component<V>>> LoadOrStore(const K& key, const CreateFunc& create) {
    std::lock_guard lock(mu_);
    if constexpr (requires(const K& k) { k.Expired(); }) {
      std::erase_if(components_, [](const auto& e) { return e.first.Expired(); });
    }
    if (auto it = components_.find(key); it != components_.end()) return it->second;
    Result<std::shared_ptr<V>> real = create();
    if (!real.ok()) return real.error();
    auto holder = std::make_shared<std::weak_ptr<Component<V>>>();
    auto c = std::make_shared<Component<V>>(std::move(real).value(), [weak = this->weak_from_this(), key, holder] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard l(self->mu_);
      auto it = self->components_.find(key);
      // Only this instance's own entry, never a newer one under the same key.
      if (it != self->components_.end() && it->second == holder->lock()) self->components_.erase(it);
    });
    *holder = c;
    components_.emplace(key, c);
    return c;
  }

  size_t Len() {
    std::lock_guard lock(mu_);
    return components_.size();
  }

 private:
  Map() = default;
  std::mutex mu_;
  std::map<K, std::shared_ptr<Component<V>>, Cmp> components_;
};

}  // namespace kes::sharedcomponent
