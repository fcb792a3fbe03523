#include "collection/pkg/pdatautil/hash.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/pdata/pcommon/slice.h"

namespace kes::pdatautil {
namespace {

namespace pi = pdata::internal;

constexpr uint8_t kExtraByte = 0xF3;
constexpr uint8_t kKeyPrefix = 0xF4;
constexpr uint8_t kValEmpty = 0xF5;
constexpr uint8_t kValBytesPrefix = 0xF6;
constexpr uint8_t kValStrPrefix = 0xF7;
constexpr uint8_t kValBoolTrue = 0xF8;
constexpr uint8_t kValBoolFalse = 0xF9;
constexpr uint8_t kValIntPrefix = 0xFA;
constexpr uint8_t kValDoublePrefix = 0xFB;
constexpr uint8_t kValMapPrefix = 0xFC;
constexpr uint8_t kValMapSuffix = 0xFD;
constexpr uint8_t kValSlicePrefix = 0xFE;
constexpr uint8_t kValSliceSuffix = 0xFF;

// Up to 8 bytes of s from offset at, big-endian, zero-padded: keys ordered by it are ordered
// byte-wise as far as those bytes go (a shorter key pads with zeros and sorts first or ties).
inline uint64_t Prefix8(std::string_view s, size_t at) {
  if (at + 8 <= s.size()) {
    uint64_t v;
    std::memcpy(&v, s.data() + at, 8);
    return __builtin_bswap64(v);
  }
  // Assembled in a register: a partial copy to memory read back whole stalls store forwarding.
  uint64_t v = 0;
  for (size_t k = 0; at + k < s.size(); ++k) v |= uint64_t{static_cast<uint8_t>(s[at + k])} << (56 - 8 * k);
  return v;
}

// Byte-wise order of a and b, given their first `at` bytes are equal: eight bytes at a time
// inline (keys are short; a library call per comparison dominated the sort).
inline bool KeyLess(std::string_view a, std::string_view b, size_t at) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = at; i < n; i += 8) {
    const uint64_t x = Prefix8(a, i);
    const uint64_t y = Prefix8(b, i);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// The encoding being built and the key stack shared by nested maps. One writer per thread: its
// buffers keep their capacity, so a call allocates nothing once they have grown to fit.
class HashWriter {
 public:
  HashWriter() : state_(XXH64_createState()) {
    buf_.resize(512);
    keys_buf_.reserve(16);
  }
  ~HashWriter() { XXH64_freeState(state_); }
  HashWriter(const HashWriter&) = delete;
  HashWriter& operator=(const HashWriter&) = delete;

  void Reset() { len_ = 0; }

  void WriteMapHash(pcommon::Map m) {
    if (m.orig() != nullptr) WriteMap(*m.orig());
  }
  void WriteValueHash(pcommon::Value v) {
    if (v.orig() != nullptr) {
      WriteValue(*v.orig());
    } else {
      Put(kValEmpty);
    }
  }

  // The records are read directly (the pdata wrappers would cost a call per value).
  void WriteMap(const std::vector<pi::KeyValue>& kvs) {
    if (kvs.empty()) return;
    const size_t start = keys_buf_.size();
    // Keys are sorted by their first 16 bytes as two integers, then 8 bytes at a time (KeyLess).
    for (const auto& kv : kvs) keys_buf_.push_back(KeyEntry{Prefix8(kv.Key, 0), Prefix8(kv.Key, 8), &kv});
    // Of entries with one key (possible in decoded data) the first in the map comes first (entries
    // lie in one array, so address order is map order), and its value stands for all of them, as
    // a lookup by key would give. std::sort: no temporary buffer.
    std::sort(keys_buf_.begin() + static_cast<std::ptrdiff_t>(start), keys_buf_.end(),
              [](const KeyEntry& a, const KeyEntry& b) {
                if (a.prefix != b.prefix) return a.prefix < b.prefix;
                if (a.prefix2 != b.prefix2) return a.prefix2 < b.prefix2;
                if (SameKey(a, b)) return a.kv < b.kv;
                return KeyLess(a.kv->Key, b.kv->Key, 16);
              });
    // Index access: nested maps push onto (and may reallocate) the same stack.
    const size_t end = keys_buf_.size();
    const pi::AnyValue* first_of_key = nullptr;
    for (size_t i = start; i < end; ++i) {
      const KeyEntry e = keys_buf_[i];
      if (i == start || !SameKey(keys_buf_[i - 1], e)) first_of_key = &e.kv->Value;
      Put(kKeyPrefix);
      AppendWithLength(e.kv->Key);
      WriteValue(*first_of_key);
    }
    keys_buf_.resize(start);
  }

  void WriteValue(const pi::AnyValue& v) {
    switch (v.Value.index()) {
      case pi::AnyValue::kValueStringValue:
        Put(kValStrPrefix);
        AppendWithLength(std::get<pi::AnyValue::kValueStringValue>(v.Value));
        break;
      case pi::AnyValue::kValueBoolValue:
        Put(std::get<pi::AnyValue::kValueBoolValue>(v.Value) ? kValBoolTrue : kValBoolFalse);
        break;
      case pi::AnyValue::kValueIntValue:
        AppendU64(kValIntPrefix, static_cast<uint64_t>(std::get<pi::AnyValue::kValueIntValue>(v.Value)));
        break;
      case pi::AnyValue::kValueDoubleValue:
        AppendU64(kValDoublePrefix, std::bit_cast<uint64_t>(std::get<pi::AnyValue::kValueDoubleValue>(v.Value)));
        break;
      case pi::AnyValue::kValueKvlistValue: {
        Put(kValMapPrefix);
        if (const pi::KeyValueList* l = v.GetKvlistValue()) WriteMap(l->Values);
        Put(kValMapSuffix);
        break;
      }
      case pi::AnyValue::kValueArrayValue: {
        Put(kValSlicePrefix);
        if (const pi::ArrayValue* a = v.GetArrayValue()) {
          for (const pi::AnyValue& e : a->Values) WriteValue(e);
        }
        Put(kValSliceSuffix);
        break;
      }
      case pi::AnyValue::kValueBytesValue:
        Put(kValBytesPrefix);
        AppendWithLength(std::get<pi::AnyValue::kValueBytesValue>(v.Value));
        break;
      default:  // no value, or a string-table index (read as empty, as the data model does)
        Put(kValEmpty);
        break;
    }
  }

  std::string_view Encoding() const { return std::string_view(reinterpret_cast<const char*>(buf_.data()), len_); }

  // h1 over the encoding and h2 over the encoding followed by the extra byte, in one pass: the
  // stream's state after the encoding gives h1 and, fed one more byte, h2.
  Hash HashSum128() {
    Hash r;
    XXH64_reset(state_, 0);
    XXH64_update(state_, buf_.data(), len_);
    const uint64_t h1 = XXH64_digest(state_);
    XXH64_update(state_, &kExtraByte, 1);
    const uint64_t h2 = XXH64_digest(state_);
    PutLE(r.data(), h1);
    PutLE(r.data() + 8, h2);
    return r;
  }

 private:
  // Room for n more bytes; the buffer doubles (and keeps its size for later calls).
  uint8_t* Grow(size_t n) {
    if (len_ + n > buf_.size()) buf_.resize(std::max(buf_.size() * 2, len_ + n));
    uint8_t* p = buf_.data() + len_;
    len_ += n;
    return p;
  }
  void Put(uint8_t b) { *Grow(1) = b; }
  // The length (unsigned LEB128: 7 bits a byte, low group first, high bit set on all but the last
  // byte), then the bytes: without it {"ab":"c"} and {"a":"bc"} would encode alike.
  void AppendWithLength(std::string_view s) {
    uint8_t* p = Grow(10 + s.size());
    uint64_t n = s.size();
    while (n >= 0x80) {
      *p++ = static_cast<uint8_t>(n | 0x80);
      n >>= 7;
    }
    *p++ = static_cast<uint8_t>(n);
    CopySmall(p, s.data(), s.size());
    len_ = static_cast<size_t>(p + s.size() - buf_.data());
  }
  // Short texts (most keys and values) by overlapping word moves that stay inside both ranges;
  // a library call per text cost more than the copy.
  static void CopySmall(uint8_t* d, const char* s, size_t n) {
    if (n >= 8 && n <= 16) {
      uint64_t a, b;
      std::memcpy(&a, s, 8);
      std::memcpy(&b, s + n - 8, 8);
      std::memcpy(d, &a, 8);
      std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
      uint32_t a, b;
      std::memcpy(&a, s, 4);
      std::memcpy(&b, s + n - 4, 4);
      std::memcpy(d, &a, 4);
      std::memcpy(d + n - 4, &b, 4);
    } else if (n < 4) {
      for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(s[i]);
    } else {
      std::memcpy(d, s, n);
    }
  }
  void AppendU64(uint8_t marker, uint64_t v) {
    uint8_t* p = Grow(9);
    p[0] = marker;
    PutLE(p + 1, v);
  }
  static void PutLE(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }

  struct KeyEntry {
    uint64_t prefix;   // Prefix8(key, 0)
    uint64_t prefix2;  // Prefix8(key, 8)
    const pi::KeyValue* kv;
  };
  // For entries whose prefixes are equal.
  static bool SameKey(const KeyEntry& a, const KeyEntry& b) {
    const std::string& x = a.kv->Key;
    const std::string& y = b.kv->Key;
    return a.prefix == b.prefix && a.prefix2 == b.prefix2 && x.size() == y.size() && (x.size() <= 16 || x == y);
  }

  XXH64_state_t* const state_;
  std::vector<uint8_t> buf_;  // the encoding is buf_[0, len_)
  size_t len_ = 0;
  std::vector<KeyEntry> keys_buf_;
};

HashWriter& Writer() {
  thread_local HashWriter w;
  w.Reset();
  return w;
}

}  // namespace

namespace internal {
void MapHashEncoding(pcommon::Map m, std::vector<uint8_t>& out) {
  HashWriter& w = Writer();
  w.WriteMapHash(m);
  const std::string_view e = w.Encoding();
  out.assign(e.begin(), e.end());
}
}  // namespace internal

Hash MapHash(pcommon::Map m) {
  if (m.Len() == 0) return Hash{};
  HashWriter& w = Writer();
  w.WriteMapHash(m);
  return w.HashSum128();
}

Hash ValueHash(pcommon::Value v) {
  HashWriter& w = Writer();
  w.WriteValueHash(v);
  return w.HashSum128();
}

}  // namespace kes::pdatautil
