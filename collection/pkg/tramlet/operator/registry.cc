/*
 * Keeps operator constructors in a mutex-guarded map and hands out copies, so a caller runs a
 * constructor outside the lock.
 */
#include "collection/pkg/tramlet/operator/registry.h"

namespace kes::tramlet::operators {

void Registry::Register(std::string type, BuilderFactory factory) {
  std::lock_guard<std::mutex> lock(mu_);
  factories_.insert_or_assign(std::move(type), std::move(factory));
}

BuilderFactory Registry::Lookup(std::string_view type) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = factories_.find(type);
  return it == factories_.end() ? BuilderFactory() : it->second;
}

std::unique_ptr<Registry> NewRegistry() { return std::make_unique<Registry>(); }

Registry& DefaultRegistry() {
  // Created on first use and never deleted, so static objects can use it while they are
  // constructed or destroyed.
  static Registry* r = new Registry();
  return *r;
}

void Register(std::string type, BuilderFactory factory) { DefaultRegistry().Register(std::move(type), std::move(factory)); }

}  // namespace kes::tramlet::operators
