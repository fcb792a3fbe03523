#include "core/client/lower.h"

#include <cstdint>

namespace kes::client {
namespace {

bool Even(char32_t r) { return r % 2 == 0; }

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // Latin-1.
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r < 0x100) return r;
  // Latin Extended-A.
  if (r <= 0x17F) {
    if (r == 0x130) return 'i';
    if (r == 0x178) return 0xFF;
    if ((r <= 0x12F || (r >= 0x132 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) && Even(r)) return r + 1;
    if (((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) && !Even(r)) return r + 1;
    return r;
  }
  // Latin Extended-B: the regular pairs and the digraphs.
  if (r <= 0x24F) {
    switch (r) {
      case 0x1C4: case 0x1C5: return 0x1C6;
      case 0x1C7: case 0x1C8: return 0x1C9;
      case 0x1CA: case 0x1CB: return 0x1CC;
      case 0x1F1: case 0x1F2: return 0x1F3;
      case 0x1F4: return 0x1F5;
      default: break;
    }
    if (r >= 0x1CD && r <= 0x1DC && !Even(r)) return r + 1;
    if (((r >= 0x1DE && r <= 0x1EF) || (r >= 0x1F8 && r <= 0x21F) || (r >= 0x222 && r <= 0x233) ||
         (r >= 0x246 && r <= 0x24F)) &&
        Even(r)) {
      return r + 1;
    }
    return r;
  }
  // Greek.
  if (r >= 0x370 && r <= 0x3FF) {
    if (r == 0x386) return 0x3AC;
    if (r >= 0x388 && r <= 0x38A) return r + 37;
    if (r == 0x38C) return 0x3CC;
    if (r == 0x38E || r == 0x38F) return r + 63;
    if ((r >= 0x391 && r <= 0x3A1) || (r >= 0x3A3 && r <= 0x3AB)) return r + 32;
    if (r >= 0x3D8 && r <= 0x3EF && Even(r)) return r + 1;
    return r;
  }
  // Cyrillic and Cyrillic Supplement.
  if (r >= 0x400 && r <= 0x52F) {
    if (r <= 0x40F) return r + 80;
    if (r <= 0x42F) return r + 32;
    if (r == 0x4C0) return 0x4CF;
    if (((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || r >= 0x4D0) && Even(r)) return r + 1;
    if (r >= 0x4C1 && r <= 0x4CE && !Even(r)) return r + 1;
    return r;
  }
  // Armenian.
  if (r >= 0x531 && r <= 0x556) return r + 48;
  // Latin Extended Additional.
  if (r >= 0x1E00 && r <= 0x1EFF) {
    if (r == 0x1E9E) return 0xDF;
    if ((r <= 0x1E95 || r >= 0x1EA0) && Even(r)) return r + 1;
    return r;
  }
  // Full-width Latin capitals.
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;
  return r;
}

bool Cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes one well-formed 2- or 3-byte sequence at s[i] (the ranges that hold letters we map);
// returns its length, or 0 when there is none.
size_t Decode(std::string_view s, size_t i, char32_t* r) {
  unsigned char c0 = static_cast<unsigned char>(s[i]);
  if (c0 >= 0xC2 && c0 <= 0xDF && i + 1 < s.size() && Cont(static_cast<unsigned char>(s[i + 1]))) {
    *r = static_cast<char32_t>((c0 & 0x1F) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3F));
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && i + 2 < s.size() && Cont(static_cast<unsigned char>(s[i + 1])) &&
      Cont(static_cast<unsigned char>(s[i + 2]))) {
    char32_t v = static_cast<char32_t>((c0 & 0x0F) << 12 | (static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6 |
                                       (static_cast<unsigned char>(s[i + 2]) & 0x3F));
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;  // overlong or surrogate
    *r = v;
    return 3;
  }
  return 0;
}

void Encode(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Calls f(pos, len, lower) for every character that lower-casing changes; stops when f returns true.
template <typename F>
bool ForEachUpper(std::string_view s, F&& f) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z' && f(i, 1, static_cast<char32_t>(c + 32))) return true;
      ++i;
      continue;
    }
    char32_t r = 0;
    size_t n = Decode(s, i, &r);
    if (n == 0) {
      ++i;
      continue;
    }
    char32_t l = LowerRune(r);
    if (l != r && f(i, n, l)) return true;
    i += n;
  }
  return false;
}

}  // namespace

bool HasUpper(std::string_view s) {
  return ForEachUpper(s, [](size_t, size_t, char32_t) { return true; });
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;
  ForEachUpper(s, [&](size_t pos, size_t len, char32_t lower) {
    out.append(s.substr(copied, pos - copied));
    Encode(out, lower);
    copied = pos + len;
    return false;
  });
  out.append(s.substr(copied));
  return out;
}

}  // namespace kes::client
