/*
 * Lets loggers created early follow a core that is installed later. All cores derived through With
 * share one slot holding the delegate, and each call asks Current for the delegate with this
 * core's own fields applied. SetCore replaces the delegate in the slot, which reaches the whole
 * family at once.
 */
#include <atomic>

#include "core/internal/telemetrysdk/logcore/logcore.h"

namespace kes::logcore {

struct SwappableCore::Slot {
  std::atomic<std::shared_ptr<log::Core>> delegate;
};

// A delegate and what this core's fields make of it.
struct SwappableCore::Derived {
  std::shared_ptr<log::Core> base;
  std::shared_ptr<log::Core> core;
};

SwappableCore::SwappableCore(std::shared_ptr<log::Core> initial) : slot_(std::make_shared<Slot>()) {
  // A null core becomes a no-op one here and in SetCore, so the delegate can be used without a
  // null check.
  slot_->delegate.store(initial ? std::move(initial) : log::NewNopCore());
}

SwappableCore::SwappableCore(std::shared_ptr<Slot> slot, std::vector<log::Field> fields)
    : slot_(std::move(slot)), fields_(std::move(fields)) {}

void SwappableCore::SetCore(std::shared_ptr<log::Core> core) {
  // A call already under way keeps the old delegate alive through the pointer it loaded.
  slot_->delegate.store(core ? std::move(core) : log::NewNopCore());
}

std::shared_ptr<log::Core> SwappableCore::Current() const {
  std::shared_ptr<log::Core> base = slot_->delegate.load();
  if (fields_.empty()) return base;
  std::lock_guard lock(cache_mu_);
  // Holding base in the cache keeps its address from being reused, so equal pointers do mean the
  // same delegate.
  if (cache_ && cache_->base == base) return cache_->core;
  // The fields are applied once for each new delegate, not for each entry.
  auto derived = std::make_shared<const Derived>(Derived{base, base->With(fields_)});
  cache_ = derived;
  return derived->core;
}

bool SwappableCore::Enabled(log::Level l) const { return Current()->Enabled(l); }

std::shared_ptr<log::Core> SwappableCore::With(std::span<const log::Field> fields) const {
  std::vector<log::Field> all = fields_;
  // Earlier fields stay in front of the new ones.
  all.insert(all.end(), fields.begin(), fields.end());
  return std::shared_ptr<SwappableCore>(new SwappableCore(slot_, std::move(all)));
}

void SwappableCore::Check(const log::Entry& e, log::CheckedEntry& ce) const { Current()->Check(e, ce); }

Error SwappableCore::Write(const log::Entry& e, std::span<const log::Field> fields) {
  return Current()->Write(e, fields);
}

Error SwappableCore::Sync() { return Current()->Sync(); }

}  // namespace kes::logcore
