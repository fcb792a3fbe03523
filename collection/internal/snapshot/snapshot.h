// A shared immutable value that a writer replaces whole while any number of readers take
// references to it: a reader keeps the value it loaded for as long as it holds the reference,
// whatever is stored meanwhile.
//
// Load and Store hold a mutex only while the reference is copied or exchanged (never while a
// value is built or destroyed). libstdc++'s std::atomic<std::shared_ptr> is no cheaper (it spins
// on a lock bit of its own) and ThreadSanitizer cannot follow that lock.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace kes::snapshot {

template <class T>
class Snapshot {
 public:
  Snapshot() = default;
  explicit Snapshot(std::shared_ptr<const T> v) : v_(std::move(v)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<const T> Load() const {
    std::lock_guard<std::mutex> lock(mu_);
    return v_;
  }

  void Store(std::shared_ptr<const T> v) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      v_.swap(v);
    }
    // The previous value is released here, outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> v_;
};

}  // namespace kes::snapshot
