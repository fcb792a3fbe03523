#include "collection/pkg/pdatautil/hash.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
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

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t BigEndian64(uint64_t v) { return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v; }
inline uint32_t BigEndian32(uint32_t v) { return std::endian::native == std::endian::little ? __builtin_bswap32(v) : v; }

// Sixteen bytes as two integers, the first eight in hi.
struct Words {
  uint64_t hi, lo;
};

// The first 16 bytes of p[0, n) as two big-endian integers, zero-padded: keys ordered by them are
// ordered byte-wise as far as those bytes go (a shorter key pads with zeros and sorts first or
// ties). Read without touching a byte past the text: short texts are read as two overlapping
// words shifted into place (a byte loop per key cost more than the rest of the entry).
inline Words Prefix16(const char* p, size_t n) {
  if (n >= 16) return Words{BigEndian64(Load64(p)), BigEndian64(Load64(p + 8))};
  if (n >= 8) {
    // Bytes [n-8, n) with byte n-1 lowest: bytes [8, n) go to the top.
    return Words{BigEndian64(Load64(p)), (BigEndian64(Load64(p + n - 8)) << (8 * (15 - n))) << 8};
  }
  if (n >= 4) {
    const uint64_t a = BigEndian32(Load32(p));
    const uint64_t b = BigEndian32(Load32(p + n - 4));
    return Words{(a << 32) | (b << (8 * (8 - n))), 0};
  }
  if (n > 0) {
    const auto at = [p](size_t i) { return uint64_t{static_cast<uint8_t>(p[i])}; };
    return Words{(at(0) << 56) | (at(n / 2) << (56 - 8 * (n / 2))) | (at(n - 1) << (64 - 8 * n)), 0};
  }
  return Words{0, 0};
}

// The 16 bytes of s from offset at, as Prefix16 reads them (zeros past the end).
inline Words PrefixAt(std::string_view s, size_t at) {
  return at < s.size() ? Prefix16(s.data() + at, s.size() - at) : Words{0, 0};
}

// A key as sorted: 16 of its bytes, and the entry it came from. The sort compares keys whose
// first `off` bytes are known to be equal by the 16 bytes from `off` (0 at first; deeper for keys
// with a longer shared prefix).
struct KeyEntry {
  Words w;
  const pi::KeyValue* kv;

  uint64_t Word(int i) const { return i == 0 ? w.hi : w.lo; }
};

inline int Compare128(Words a, Words b) {
  if (a.hi != b.hi) return a.hi < b.hi ? -1 : 1;
  if (a.lo != b.lo) return a.lo < b.lo ? -1 : 1;
  return 0;
}

// Byte-wise order of a and b, given their first `at` bytes are equal: eight bytes at a time
// inline (keys are short; a library call per comparison dominated the sort).
inline bool KeyLessFrom(std::string_view a, std::string_view b, size_t at) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = at; i < n; i += 8) {
    const uint64_t x = Prefix16(a.data() + i, std::min<size_t>(8, a.size() - i)).hi;
    const uint64_t y = Prefix16(b.data() + i, std::min<size_t>(8, b.size() - i)).hi;
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Whether two keys equal in their first off+16 bytes (zero-padded) are one key.
inline bool SameKeyFrom(const std::string& x, const std::string& y, size_t off) {
  return x.size() == y.size() && (x.size() <= off + 16 || x == y);
}

// Byte-wise key order of entries whose w are taken at off; one key twice (possible in decoded
// data) keeps map order, which is address order as the entries lie in one array.
inline bool EntryLess(const KeyEntry& a, const KeyEntry& b, size_t off) {
  if (const int c = Compare128(a.w, b.w)) return c < 0;
  const std::string& x = a.kv->Key;
  const std::string& y = b.kv->Key;
  if (SameKeyFrom(x, y, off)) return a.kv < b.kv;
  return KeyLessFrom(x, y, off + 16);
}

// Buckets this small are finished by insertion (stable: entries in map order stay so).
constexpr size_t kInsertionSortMax = 32;
constexpr size_t kLanes = 4;

// Whether neighbours of a sorted bucket (w taken at off) hold one key twice.
bool HasDuplicates(const KeyEntry* e, size_t n, size_t off) {
  for (size_t i = 1; i < n; ++i) {
    if (Compare128(e[i - 1].w, e[i].w) == 0 && SameKeyFrom(e[i - 1].kv->Key, e[i].kv->Key, off)) return true;
  }
  return false;
}

void InsertionSort(KeyEntry* e, size_t n, size_t off) {
  for (size_t i = 1; i < n; ++i) {
    if (!EntryLess(e[i], e[i - 1], off)) continue;
    const KeyEntry x = e[i];
    size_t j = i;
    do {
      e[j] = e[j - 1];
      --j;
    } while (j > 0 && EntryLess(x, e[j - 1], off));
    e[j] = x;
  }
}

// The bits in which w of e[0, n) differ from the first one's.
inline Words PrefixDiff(const KeyEntry* e, size_t n) {
  Words d{0, 0};
  for (size_t i = 1; i < n; ++i) {
    d.hi |= e[i].w.hi ^ e[0].w.hi;
    d.lo |= e[i].w.lo ^ e[0].w.lo;
  }
  return d;
}

// Sorts n entries by key so that they end up at e; they are at tmp instead when in_tmp, and the
// other array is scratch of the same size. The keys' first off bytes are equal, w holds the 16
// from off and diff is their PrefixDiff. Returns whether a key occurs twice.
// A radix sort that starts each bucket at the first byte in which its keys differ (attribute keys
// share long prefixes), counts only the byte values that occur and moves the entries between the
// two arrays rather than back and forth; small buckets by insertion; keys alike in all 16 bytes
// go on with the next 16. Every step is stable, so one key twice stays in map order.
bool SortKeys(KeyEntry* e, KeyEntry* tmp, size_t n, bool in_tmp, Words diff, size_t off) {
  if (n <= kInsertionSortMax) {
    if (in_tmp) std::memcpy(e, tmp, n * sizeof(KeyEntry));
    InsertionSort(e, n, off);
    return HasDuplicates(e, n, off);
  }
  KeyEntry* from = in_tmp ? tmp : e;
  if ((diff.hi | diff.lo) == 0) {
    bool longer = false;
    for (size_t i = 0; i < n; ++i) longer |= from[i].kv->Key.size() > off + 16;
    if (longer) {
      for (size_t i = 0; i < n; ++i) from[i].w = PrefixAt(from[i].kv->Key, off + 16);
      return SortKeys(e, tmp, n, in_tmp, PrefixDiff(from, n), off + 16);
    }
    // Equal as far as the longest goes: the shorter first, one key twice in map order.
    if (in_tmp) std::memcpy(e, tmp, n * sizeof(KeyEntry));
    std::sort(e, e + n, [](const KeyEntry& a, const KeyEntry& b) {
      return a.kv->Key.size() != b.kv->Key.size() ? a.kv->Key.size() < b.kv->Key.size() : a.kv < b.kv;
    });
    for (size_t i = 1; i < n; ++i) {
      if (e[i - 1].kv->Key.size() == e[i].kv->Key.size()) return true;
    }
    return false;
  }
  KeyEntry* to = in_tmp ? e : tmp;
  const int word = diff.hi != 0 ? 0 : 1;
  const int shift = 56 - (std::countl_zero(word == 0 ? diff.hi : diff.lo) & ~7);
  const auto digit = [&](size_t i) { return static_cast<uint8_t>(from[i].Word(word) >> shift); };
  unsigned lo = 255, hi = 0;
  for (size_t i = 0; i < n; ++i) {
    lo = std::min<unsigned>(lo, digit(i));
    hi = std::max<unsigned>(hi, digit(i));
  }
  // The range is counted and scattered as four lanes (consecutive quarters), each with counters
  // of its own: a run of one byte value would otherwise wait on one counter for every entry.
  // Lane k's part of a bucket follows lane k-1's, so the order within a bucket stays the map's.
  // count[k][d] becomes where lane k writes bucket d, and after the scatter lane 3's is the end.
  uint32_t count[kLanes][256];
  for (auto& c : count) std::memset(&c[lo], 0, (hi - lo + 1) * sizeof(uint32_t));
  const size_t q = n / kLanes;
  const size_t rest = n - q * kLanes;  // lane kLanes-1 takes the remainder
  for (size_t j = 0; j < q; ++j) {
    for (size_t k = 0; k < kLanes; ++k) ++count[k][digit(k * q + j)];
  }
  for (size_t j = q; j < q + rest; ++j) ++count[kLanes - 1][digit((kLanes - 1) * q + j)];
  uint32_t at = 0;
  for (unsigned d = lo; d <= hi; ++d) {
    for (auto& c : count) {
      const uint32_t m = c[d];
      c[d] = at;
      at += m;
    }
  }
  for (size_t j = 0; j < q; ++j) {
    for (size_t k = 0; k < kLanes; ++k) to[count[k][digit(k * q + j)]++] = from[k * q + j];
  }
  for (size_t j = q; j < q + rest; ++j) {
    const size_t i = (kLanes - 1) * q + j;
    to[count[kLanes - 1][digit(i)]++] = from[i];
  }
  bool duplicates = false;
  at = 0;
  for (unsigned d = lo; d <= hi; ++d) {
    const uint32_t end = count[kLanes - 1][d];
    if (end > at) duplicates |= SortKeys(e + at, tmp + at, end - at, !in_tmp, PrefixDiff(to + at, end - at), off);
    at = end;
  }
  return duplicates;
}

// Up to this many ascending runs are merged pairwise (at most two passes).
constexpr size_t kMaxRuns = 4;

// The runs x[0, nx) and y[0, ny) merged into out; of alike entries x's come first.
void MergeTwo(const KeyEntry* x, size_t nx, const KeyEntry* y, size_t ny, KeyEntry* out) {
  size_t i = 0, j = 0;
  while (i < nx && j < ny) *out++ = EntryLess(y[j], x[i], 0) ? y[j++] : x[i++];
  while (i < nx) *out++ = x[i++];
  while (j < ny) *out++ = y[j++];
}

// Sorts e[0, n), ascending runs starting at run[0, k) (run[0] is 0), by merging neighbouring runs
// between e and tmp (stable: one key twice stays in map order).
void MergeRuns(KeyEntry* e, KeyEntry* tmp, size_t n, size_t* run, size_t k) {
  KeyEntry* from = e;
  KeyEntry* to = tmp;
  while (k > 1) {
    size_t merged = 0;
    for (size_t r = 0; r < k; r += 2) {
      const size_t a = run[r];
      const size_t m = r + 1 < k ? run[r + 1] : n;
      const size_t b = r + 2 < k ? run[r + 2] : n;
      MergeTwo(from + a, m - a, from + m, b - m, to + a);
      run[merged++] = a;
    }
    k = merged;
    std::swap(from, to);
  }
  if (from != e) std::memcpy(e, from, n * sizeof(KeyEntry));
}

// Per-thread state kept between calls: the hash state and the key stack shared by nested maps
// (with the sort's second array: a map is sorted before its nested maps are). They keep their
// capacity, so a call allocates nothing once they have grown to fit.
class Scratch {
 public:
  Scratch() : state_(NewState()), initial_(NewState()) {
    XXH64_reset(initial_.get(), 0);
    keys_.resize(64);
  }

  XXH64_state_t* state() { return state_.get(); }
  // The state as reset with seed 0, copied from a reset kept aside (the library's reset clears
  // the state field by field and cost as much as hashing a short encoding).
  void ResetState() { XXH64_copyState(state_.get(), initial_.get()); }
  size_t top() const { return top_; }
  KeyEntry& key(size_t i) { return keys_[i]; }
  // n more entries on the stack; entries below may move.
  KeyEntry* Push(size_t n) {
    if (top_ + n > keys_.size()) keys_.resize(std::max(keys_.size() * 2, top_ + n));
    KeyEntry* p = keys_.data() + top_;
    top_ += n;
    return p;
  }
  void Pop(size_t to) { top_ = to; }
  KeyEntry* Tmp(size_t n) {
    if (tmp_.size() < n) tmp_.resize(std::max(tmp_.size() * 2, n));
    return tmp_.data();
  }

 private:
  using State = std::unique_ptr<XXH64_state_t, decltype(&XXH64_freeState)>;
  static State NewState() {
    State s(XXH64_createState(), &XXH64_freeState);
    if (s == nullptr) throw std::bad_alloc();
    return s;
  }

  const State state_;
  const State initial_;
  std::vector<KeyEntry> keys_;  // the stack is keys_[0, top_)
  size_t top_ = 0;
  std::vector<KeyEntry> tmp_;
};

Scratch& ThreadScratch() {
  thread_local Scratch s;
  return s;
}

// Where the encoding goes: into the hash state, or (for tests and the benchmark) into a vector.
struct HashSink {
  XXH64_state_t* state;
  void Write(const uint8_t* p, size_t n) { XXH64_update(state, p, n); }
};
struct VectorSink {
  std::vector<uint8_t>* out;
  void Write(const uint8_t* p, size_t n) { out->insert(out->end(), p, p + n); }
};

// Writes the encoding in chunks through a small buffer of its own (on the caller's stack): the
// whole encoding is never held, and long texts go to the sink without being copied. Each writer
// takes the write position and returns it: a position kept in the object would be read back from
// memory after every byte stored (bytes may alias anything), a wait on every entry.
template <class Sink>
class Encoder {
 public:
  Encoder(Sink sink, Scratch& scratch) : sink_(sink), scratch_(scratch) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  uint8_t* begin() { return buf_; }
  // The bytes before p go to the sink; returns the buffer's start.
  uint8_t* Drain(uint8_t* p) {
    if (p != buf_) sink_.Write(buf_, static_cast<size_t>(p - buf_));
    return buf_;
  }

  // The records are read directly (the pdata wrappers would cost a call per value).
  uint8_t* WriteMap(uint8_t* p, const std::vector<pi::KeyValue>& kvs) {
    const size_t n = kvs.size();
    if (n == 0) return p;
    // One pass puts the keys' first 16 bytes onto the key stack and notes where the map's
    // ascending runs start: a map in key order (maps often are) is written as it stands, one in
    // a few runs (one appended to another) is merged, others are sorted. (The entries are written
    // word by word: a two-word value stored as words and read back as a pair waits until the
    // stores have left the processor, and copies of whole entries were compiled that way.)
    const size_t start = scratch_.top();
    KeyEntry* e = scratch_.Push(n);
    size_t run[kMaxRuns];
    size_t runs = 1;
    run[0] = 0;
    Words diff{0, 0};
    const Words first = Prefix16(kvs[0].Key.data(), kvs[0].Key.size());
    Words prev = first;
    for (size_t i = 0; i < n; ++i) {
      const Words w = i == 0 ? first : Prefix16(kvs[i].Key.data(), kvs[i].Key.size());
      e[i].w.hi = w.hi;
      e[i].w.lo = w.lo;
      e[i].kv = &kvs[i];
      if (i > 0) {
        const int c = Compare128(prev, w);
        // Keys alike in 16 bytes are compared in full; one key twice starts a run.
        if (c > 0 || (c == 0 && !KeyLessFrom(kvs[i - 1].Key, kvs[i].Key, 16))) {
          if (runs < kMaxRuns) run[runs] = i;
          ++runs;
        }
      }
      diff.hi |= w.hi ^ first.hi;
      diff.lo |= w.lo ^ first.lo;
      prev = w;
    }
    if (runs == 1) {
      scratch_.Pop(start);
      for (const pi::KeyValue& kv : kvs) p = WriteEntry(p, kv, kv.Value);
      return p;
    }
    bool duplicates;
    if (runs <= kMaxRuns) {
      MergeRuns(e, scratch_.Tmp(n), n, run, runs);
      duplicates = HasDuplicates(e, n, 0);
    } else {
      duplicates = SortKeys(e, scratch_.Tmp(n), n, false, diff, 0);
    }
    // Nested maps push onto (and may move) the same stack: entries are read by index.
    if (!duplicates) {
      for (size_t i = 0; i < n; ++i) {
        const pi::KeyValue& kv = *scratch_.key(start + i).kv;
        p = WriteEntry(p, kv, kv.Value);
      }
    } else {
      // Of entries with one key (possible in decoded data) the first in the map comes first, and
      // its value stands for all of them, as a lookup by key would give.
      const pi::KeyValue* first_of_key = nullptr;
      for (size_t i = 0; i < n; ++i) {
        const pi::KeyValue& kv = *scratch_.key(start + i).kv;
        if (first_of_key == nullptr || first_of_key->Key != kv.Key) first_of_key = &kv;
        p = WriteEntry(p, kv, first_of_key->Value);
      }
    }
    scratch_.Pop(start);
    return p;
  }

  // Scalars inline (strings, the most common, tested first); maps and slices through a call.
  [[gnu::always_inline]] uint8_t* WriteValue(uint8_t* p, const pi::AnyValue& v) {
    if (const std::string* str = std::get_if<pi::AnyValue::kValueStringValue>(&v.Value)) {
      return PutText(p, kValStrPrefix, *str);
    }
    switch (v.Value.index()) {
      case pi::AnyValue::kValueBoolValue:
        return Put(p, *std::get_if<pi::AnyValue::kValueBoolValue>(&v.Value) ? kValBoolTrue : kValBoolFalse);
      case pi::AnyValue::kValueIntValue:
        return PutU64(p, kValIntPrefix, static_cast<uint64_t>(*std::get_if<pi::AnyValue::kValueIntValue>(&v.Value)));
      case pi::AnyValue::kValueDoubleValue:
        return PutU64(p, kValDoublePrefix,
                      std::bit_cast<uint64_t>(*std::get_if<pi::AnyValue::kValueDoubleValue>(&v.Value)));
      case pi::AnyValue::kValueKvlistValue:
      case pi::AnyValue::kValueArrayValue:
        return WriteNested(p, v);
      case pi::AnyValue::kValueBytesValue:
        return PutText(p, kValBytesPrefix, *std::get_if<pi::AnyValue::kValueBytesValue>(&v.Value));
      default:  // no value, or a string-table index (read as empty, as the data model does)
        return Put(p, kValEmpty);
    }
  }

  uint8_t* WriteEmpty(uint8_t* p) { return Put(p, kValEmpty); }

 private:
  static constexpr size_t kStripe = 32;
  static constexpr size_t kDrainAt = 256;
  static constexpr size_t kBufSize = 2 * kDrainAt + kStripe;
  // Texts up to this size are copied into the buffer; longer ones are handed to the sink as they are.
  static constexpr size_t kCopyMax = kDrainAt - 16;
  static constexpr size_t kMaxLength = 10;  // unsigned LEB128 of 64 bits

  [[gnu::always_inline]] uint8_t* WriteEntry(uint8_t* p, const pi::KeyValue& kv, const pi::AnyValue& v) {
    return WriteValue(PutText(p, kKeyPrefix, kv.Key), v);
  }

  [[gnu::noinline]] uint8_t* WriteNested(uint8_t* p, const pi::AnyValue& v) {
    if (v.Value.index() == pi::AnyValue::kValueKvlistValue) {
      p = Put(p, kValMapPrefix);
      if (const pi::KeyValueList* l = v.GetKvlistValue()) p = WriteMap(p, l->Values);
      return Put(p, kValMapSuffix);
    }
    p = Put(p, kValSlicePrefix);
    if (const pi::ArrayValue* a = v.GetArrayValue()) {
      for (const pi::AnyValue& e : a->Values) p = WriteValue(p, e);
    }
    return Put(p, kValSliceSuffix);
  }

  // Room for n more bytes at p (n <= kBufSize - kStripe). The buffer goes to the sink in short
  // pieces of whole 32-byte stripes (the rest moves to the front): the hash of one piece is a
  // chain of multiplications that the processor runs while the next piece is being written,
  // and the hash state never has to collect a partial stripe.
  uint8_t* Room(uint8_t* p, size_t n) {
    if (static_cast<size_t>(p - buf_) + n <= kDrainAt) return p;
    const size_t used = static_cast<size_t>(p - buf_);
    const size_t whole = used & ~(kStripe - 1);
    if (whole != 0) sink_.Write(buf_, whole);
    std::memmove(buf_, buf_ + whole, used - whole);
    return buf_ + (used - whole);
  }
  uint8_t* Put(uint8_t* p, uint8_t b) {
    p = Room(p, 1);
    *p = b;
    return p + 1;
  }
  uint8_t* PutU64(uint8_t* p, uint8_t marker, uint64_t v) {
    p = Room(p, 9);
    p[0] = marker;
    for (int i = 0; i < 8; ++i) p[1 + i] = static_cast<uint8_t>(v >> (8 * i));
    return p + 9;
  }
  // The marker, the length (unsigned LEB128: 7 bits a byte, low group first, high bit set on all
  // but the last byte), then the bytes: without the length {"ab":"c"} and {"a":"bc"} would
  // encode alike.
  [[gnu::always_inline]] uint8_t* PutText(uint8_t* p, uint8_t marker, std::string_view s) {
    const bool copy = s.size() <= kCopyMax;
    p = Room(p, 1 + kMaxLength + (copy ? s.size() : 0));
    *p++ = marker;
    uint64_t n = s.size();
    while (n >= 0x80) {
      *p++ = static_cast<uint8_t>(n | 0x80);
      n >>= 7;
    }
    *p++ = static_cast<uint8_t>(n);
    if (copy) {
      CopySmall(p, s.data(), s.size());
      return p + s.size();
    }
    p = Drain(p);
    sink_.Write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    return p;
  }
  // Short texts (most keys and values) by overlapping word moves that stay inside both ranges;
  // a library call per text cost more than the copy.
  static void CopySmall(uint8_t* d, const char* s, size_t n) {
    if (n > 16 && n <= 32) {
      uint8_t a[16], b[16];
      std::memcpy(a, s, 16);
      std::memcpy(b, s + n - 16, 16);
      std::memcpy(d, a, 16);
      std::memcpy(d + n - 16, b, 16);
    } else if (n >= 8 && n <= 16) {
      const uint64_t a = Load64(s), b = Load64(s + n - 8);
      std::memcpy(d, &a, 8);
      std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
      const uint32_t a = Load32(s), b = Load32(s + n - 4);
      std::memcpy(d, &a, 4);
      std::memcpy(d + n - 4, &b, 4);
    } else if (n < 4) {
      for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(s[i]);
    } else {
      std::memcpy(d, s, n);
    }
  }

  Sink sink_;
  Scratch& scratch_;
  uint8_t buf_[kBufSize];
};

// h1 over the encoding and h2 over the encoding followed by the extra byte, in one pass: the
// stream's state after the encoding gives h1 and, fed one more byte, h2.
template <class Write>
Hash HashSum128(Write write) {
  Scratch& s = ThreadScratch();
  s.ResetState();
  {
    Encoder<HashSink> enc(HashSink{s.state()}, s);
    enc.Drain(write(enc));
  }
  const uint64_t h1 = XXH64_digest(s.state());
  XXH64_update(s.state(), &kExtraByte, 1);
  const uint64_t h2 = XXH64_digest(s.state());
  Hash r;
  for (int i = 0; i < 8; ++i) {
    r[i] = static_cast<uint8_t>(h1 >> (8 * i));
    r[8 + i] = static_cast<uint8_t>(h2 >> (8 * i));
  }
  return r;
}

}  // namespace

namespace internal {
void MapHashEncoding(pcommon::Map m, std::vector<uint8_t>& out) {
  out.clear();
  if (m.orig() == nullptr) return;
  Encoder<VectorSink> enc(VectorSink{&out}, ThreadScratch());
  enc.Drain(enc.WriteMap(enc.begin(), *m.orig()));
}
}  // namespace internal

Hash MapHash(pcommon::Map m) {
  if (m.Len() == 0) return Hash{};
  return HashSum128([&](auto& enc) { return enc.WriteMap(enc.begin(), *m.orig()); });
}

Hash ValueHash(pcommon::Value v) {
  return HashSum128([&](auto& enc) {
    return v.orig() != nullptr ? enc.WriteValue(enc.begin(), *v.orig()) : enc.WriteEmpty(enc.begin());
  });
}

}  // namespace kes::pdatautil
