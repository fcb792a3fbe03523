// The tiered pool of byte buffers behind the gRPC codec: encoded messages are written into
// pooled buffers that go back to the pool when the transport has sent them, and messages that
// arrive in several pieces are joined in a pooled buffer while they are decoded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kes::pdata::kesgrpc {

class BufferPool {
 public:
  // Capacities of the tiers; a request is served by the smallest tier that holds it. Requests
  // above the largest tier are allocated on their own and freed when put back.
  static constexpr std::array<size_t, 8> kTierSizes = {256,       4 << 10, 16 << 10, 32 << 10,
                                                       512 << 10, 1 << 20, 4 << 20,  16 << 20};

  BufferPool();
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of at least size bytes (its content is unspecified). Safe from any thread.
  uint8_t* Get(size_t size);
  // Returns a buffer obtained from Get; it is kept for reuse while its tier has room, otherwise
  // freed. Safe from any thread.
  void Put(uint8_t* buf);

  // Capacity of a buffer obtained from Get.
  static size_t Capacity(const uint8_t* buf);
  // Buffers of tier i kept for reuse right now (for tests).
  size_t Idle(size_t tier) const;

 private:
  struct Tier {
    mutable std::mutex mu;
    std::vector<uint8_t*> free;
    size_t max_idle = 0;
  };
  std::array<Tier, kTierSizes.size()> tiers_;
};

// The process-wide pool of the gRPC codec.
BufferPool& CodecBufferPool();

}  // namespace kes::pdata::kesgrpc
