#include "core/pdata/kesgrpc/buffer_pool.h"

#include <algorithm>
#include <new>

namespace kes::pdata::kesgrpc {
namespace {

// Every buffer starts with a header that records its capacity and tier; the caller sees the
// bytes after it.
struct Header {
  size_t capacity;
  size_t tier;  // kUnpooled for buffers above the largest tier
};
constexpr size_t kUnpooled = BufferPool::kTierSizes.size();
constexpr size_t kHeaderSize = alignof(std::max_align_t) > sizeof(Header) ? alignof(std::max_align_t) : sizeof(Header);

// Idle memory kept per tier: about 16 MiB, at least one and at most 1024 buffers.
constexpr size_t kIdleBytesPerTier = 16 << 20;
constexpr size_t kMaxIdleBuffers = 1024;

Header* HeaderOf(const uint8_t* buf) { return reinterpret_cast<Header*>(const_cast<uint8_t*>(buf) - kHeaderSize); }

uint8_t* Allocate(size_t capacity, size_t tier) {
  auto* raw = static_cast<uint8_t*>(::operator new(kHeaderSize + capacity));
  new (raw) Header{capacity, tier};
  return raw + kHeaderSize;
}

void Free(uint8_t* buf) { ::operator delete(buf - kHeaderSize); }

}  // namespace

BufferPool::BufferPool() {
  for (size_t i = 0; i < tiers_.size(); ++i) {
    tiers_[i].max_idle = std::clamp<size_t>(kIdleBytesPerTier / kTierSizes[i], 1, kMaxIdleBuffers);
  }
}

BufferPool::~BufferPool() {
  for (auto& t : tiers_) {
    for (uint8_t* b : t.free) Free(b);
  }
}

uint8_t* BufferPool::Get(size_t size) {
  auto it = std::lower_bound(kTierSizes.begin(), kTierSizes.end(), size);
  if (it == kTierSizes.end()) return Allocate(size, kUnpooled);
  size_t tier = static_cast<size_t>(it - kTierSizes.begin());
  Tier& t = tiers_[tier];
  {
    std::lock_guard<std::mutex> lk(t.mu);
    if (!t.free.empty()) {
      uint8_t* b = t.free.back();
      t.free.pop_back();
      return b;
    }
  }
  return Allocate(kTierSizes[tier], tier);
}

void BufferPool::Put(uint8_t* buf) {
  if (buf == nullptr) return;
  size_t tier = HeaderOf(buf)->tier;
  if (tier != kUnpooled) {
    Tier& t = tiers_[tier];
    std::lock_guard<std::mutex> lk(t.mu);
    if (t.free.size() < t.max_idle) {
      t.free.push_back(buf);
      return;
    }
  }
  Free(buf);
}

size_t BufferPool::Capacity(const uint8_t* buf) { return HeaderOf(buf)->capacity; }

size_t BufferPool::Idle(size_t tier) const {
  const Tier& t = tiers_[tier];
  std::lock_guard<std::mutex> lk(t.mu);
  return t.free.size();
}

BufferPool& CodecBufferPool() {
  // Never destroyed: the transport may free buffers while the process exits.
  static BufferPool* pool = new BufferPool();
  return *pool;
}

}  // namespace kes::pdata::kesgrpc
