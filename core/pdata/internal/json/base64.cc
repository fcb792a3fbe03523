/*
 * Converts bytes to padded base64 text and back, with one alphabet string feeding both directions:
 * the encoder indexes it, and a 256-entry reverse table is built from it at compile time. Encoding
 * writes straight into memory the caller has sized. Decoding runs a fast loop over whole groups
 * and hands the first group it cannot take to a slower loop, which settles padding and finds the
 * exact offset to report.
 */
#include "core/pdata/internal/json/base64.h"

#include <array>

namespace kes::pdata::json {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

inline uint8_t Dec(char c) { return kDecode[static_cast<unsigned char>(c)]; }

}  // namespace

char* EncodeBase64(char* d, std::string_view bytes) {
  const size_t n = bytes.size();
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    d[0] = kAlphabet[v >> 18];
    d[1] = kAlphabet[(v >> 12) & 63];
    d[2] = kAlphabet[(v >> 6) & 63];
    d[3] = kAlphabet[v & 63];
    d += 4;
  }
  const size_t rem = n - i;
  if (rem == 0) return d;
  // One or two bytes are left. A single 0x01 gives v = 0x010000, whose top sextets are 0 and 16,
  // hence "AQ==".
  uint32_t v = uint32_t{s[i]} << 16;
  if (rem == 2) v |= uint32_t{s[i + 1]} << 8;
  d[0] = kAlphabet[v >> 18];
  d[1] = kAlphabet[(v >> 12) & 63];
  d[2] = rem == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  d[3] = '=';
  return d + 4;
}

void AppendBase64(std::string& out, std::string_view bytes) {
  const size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  EncodeBase64(out.data() + start, bytes);
}

int64_t DecodeBase64(std::string_view src, std::string* out) {
  const size_t n = src.size();
  // This is an upper bound that counts a short last group as full; the exits cut the string back
  // to di.
  out->resize((n + 3) / 4 * 3);
  char* dst = out->data();
  size_t di = 0;
  size_t si = 0;
  int64_t err = -1;
  // Whole groups of four alphabet characters.
  while (si + 4 <= n) {
    uint8_t a = Dec(src[si]), b = Dec(src[si + 1]), c = Dec(src[si + 2]), d = Dec(src[si + 3]);
    // Alphabet values stay below 64, so bit 7 of the OR is set just when one of the four lookups
    // gave 0xFF.
    if ((a | b | c | d) & 0x80) break;  // a bad character or padding
    uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    dst[di] = static_cast<char>(v >> 16);
    dst[di + 1] = static_cast<char>(v >> 8);
    dst[di + 2] = static_cast<char>(v);
    di += 3;
    si += 4;
  }
  // The rest group by group: padding, a short tail, or a bad character.
  while (si < n) {
    uint8_t q[4] = {0, 0, 0, 0};
    int len = 4;
    for (int j = 0; j < 4; ++j) {
      if (si == n) {
        // Input ends inside a group: padding is required.
        out->resize(di);
        // Steps back to the start of the unfinished group: "AQIDBA" stops with si = 6 and j = 2,
        // giving 4.
        return static_cast<int64_t>(si) - j;
      }
      char in = src[si++];
      uint8_t v = Dec(in);
      if (v != kInvalid) {
        q[j] = v;
        continue;
      }
      if (in != '=' || j < 2) {
        out->resize(di);
        return static_cast<int64_t>(si) - 1;
      }
      if (j == 2) {
        // "==" expected; the first one is consumed.
        if (si == n) {
          out->resize(di);
          return static_cast<int64_t>(n);
        }
        if (src[si] != '=') {
          out->resize(di);
          return static_cast<int64_t>(si) - 1;
        }
        ++si;
      }
      // Text after the padding does not discard this group: "AQ==AQ==" still yields its first
      // byte, and 4 is returned.
      if (si < n) err = static_cast<int64_t>(si);  // bytes after the padding
      len = j;
      break;
    }
    uint32_t v = (uint32_t{q[0]} << 18) | (uint32_t{q[1]} << 12) | (uint32_t{q[2]} << 6) | q[3];
    dst[di++] = static_cast<char>(v >> 16);
    if (len >= 3) dst[di++] = static_cast<char>(v >> 8);
    if (len == 4) dst[di++] = static_cast<char>(v);
    if (err >= 0 || len < 4) break;
  }
  out->resize(di);
  return err;
}

std::string Base64ErrorMessage(int64_t offset) { return "illegal base64 data at input byte " + std::to_string(offset); }

}  // namespace kes::pdata::json
