#include "core/pdata/internal/json/stream.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <string_view>

#include "core/pdata/internal/json/base64.h"
#include "core/pdata/internal/json/pool.h"
#include "core/pdata/internal/json/scan.h"

namespace kes::pdata::json {
namespace {

constexpr size_t kInitialBuffer = 512;
constexpr size_t kInitialTracker = 32;
// Spare room is made (and zero-filled by the string) at least this much at a time.
constexpr size_t kGrowStep = 4096;
// A writer whose buffer grew beyond this is not kept in the pool.
constexpr size_t kMaxPooledBuffer = size_t{1} << 20;

constexpr char kHex[] = "0123456789abcdef";

// 0: copied as it is; otherwise the character after the backslash ('u' for \u00xx).
constexpr std::array<char, 256> MakeEscapeTable() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscape = MakeEscapeTable();

internal::FreeList<Stream>& StreamPool() {
  static internal::FreeList<Stream>* pool = new internal::FreeList<Stream>();  // never destroyed
  return *pool;
}

// Writes the JSON number form of a finite value at out; returns the end. Needs 64 bytes.
template <typename F>
char* FormatFloat(char* out, F v) {
  const F a = std::fabs(v);
  if (a != 0 && (a < F(1e-6) || a >= F(1e21))) {
    return std::to_chars(out, out + 64, v, std::chars_format::scientific).ptr;
  }
  // Plain notation from the shortest digits: d[.ddd]e±XX laid out without the exponent.
  char sci[64];
  const char* const sci_end = std::to_chars(sci, sci + sizeof sci, a, std::chars_format::scientific).ptr;
  char digits[32];
  int nd = 0;
  const char* p = sci;
  for (; p < sci_end && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  if (p < sci_end) {
    const bool neg = p[1] == '-';
    std::from_chars(p + 2, sci_end, exp);
    if (neg) exp = -exp;
  }
  if (std::signbit(v)) *out++ = '-';
  if (exp < 0) {  // 0.000ddd
    *out++ = '0';
    *out++ = '.';
    for (int i = -1; i > exp; --i) *out++ = '0';
    std::memcpy(out, digits, static_cast<size_t>(nd));
    return out + nd;
  }
  if (exp + 1 >= nd) {  // ddd000
    std::memcpy(out, digits, static_cast<size_t>(nd));
    out += nd;
    for (int i = nd; i <= exp; ++i) *out++ = '0';
    return out;
  }
  std::memcpy(out, digits, static_cast<size_t>(exp + 1));  // dd.ddd
  out += exp + 1;
  *out++ = '.';
  std::memcpy(out, digits + exp + 1, static_cast<size_t>(nd - exp - 1));
  return out + (nd - exp - 1);
}

template <typename F>
void WriteFloat(char* out, F v, char** cur) {
  if (std::isnan(v)) {
    std::memcpy(out, "\"NaN\"", 5);
    *cur = out + 5;
  } else if (std::isinf(v)) {
    if (v > 0) {
      std::memcpy(out, "\"Infinity\"", 10);
      *cur = out + 10;
    } else {
      std::memcpy(out, "\"-Infinity\"", 11);
      *cur = out + 11;
    }
  } else {
    *cur = FormatFloat(out, v);
  }
}

}  // namespace

Stream::Stream() {
  buf_.reserve(kInitialBuffer);
  tracker_.reserve(kInitialTracker);
}

void Stream::Grow(size_t n) {
  // After Buffer() the string itself is the output, whatever the caller did with it.
  const size_t len = cur_ != nullptr ? static_cast<size_t>(cur_ - buf_.data()) : buf_.size();
  size_t want = len + std::max(n, kGrowStep);
  if (len + n <= buf_.capacity()) {
    want = std::min(want, buf_.capacity());
  } else {
    want = std::max(want, 2 * buf_.capacity());
  }
  buf_.resize(want);
  cur_ = buf_.data() + len;
  end_ = buf_.data() + buf_.size();
}

std::string& Stream::Buffer() {
  if (cur_ != nullptr) {
    buf_.resize(static_cast<size_t>(cur_ - buf_.data()));
    cur_ = end_ = nullptr;
  }
  return buf_;
}

void Stream::WriteString(std::string_view s) {
  // Copy first, then look for bytes to escape in the copy, whole words at a time (the room asked
  // for leaves 16 readable bytes after it); most strings have none.
  const size_t n = s.size();
  char* out = Room(n + 2 + 16);
  *out++ = '"';
  if (n != 0) std::memcpy(out, s.data(), n);
  const size_t stop = internal::FindStringStopPadded(out, n);
  if (stop == n) [[likely]] {
    out[n] = '"';
    cur_ = out + n + 1;
    return;
  }
  cur_ = out + stop;
  WriteEscapedTail(s.substr(stop));
}

void Stream::WriteEscapedTail(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  char* out = cur_;
  for (;;) {
    const char* run = internal::FindStringStop(p, end);  // the bytes kEscape names
    if (run != p) {
      std::memcpy(out, p, static_cast<size_t>(run - p));
      out += run - p;
      p = run;
    }
    if (p == end) break;
    // An escape of up to 6 bytes in place of 1: make room for it, the rest and the closing quote.
    cur_ = out;
    out = Room(static_cast<size_t>(end - p) + 6);
    const auto c = static_cast<unsigned char>(*p++);
    const char e = kEscape[c];
    out[0] = '\\';
    if (e == 'u') {
      out[1] = 'u';
      out[2] = '0';
      out[3] = '0';
      out[4] = kHex[c >> 4];
      out[5] = kHex[c & 15];
      out += 6;
    } else {
      out[1] = e;
      out += 2;
    }
  }
  *out++ = '"';
  cur_ = out;
}

void Stream::WriteInt32(int32_t v) {
  char* out = Room(16);
  cur_ = std::to_chars(out, out + 16, v).ptr;
}

void Stream::WriteUint32(uint32_t v) {
  char* out = Room(16);
  cur_ = std::to_chars(out, out + 16, v).ptr;
}

void Stream::WriteInt64(int64_t v) {
  char* out = Room(24);
  *out = '"';
  out = std::to_chars(out + 1, out + 23, v).ptr;
  *out = '"';
  cur_ = out + 1;
}

void Stream::WriteUint64(uint64_t v) {
  char* out = Room(24);
  *out = '"';
  out = std::to_chars(out + 1, out + 23, v).ptr;
  *out = '"';
  cur_ = out + 1;
}

void Stream::WriteFloat64(double v) { WriteFloat(Room(64), v, &cur_); }
void Stream::WriteFloat32(float v) { WriteFloat(Room(64), v, &cur_); }

void Stream::WriteBytes(std::string_view bytes) {
  char* out = Room((bytes.size() + 2) / 3 * 4 + 2);
  *out++ = '"';
  out = EncodeBase64(out, bytes);
  *out++ = '"';
  cur_ = out;
}

void Stream::ReportError(const kes::Error& err) {
  if (!err) return;
  err_ = err_ ? kes::Join({err_, err}, "\n") : err;
}

void Stream::Reset() {
  buf_.clear();
  cur_ = end_ = nullptr;
  tracker_.clear();
  err_ = kes::Error();
}

Stream* BorrowStream() {
  std::unique_ptr<Stream> s = StreamPool().Take();
  s->Reset();
  return s.release();
}

void ReturnStream(Stream* s) {
  if (s == nullptr) return;
  std::unique_ptr<Stream> owned(s);
  if (owned->Buffer().capacity() > kMaxPooledBuffer) return;  // do not keep large buffers alive
  owned->Reset();
  StreamPool().Give(std::move(owned));
}

}  // namespace kes::pdata::json
