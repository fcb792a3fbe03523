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

// The encoding being built and the key stack shared by nested maps. One writer per thread: its
// buffers keep their capacity, so a call allocates nothing once they have grown to fit.
class HashWriter {
 public:
  HashWriter() {
    byte_buf_.reserve(512);
    keys_buf_.reserve(16);
  }

  void Reset() { byte_buf_.clear(); }

  void WriteMapHash(pcommon::Map m) {
    const size_t start = keys_buf_.size();
    pdata::internal::State* state = m.state();
    for (auto& kv : *m.orig()) keys_buf_.push_back(KeyEntry{kv.Key, &kv.Value});
    // Of entries with one key (possible in decoded data) the first in the map comes first (entries
    // lie in one array, so address order is map order), and its value stands for all of them, as
    // a lookup by key would give. std::sort: no temporary buffer.
    std::sort(keys_buf_.begin() + static_cast<std::ptrdiff_t>(start), keys_buf_.end(),
              [](const KeyEntry& a, const KeyEntry& b) { return a.key != b.key ? a.key < b.key : a.value < b.value; });
    // Index access: nested maps push onto (and may reallocate) the same stack.
    const size_t end = keys_buf_.size();
    pdata::internal::AnyValue* first_of_key = nullptr;
    for (size_t i = start; i < end; ++i) {
      const KeyEntry e = keys_buf_[i];
      if (i == start || keys_buf_[i - 1].key != e.key) first_of_key = e.value;
      byte_buf_.push_back(kKeyPrefix);
      AppendWithLength(e.key);
      WriteValueHash(pcommon::Value(first_of_key, state));
    }
    keys_buf_.resize(start);
  }

  void WriteValueHash(pcommon::Value v) {
    switch (v.Type()) {
      case pcommon::ValueType::Str:
        byte_buf_.push_back(kValStrPrefix);
        AppendWithLength(v.Str());
        break;
      case pcommon::ValueType::Bool:
        byte_buf_.push_back(v.Bool() ? kValBoolTrue : kValBoolFalse);
        break;
      case pcommon::ValueType::Int:
        byte_buf_.push_back(kValIntPrefix);
        AppendU64(static_cast<uint64_t>(v.Int()));
        break;
      case pcommon::ValueType::Double:
        byte_buf_.push_back(kValDoublePrefix);
        AppendU64(std::bit_cast<uint64_t>(v.Double()));
        break;
      case pcommon::ValueType::Map:
        byte_buf_.push_back(kValMapPrefix);
        WriteMapHash(v.Map());
        byte_buf_.push_back(kValMapSuffix);
        break;
      case pcommon::ValueType::Slice: {
        byte_buf_.push_back(kValSlicePrefix);
        pcommon::Slice s = v.Slice();
        for (int64_t i = 0; i < s.Len(); ++i) WriteValueHash(s.At(i));
        byte_buf_.push_back(kValSliceSuffix);
        break;
      }
      case pcommon::ValueType::Bytes:
        byte_buf_.push_back(kValBytesPrefix);
        AppendWithLength(*v.Bytes().orig());
        break;
      case pcommon::ValueType::Empty:
        byte_buf_.push_back(kValEmpty);
        break;
    }
  }

  const std::vector<uint8_t>& Encoding() const { return byte_buf_; }

  Hash HashSum128() {
    Hash r;
    const uint64_t h1 = XXH64(byte_buf_.data(), byte_buf_.size(), 0);
    byte_buf_.push_back(kExtraByte);
    const uint64_t h2 = XXH64(byte_buf_.data(), byte_buf_.size(), 0);
    PutLE(r.data(), h1);
    PutLE(r.data() + 8, h2);
    return r;
  }

 private:
  // The length (unsigned LEB128: 7 bits a byte, low group first, high bit set on all but the last
  // byte), then the bytes: without it {"ab":"c"} and {"a":"bc"} would encode alike.
  void AppendWithLength(std::string_view s) {
    uint64_t n = s.size();
    while (n >= 0x80) {
      byte_buf_.push_back(static_cast<uint8_t>(n | 0x80));
      n >>= 7;
    }
    byte_buf_.push_back(static_cast<uint8_t>(n));
    byte_buf_.insert(byte_buf_.end(), s.begin(), s.end());
  }
  void AppendU64(uint64_t v) {
    uint8_t b[8];
    PutLE(b, v);
    byte_buf_.insert(byte_buf_.end(), b, b + 8);
  }
  static void PutLE(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }

  struct KeyEntry {
    std::string_view key;
    pdata::internal::AnyValue* value;
  };

  std::vector<uint8_t> byte_buf_;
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
  out.assign(w.Encoding().begin(), w.Encoding().end());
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
