// The shared state of one data tree and the helpers every public wrapper is built from.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/base/fatal.h"

namespace kes::pdata::internal {

// Reference count and flags of one data tree. Every wrapper taken from the tree points at it.
// The count is atomic; the flags are atomic too (relaxed), so that a reader on another thread
// never races with the holder that marks the tree before handing it on.
class State {
 public:
  static constexpr uint32_t kReadOnly = 1;
  static constexpr uint32_t kPipelineOwned = 2;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void Ref() { refs_.fetch_add(1, std::memory_order_seq_cst); }
  // True when the count reached exactly 0; a count below 0 is a fatal misuse.
  bool Unref() {
    int32_t r = refs_.fetch_sub(1, std::memory_order_seq_cst) - 1;
    if (r < 0) Fatal("Cannot unref freed data");
    return r == 0;
  }
  int32_t refs() const { return refs_.load(std::memory_order_seq_cst); }
  void StoreRefs(int32_t n) { refs_.store(n, std::memory_order_seq_cst); }

  void MarkReadOnly() { flags_.fetch_or(kReadOnly, std::memory_order_release); }
  bool IsReadOnly() const { return (flags_.load(std::memory_order_acquire) & kReadOnly) != 0; }
  void AssertMutable() const {
    if (IsReadOnly()) Fatal("invalid access to shared data");
  }
  // Sets the pipeline-owned bit; false when it was already set.
  bool MarkPipelineOwned() {
    uint32_t old = flags_.fetch_or(kPipelineOwned, std::memory_order_acq_rel);
    return (old & kPipelineOwned) == 0;
  }
  bool IsPipelineOwned() const { return (flags_.load(std::memory_order_acquire) & kPipelineOwned) != 0; }

 private:
  std::atomic<int32_t> refs_{1};
  std::atomic<uint32_t> flags_{0};
};

// Index check of the list wrappers: an index outside [0, len) is a fatal misuse.
[[noreturn]] void IndexOutOfRange(int64_t i, int64_t len);
inline void CheckIndex(int64_t i, int64_t len) {
  if (static_cast<uint64_t>(i) >= static_cast<uint64_t>(len)) IndexOutOfRange(i, len);
}

}  // namespace kes::pdata::internal
