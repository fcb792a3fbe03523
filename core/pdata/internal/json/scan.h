// Word-at-a-time byte scans shared by the writer and the reader.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kes::pdata::json::internal {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of each zero byte of w is set. Bits above the lowest match may be spurious, the
// lowest one never is, which is all the scans below use.
inline uint64_t ZeroBytes(uint64_t w) { return (w - kOnes) & ~w & kHighBits; }
inline uint64_t BytesEqual(uint64_t w, unsigned char b) { return ZeroBytes(w ^ (kOnes * b)); }
// Bytes below 0x20 (bytes of 0x80 and above never count).
inline uint64_t ControlBytes(uint64_t w) { return (w - kOnes * 0x20) & ~w & kHighBits; }

inline uint64_t LoadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline bool IsStringStop(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == '"' || u == '\\';
}

// The first byte in [p, end) that is '"', '\\' or below 0x20, or end. These are exactly the bytes
// that end a plain run inside a JSON string, on input and on output.
inline const char* FindStringStop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i max_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(x, max_control), x));
    const int m = _mm_movemask_epi8(hit);
    if (m != 0) return p + std::countr_zero(static_cast<unsigned>(m));
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      const uint64_t w = LoadWord(p);
      const uint64_t m = ControlBytes(w) | BytesEqual(w, '"') | BytesEqual(w, '\\');
      if (m != 0) return p + (std::countr_zero(m) >> 3);
      p += 8;
    }
  }
  while (p < end && !IsStringStop(*p)) ++p;
  return p;
}

// Like FindStringStop over [p, p + n), as an offset (n when there is none), for a range followed by
// at least 16 readable bytes, so that whole words can be read past its end.
inline size_t FindStringStopPadded(const char* p, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i max_control = _mm_set1_epi8(0x1F);
  for (size_t i = 0; i < n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(x, max_control), x));
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (n - i < 16) m &= (1u << (n - i)) - 1;  // bytes past the range do not count
    if (m != 0) return i + static_cast<size_t>(std::countr_zero(m));
  }
  return n;
#else
  return static_cast<size_t>(FindStringStop(p, p + n) - p);
#endif
}

// The first '"' or '\\' in [p, end), or end.
inline const char* FindQuoteOrBackslash(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    if (m != 0) return p + std::countr_zero(static_cast<unsigned>(m));
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      const uint64_t w = LoadWord(p);
      const uint64_t m = BytesEqual(w, '"') | BytesEqual(w, '\\');
      if (m != 0) return p + (std::countr_zero(m) >> 3);
      p += 8;
    }
  }
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

}  // namespace kes::pdata::json::internal
