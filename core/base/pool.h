// A bounded per-thread cache of reusable objects of one type.
#pragma once

#include <cstddef>
#include <vector>

namespace kes {

// Objects put back on one thread and taken on another simply move between the threads' caches
// through the allocator: each cache holds at most kMax objects and frees what does not fit, so
// idle memory stays bounded. Put takes objects already brought back to their reusable state.
template <typename T, size_t kMax = 1024>
class ThreadLocalPool {
 public:
  static constexpr size_t kMaxCached = kMax;

  // An object from this thread's cache, or a new one.
  static T* Get() {
    auto& c = Cache();
    if (!c.items.empty()) {
      T* t = c.items.back();
      c.items.pop_back();
      return t;
    }
    return new T();
  }

  static void Put(T* t) {
    auto& c = Cache();
    if (c.items.size() < kMax) {
      c.items.push_back(t);
    } else {
      delete t;
    }
  }

  // Objects held by this thread's cache (for tests).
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

}  // namespace kes
