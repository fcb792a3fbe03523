// Memory of the records held by pointer (spans, log records, data points, samples, ...).
//
// Every such record is allocated with a one-word header in front of it that names the block it
// lives in. A record made on its own (AppendEmpty, copies, JSON decoding) gets a block of its own
// (a null header) and is freed at once. While a protobuf decoder fills a list whose length it
// has counted, the list's records are cut from shared blocks ("runs") of up to kBlockBytes: one
// allocation for many records. Each block counts the records still alive in it, and the last one
// to go (on any thread) frees the block. So records keep their usual ownership (a unique_ptr per
// record, free to move between lists and trees, deleted one by one), and a record that outlives
// its list keeps at most one block of its list alive.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define KES_RECORD_RUNS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KES_RECORD_RUNS_ASAN 1
#endif
#endif
#ifdef KES_RECORD_RUNS_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace kes::pdata::internal {

// The head of a block of records: how many of its slots are still in use (plus one while a
// run still cuts records from it).
struct alignas(8) RecordBlock {
  std::atomic<size_t> refs;
};

inline constexpr size_t kRecordHeader = 8;
inline constexpr size_t kRecordBlockHead = sizeof(RecordBlock);
inline constexpr size_t kBlockBytes = 16384;

// Drops n references on b, freeing it with the last one.
inline void ReleaseRecordBlock(RecordBlock* b, size_t n) {
  if (b->refs.fetch_sub(n, std::memory_order_acq_rel) == n) {
    b->~RecordBlock();
    ::operator delete(b);
  }
}

inline void* AllocateLoneRecord(size_t size) {
  char* slot = static_cast<char*>(::operator new(kRecordHeader + size));
  RecordBlock* none = nullptr;
  std::memcpy(slot, &none, sizeof none);
  return slot + kRecordHeader;
}

inline void FreeRecord(void* p, [[maybe_unused]] size_t size) {
  if (p == nullptr) return;
  char* slot = static_cast<char*>(p) - kRecordHeader;
  RecordBlock* b;
  std::memcpy(&b, slot, sizeof b);
  if (b == nullptr) {
    ::operator delete(slot);
    return;
  }
#ifdef KES_RECORD_RUNS_ASAN
  ASAN_POISON_MEMORY_REGION(slot, kRecordHeader + size);
#endif
  ReleaseRecordBlock(b, 1);
}

// A run of records of type R: lives in a decoder's frame. Expect(n) says that the next n
// records of R made on this thread will go into a list being decoded; they are then cut from
// blocks this run allocates. The run stops handing out records when it goes out of scope (the
// innermost run of a type is the one used). Runs of one type must end in the reverse order they
// start, so a decoder keeps one run per record type.
template <typename R>
class RecordRun {
 public:
  static_assert(alignof(R) <= kRecordHeader, "records are placed at 8-byte offsets");
  static constexpr size_t kStride = kRecordHeader + (sizeof(R) + 7) / 8 * 8;
  static constexpr size_t kPerBlock = std::max<size_t>(4, (kBlockBytes - kRecordBlockHead) / kStride);

  RecordRun() = default;
  RecordRun(const RecordRun&) = delete;
  RecordRun& operator=(const RecordRun&) = delete;
  ~RecordRun() {
    Drop();
    if (installed_) Current() = previous_;
  }

  void Expect(size_t n) {
    if (!installed_) {
      previous_ = Current();
      Current() = this;
      installed_ = true;
    }
    expected_ = n;
  }

  // Memory for one R: from the innermost run while it expects records, else on its own.
  static void* Allocate() {
    RecordRun* run = Current();
    if (run != nullptr && (run->left_ > 0 || run->Refill())) return run->Cut();
    return AllocateLoneRecord(sizeof(R));
  }

 private:
  static RecordRun*& Current() {
    thread_local RecordRun* current = nullptr;
    return current;
  }

  bool Refill() {
    if (expected_ < 2) return false;  // a single record is not worth a block
    Drop();
    size_t n = std::min(expected_, kPerBlock);
    void* mem = ::operator new(kRecordBlockHead + n * kStride);
    block_ = new (mem) RecordBlock{{n + 1}};
    next_ = static_cast<char*>(mem) + kRecordBlockHead;
    left_ = n;
#ifdef KES_RECORD_RUNS_ASAN
    ASAN_POISON_MEMORY_REGION(next_, n * kStride);
#endif
    return true;
  }

  void* Cut() {
    char* slot = next_;
#ifdef KES_RECORD_RUNS_ASAN
    ASAN_UNPOISON_MEMORY_REGION(slot, kStride);
#endif
    std::memcpy(slot, &block_, sizeof block_);
    next_ += kStride;
    --left_;
    if (expected_ > 0) --expected_;
    if (left_ == 0) {  // the block is all handed out: the run lets go of it
      ReleaseRecordBlock(block_, 1);
      block_ = nullptr;
    }
    return slot + kRecordHeader;
  }

  // Gives back the slots not handed out and the run's own reference.
  void Drop() {
    if (block_ == nullptr) return;
    ReleaseRecordBlock(block_, left_ + 1);
    block_ = nullptr;
    left_ = 0;
  }

  RecordBlock* block_ = nullptr;
  char* next_ = nullptr;
  size_t left_ = 0;
  size_t expected_ = 0;
  RecordRun* previous_ = nullptr;
  bool installed_ = false;
};

}  // namespace kes::pdata::internal
