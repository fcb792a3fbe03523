// A small thread-safe free list for the writers and readers of this package.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace kes::pdata::json::internal {

// Keeps up to kMaxIdle idle objects; objects returned beyond that are dropped.
template <typename T>
class FreeList {
 public:
  static constexpr size_t kMaxIdle = 256;

  std::unique_ptr<T> Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<T> obj = std::move(idle_.back());
        idle_.pop_back();
        return obj;
      }
    }
    return std::make_unique<T>();
  }

  void Give(std::unique_ptr<T> obj) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(obj));
    // else: obj is destroyed when it leaves this scope (outside the hot path of a full pool).
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

}  // namespace kes::pdata::json::internal
