// Non-cryptographic hashes of byte strings shared by the whole code base: FNV-1a (32 and 64 bits,
// in one piece or fed incrementally) and MurmurHash3 (x86 32-bit and x64 128-bit). Each yields the
// published algorithm's value; none allocates.
#pragma once

#include <cstdint>
#include <string_view>

namespace kes::hash {

inline constexpr uint32_t kFnv32Offset = 2166136261u;
inline constexpr uint32_t kFnv32Prime = 16777619u;
inline constexpr uint64_t kFnv64Offset = 14695981039346656037ULL;
inline constexpr uint64_t kFnv64Prime = 1099511628211ULL;

// Feeds bytes to a running FNV-1a state; start from the offset basis.
constexpr uint32_t Fnv1a32Add(uint32_t h, std::string_view bytes) {
  for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * kFnv32Prime;
  return h;
}
constexpr uint64_t Fnv1a64Add(uint64_t h, std::string_view bytes) {
  for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * kFnv64Prime;
  return h;
}
constexpr uint32_t Fnv1a32(std::string_view bytes) { return Fnv1a32Add(kFnv32Offset, bytes); }
constexpr uint64_t Fnv1a64(std::string_view bytes) { return Fnv1a64Add(kFnv64Offset, bytes); }

// MurmurHash3, x86 32-bit variant.
uint32_t Murmur3x86_32(std::string_view bytes, uint32_t seed = 0);

// MurmurHash3, x64 128-bit variant: the two 64-bit halves h1 and h2.
struct Hash128 {
  uint64_t h1 = 0;
  uint64_t h2 = 0;
};
Hash128 Murmur3x64_128(std::string_view bytes, uint32_t seed = 0);

}  // namespace kes::hash
