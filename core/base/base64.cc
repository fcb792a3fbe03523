/*
 * Turns bytes into base64 text and back, using two alphabets whose reverse tables are built at
 * compile time. The pointer form of Encode does the writing, and Append and the string form size
 * the buffer for it. Decode takes whole groups of four in a fast loop and passes a group with
 * padding, a line break, a bad byte or a short end to DecodeGroup, then returns to the fast loop.
 * No state is kept between calls.
 */
#include "core/base/base64.h"

#include <array>

namespace kes::base64 {
namespace {

// Alphabet values are 0 to 63, so bit 7 is set only in this marker. Decode relies on that to test
// four lookups with a single OR.
constexpr uint8_t kInvalid = 0xFF;

struct Alphabet {
  const char* chars;
  std::array<uint8_t, 256> decode;
};

constexpr Alphabet MakeAlphabet(const char* chars) {
  Alphabet a{chars, {}};
  for (auto& v : a.decode) v = kInvalid;
  // The cast matters where char is signed: a byte above 127 would otherwise index before the
  // table.
  for (int i = 0; i < 64; ++i) a.decode[static_cast<unsigned char>(chars[i])] = static_cast<uint8_t>(i);
  return a;
}

constexpr Alphabet kStdAlphabet = MakeAlphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
constexpr Alphabet kURLAlphabet = MakeAlphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");

const Alphabet& AlphabetOf(Variant v) { return v == Variant::kStd || v == Variant::kRawStd ? kStdAlphabet : kURLAlphabet; }
bool Padded(Variant v) { return v == Variant::kStd || v == Variant::kURL; }
bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// One group of up to four characters from si on, written at dst.
struct Group {
  size_t si;       // where the next group starts
  int written;     // bytes written at dst
  int64_t fault;   // offset of the offending byte, or -1
};

// Returns zero bytes for a group that is itself faulty. The exception is text after complete
// padding, where the group's bytes are returned together with the fault.
Group DecodeGroup(const Alphabet& a, bool padded, bool skip_breaks, char* dst, std::string_view src, size_t si) {
  const size_t n = src.size();
  uint8_t q[4] = {0, 0, 0, 0};
  int len = 4;
  int64_t fault = -1;
  for (int j = 0; j < 4; ++j) {
    if (si == n) {
      if (j == 0) return {si, 0, -1};
      // The text ends inside a group: a padded variant needs the padding, and one character
      // never makes a byte.
      if (j == 1 || padded) return {si, 0, static_cast<int64_t>(si) - j};
      // An unpadded tail: two characters give one byte and three give two.
      len = j;
      break;
    }
    const char in = src[si++];
    const uint8_t v = a.decode[static_cast<unsigned char>(in)];
    if (v != kInvalid) {
      q[j] = v;
      continue;
    }
    if (skip_breaks && IsLineBreak(in)) {
      // Cancels the loop's increment, so a skipped break takes no place in the group.
      --j;
      continue;
    }
    // Padding may stand only in the third or fourth place: "A===" fails at offset 1.
    if (!padded || in != '=' || j < 2) return {si, 0, static_cast<int64_t>(si) - 1};
    if (j == 2) {
      // "==" is needed; the first one is consumed.
      while (skip_breaks && si < n && IsLineBreak(src[si])) ++si;
      if (si == n) return {si, 0, static_cast<int64_t>(n)};
      if (src[si] != '=') return {si, 0, static_cast<int64_t>(si) - 1};
      ++si;
    }
    while (skip_breaks && si < n && IsLineBreak(src[si])) ++si;
    if (si < n) fault = static_cast<int64_t>(si);  // something follows the padding
    len = j;
    break;
  }
  // Places never filled stay zero. For "aGk=" the values 26, 6 and 36 make 0x686900; len is 3, so
  // the two bytes 0x68 0x69, "hi", come out.
  const uint32_t v = (uint32_t{q[0]} << 18) | (uint32_t{q[1]} << 12) | (uint32_t{q[2]} << 6) | q[3];
  dst[0] = static_cast<char>(v >> 16);
  if (len >= 3) dst[1] = static_cast<char>(v >> 8);
  if (len == 4) dst[2] = static_cast<char>(v);
  return {si, len - 1, fault};
}

}  // namespace

char* Encode(Variant variant, char* d, std::string_view bytes) {
  const char* alphabet = AlphabetOf(variant).chars;
  const size_t n = bytes.size();
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    d[0] = alphabet[v >> 18];
    d[1] = alphabet[(v >> 12) & 63];
    d[2] = alphabet[(v >> 6) & 63];
    d[3] = alphabet[v & 63];
    d += 4;
  }
  const size_t rem = n - i;
  if (rem == 0) return d;
  // The missing low bits are zero: "a" is 0x61, giving 0x610000 and the values 24 and 16, "YQ".
  uint32_t v = uint32_t{s[i]} << 16;
  if (rem == 2) v |= uint32_t{s[i + 1]} << 8;
  *d++ = alphabet[v >> 18];
  *d++ = alphabet[(v >> 12) & 63];
  if (rem == 2) {
    *d++ = alphabet[(v >> 6) & 63];
  } else if (Padded(variant)) {
    *d++ = '=';
  }
  if (Padded(variant)) *d++ = '=';
  return d;
}

// bytes must not point into out, because the resize may move its storage.
void Append(Variant v, std::string& out, std::string_view bytes) {
  const size_t start = out.size();
  out.resize(start + EncodedLen(v, bytes.size()));
  Encode(v, out.data() + start, bytes);
}

std::string Encode(Variant v, std::string_view bytes) {
  std::string out;
  Append(v, out, bytes);
  return out;
}

int64_t Decode(Variant variant, std::string_view src, std::string* out, LineBreaks breaks) {
  const Alphabet& a = AlphabetOf(variant);
  const bool padded = Padded(variant);
  const bool skip = breaks == LineBreaks::kSkip;
  const size_t n = src.size();
  // An upper bound, trimmed to di at the end: 6 characters reserve 6 bytes. Skipped line breaks
  // only lower the need.
  out->resize((n + 3) / 4 * 3);
  char* dst = out->data();
  size_t di = 0;
  size_t si = 0;
  while (si < n) {
    // Whole groups of four alphabet characters at a time.
    while (si + 4 <= n) {
      const uint8_t p = a.decode[static_cast<unsigned char>(src[si])];
      const uint8_t q = a.decode[static_cast<unsigned char>(src[si + 1])];
      const uint8_t r = a.decode[static_cast<unsigned char>(src[si + 2])];
      const uint8_t s = a.decode[static_cast<unsigned char>(src[si + 3])];
      if ((p | q | r | s) & 0x80) break;  // padding, a line break or a bad character
      const uint32_t v = (uint32_t{p} << 18) | (uint32_t{q} << 12) | (uint32_t{r} << 6) | s;
      dst[di] = static_cast<char>(v >> 16);
      dst[di + 1] = static_cast<char>(v >> 8);
      dst[di + 2] = static_cast<char>(v);
      di += 3;
      si += 4;
    }
    if (si >= n) break;
    // The rest of the group character by character.
    const Group g = DecodeGroup(a, padded, skip, dst + di, src, si);
    di += static_cast<size_t>(g.written);
    si = g.si;
    if (g.fault >= 0) {
      // Drops the spare room, leaving just the bytes decoded before the fault.
      out->resize(di);
      return g.fault;
    }
  }
  out->resize(di);
  return -1;
}

std::string ErrorMessage(int64_t offset) { return "illegal base64 data at input byte " + std::to_string(offset); }

}  // namespace kes::base64
