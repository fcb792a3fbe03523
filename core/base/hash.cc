/*
 * Computes the 32-bit x86 and 128-bit x64 forms of MurmurHash3. Both mix whole blocks into the
 * state, then the leftover bytes, then the length, and finish with a bit mixer. Any change to a
 * constant, a rotation or the order of steps changes the resulting hashes.
 */
#include "core/base/hash.h"

#include <bit>
#include <cstring>

namespace kes::hash {

namespace {

// Little-endian loads: the algorithms read their blocks as little-endian words on every machine.
uint32_t Load32(const unsigned char* p) {
  uint32_t v;
  // Copying avoids a misaligned or aliasing read, since p can point anywhere in the input.
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Each step is invertible, so distinct inputs stay distinct; 0 maps to 0, so empty input with seed
// 0 hashes to 0.
constexpr uint32_t FMix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

constexpr uint64_t FMix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// The tail's bytes as a little-endian word, the first byte lowest.
uint64_t TailWord(const unsigned char* p, size_t n) {
  uint64_t k = 0;
  // Goes from the last byte down: 01 02 03 becomes 0x03, 0x0302, then 0x030201. n must not exceed
  // 8, or high bytes are shifted out.
  for (size_t i = n; i-- > 0;) k = (k << 8) | p[i];
  return k;
}

}  // namespace

uint32_t Murmur3x86_32(std::string_view bytes, uint32_t seed) {
  constexpr uint32_t c1 = 0xcc9e2d51u;
  constexpr uint32_t c2 = 0x1b873593u;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t len = bytes.size();
  const size_t blocks = len / 4;
  uint32_t h = seed;
  for (size_t i = 0; i < blocks; ++i) {
    uint32_t k = Load32(data + i * 4);
    k *= c1;
    k = std::rotl(k, 15);
    k *= c2;
    h ^= k;
    h = std::rotl(h, 13);
    h = h * 5 + 0xe6546b64u;
  }
  // For 10 bytes there are two blocks and a rest of 2. The tail skips the rotate and multiply-add
  // that h gets after each block.
  if (size_t rest = len & 3) {
    auto k = static_cast<uint32_t>(TailWord(data + blocks * 4, rest));
    k *= c1;
    k = std::rotl(k, 15);
    k *= c2;
    h ^= k;
  }
  // The length separates inputs whose tails give the same word, such as one zero byte and two.
  h ^= static_cast<uint32_t>(len);
  return FMix32(h);
}

Hash128 Murmur3x64_128(std::string_view bytes, uint32_t seed) {
  constexpr uint64_t c1 = 0x87c37b91114253d5ULL;
  constexpr uint64_t c2 = 0x4cf5ad432745937fULL;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t len = bytes.size();
  const size_t blocks = len / 16;
  uint64_t h1 = seed;
  uint64_t h2 = seed;
  for (size_t i = 0; i < blocks; ++i) {
    uint64_t k1 = Load64(data + i * 16);
    uint64_t k2 = Load64(data + i * 16 + 8);
    k1 *= c1;
    k1 = std::rotl(k1, 31);
    k1 *= c2;
    h1 ^= k1;
    h1 = std::rotl(h1, 27);
    // The order matters: h1 takes in h2 from before this block's update, while h2 below takes in
    // the new h1.
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729;
    k2 *= c2;
    k2 = std::rotl(k2, 33);
    k2 *= c1;
    h2 ^= k2;
    h2 = std::rotl(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
  }
  const unsigned char* tail = data + blocks * 16;
  const size_t rest = len & 15;
  // A rest of 11 puts 3 bytes in k2 and 8 in k1; a rest of 8 or less uses k1 alone.
  if (rest > 8) {
    uint64_t k2 = TailWord(tail + 8, rest - 8);
    k2 *= c2;
    k2 = std::rotl(k2, 33);
    k2 *= c1;
    h2 ^= k2;
  }
  if (rest > 0) {
    uint64_t k1 = TailWord(tail, rest > 8 ? 8 : rest);
    k1 *= c1;
    k1 = std::rotl(k1, 31);
    k1 *= c2;
    h1 ^= k1;
  }
  h1 ^= len;
  h2 ^= len;
  // The second sum uses the updated h1: 1 and 2 become 3 and 5.
  h1 += h2;
  h2 += h1;
  h1 = FMix64(h1);
  h2 = FMix64(h2);
  h1 += h2;
  h2 += h1;
  return {h1, h2};
}

}  // namespace kes::hash
