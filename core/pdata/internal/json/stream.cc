#include "core/pdata/internal/json/stream.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <memory>

#include "core/pdata/internal/json/base64.h"
#include "core/pdata/internal/json/pool.h"

namespace kes::pdata::json {
namespace {

constexpr size_t kInitialBuffer = 512;
constexpr size_t kInitialTracker = 32;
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

template <typename T>
inline void AppendInt(std::string& buf, T v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  buf.append(tmp, static_cast<size_t>(r.ptr - tmp));
}

template <typename F>
inline void AppendFloat(std::string& buf, F v) {
  if (std::isnan(v)) {
    buf.append("\"NaN\"", 5);
    return;
  }
  if (std::isinf(v)) {
    v > 0 ? buf.append("\"Infinity\"", 10) : buf.append("\"-Infinity\"", 11);
    return;
  }
  char tmp[64];
  const F a = std::fabs(v);
  if (a != 0 && (a < F(1e-6) || a >= F(1e21))) {
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
    buf.append(tmp, static_cast<size_t>(r.ptr - tmp));
    return;
  }
  // Plain notation. Below 2^digits every integer is exact and the fixed form is already the
  // shortest; above, the fixed form would print the exact binary value, so the shortest digits
  // are padded with zeros instead (123456789012345680000).
  constexpr F kExactIntegers = F(uint64_t{1} << std::numeric_limits<F>::digits);
  if (a < kExactIntegers) {
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed);
    buf.append(tmp, static_cast<size_t>(r.ptr - tmp));
    return;
  }
  auto r = std::to_chars(tmp, tmp + sizeof tmp, a, std::chars_format::scientific);
  const std::string_view sci(tmp, static_cast<size_t>(r.ptr - tmp));
  const size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exp);  // "e+XX": never negative here
  char digits[32];
  size_t nd = 0;
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits[nd++] = sci[i];
  }
  if (v < 0) buf.push_back('-');
  const size_t int_digits = static_cast<size_t>(exp) + 1;
  if (nd <= int_digits) {
    buf.append(digits, nd);
    buf.append(int_digits - nd, '0');
  } else {  // not reached for values of at least 2^digits, kept for safety
    buf.append(digits, int_digits);
    buf.push_back('.');
    buf.append(digits + int_digits, nd - int_digits);
  }
}

}  // namespace

Stream::Stream() {
  buf_.reserve(kInitialBuffer);
  tracker_.reserve(kInitialTracker);
}

void Stream::WriteString(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  buf_.push_back('"');
  while (p < end) {
    const char* run = p;
    while (p < end && kEscape[static_cast<unsigned char>(*p)] == 0) ++p;
    if (p != run) buf_.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    const char e = kEscape[c];
    if (e == 'u') {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      buf_.append(esc, 6);
    } else {
      const char esc[2] = {'\\', e};
      buf_.append(esc, 2);
    }
  }
  buf_.push_back('"');
}

void Stream::WriteInt32(int32_t v) { AppendInt(buf_, v); }
void Stream::WriteUint32(uint32_t v) { AppendInt(buf_, v); }

void Stream::WriteInt64(int64_t v) {
  buf_.push_back('"');
  AppendInt(buf_, v);
  buf_.push_back('"');
}

void Stream::WriteUint64(uint64_t v) {
  buf_.push_back('"');
  AppendInt(buf_, v);
  buf_.push_back('"');
}

void Stream::WriteFloat64(double v) { AppendFloat(buf_, v); }
void Stream::WriteFloat32(float v) { AppendFloat(buf_, v); }

void Stream::WriteBytes(std::string_view bytes) {
  buf_.push_back('"');
  AppendBase64(buf_, bytes);
  buf_.push_back('"');
}

void Stream::ReportError(const kes::Error& err) {
  if (!err) return;
  err_ = err_ ? kes::Join({err_, err}, "\n") : err;
}

void Stream::Reset() {
  buf_.clear();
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
