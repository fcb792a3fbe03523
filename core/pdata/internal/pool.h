// Object pools of the data model's records, used while the gate pdata.useProtoPooling is on.
#pragma once

#include <vector>

#include "core/featuregate/gate.h"

namespace kes::pdata::internal {

// The gate that switches pooling; registered when the data model's library initialises.
const featuregate::Gate& ProtoPoolingGate();

// Read on every creation and deletion of a record.
inline bool UseProtoPooling() { return ProtoPoolingGate().IsEnabled(); }

// A per-thread cache of zeroed records of type T. Records freed on one thread and made on
// another simply move between the threads' caches through the allocator: each cache is bounded,
// and a full cache frees what it is given, so idle memory stays bounded.
template <typename T>
class Pool {
 public:
  static constexpr size_t kMaxCached = 1024;

  // A record in the zero state.
  static T* Get() {
    auto& c = Cache();
    if (!c.items.empty()) {
      T* t = c.items.back();
      c.items.pop_back();
      return t;
    }
    return new T();
  }

  // Takes back a record that is already reset.
  static void Put(T* t) {
    auto& c = Cache();
    if (c.items.size() < kMaxCached) {
      c.items.push_back(t);
    } else {
      delete t;
    }
  }

  // Records held by this thread's cache (for tests).
  static size_t CachedOnThisThread() { return Cache().items.size(); }

 private:
  struct ThreadCache {
    std::vector<T*> items;
    ~ThreadCache() {
      for (T* t : items) delete t;
    }
  };
  static ThreadCache& Cache() {
    thread_local ThreadCache cache;
    return cache;
  }
};

}  // namespace kes::pdata::internal
