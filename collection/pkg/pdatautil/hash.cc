#include "collection/pkg/pdatautil/hash.h"

// The hash is compiled into this file (the library's inline mode): a call into the shared
// library per piece kept its state in memory between stripes. (GCC 12 follows the inlined update
// into branches that a one-byte input never takes and warns about them.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#define XXH_INLINE_ALL
#include <xxhash.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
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
  size_t len;  // the key's size

  uint64_t Word(int i) const { return i == 0 ? w.hi : w.lo; }
};

// The words as one number: ordered as the bytes they were read from.
inline unsigned __int128 Wide(Words w) { return (static_cast<unsigned __int128>(w.hi) << 64) | w.lo; }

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
inline bool SameKeyFrom(const KeyEntry& x, const KeyEntry& y, size_t off) {
  return x.len == y.len && (x.len <= off + 16 || x.kv->Key == y.kv->Key);
}

// Byte-wise key order of entries whose w are taken at off; one key twice (possible in decoded
// data) keeps map order, which is address order as the entries lie in one array.
inline bool EntryLess(const KeyEntry& a, const KeyEntry& b, size_t off) {
  if (const int c = Compare128(a.w, b.w)) return c < 0;
  if (SameKeyFrom(a, b, off)) return a.kv < b.kv;
  return KeyLessFrom(a.kv->Key, b.kv->Key, off + 16);
}

// Buckets this small are finished by insertion (stable: entries in map order stay so).
constexpr size_t kInsertionSortMax = 32;
constexpr size_t kLanes = 4;

// Whether neighbours of a sorted bucket (w taken at off) hold one key twice.
bool HasDuplicates(const KeyEntry* e, size_t n, size_t off) {
  for (size_t i = 1; i < n; ++i) {
    if (Compare128(e[i - 1].w, e[i].w) == 0 && SameKeyFrom(e[i - 1], e[i], off)) return true;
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
    for (size_t i = 0; i < n; ++i) longer |= from[i].len > off + 16;
    if (longer) {
      for (size_t i = 0; i < n; ++i) from[i].w = PrefixAt(from[i].kv->Key, off + 16);
      const bool duplicates = SortKeys(e, tmp, n, in_tmp, PrefixDiff(from, n), off + 16);
      // The entries' words back at the key's start (the writer takes short keys from them).
      for (size_t i = 0; i < n; ++i) e[i].w = Prefix16(e[i].kv->Key.data(), e[i].len);
      return duplicates;
    }
    // Equal as far as the longest goes: the shorter first, one key twice in map order.
    if (in_tmp) std::memcpy(e, tmp, n * sizeof(KeyEntry));
    std::sort(e, e + n, [](const KeyEntry& a, const KeyEntry& b) {
      return a.len != b.len ? a.len < b.len : a.kv < b.kv;
    });
    for (size_t i = 1; i < n; ++i) {
      if (e[i - 1].len == e[i].len) return true;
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

// The runs x[0, nx) and y[0, ny) merged into out; of alike entries x's come first. Entries are
// picked without a branch on their order (which is as good as random between two runs); keys
// alike in 16 bytes take a branch of their own, and set duplicates when they are one key.
void MergeTwo(const KeyEntry* x, size_t nx, const KeyEntry* y, size_t ny, KeyEntry* out, bool& duplicates) {
  const KeyEntry* const x_end = x + nx;
  const KeyEntry* const y_end = y + ny;
  while (x != x_end && y != y_end) {
    bool take_y;
    if (x->w.hi == y->w.hi && x->w.lo == y->w.lo) [[unlikely]] {
      take_y = EntryLess(*y, *x, 0);
      duplicates |= SameKeyFrom(*x, *y, 0);
    } else {
      take_y = Wide(y->w) < Wide(x->w);
    }
    *out++ = *(take_y ? y : x);
    y += take_y;
    x += !take_y;
  }
  while (x != x_end) *out++ = *x++;
  while (y != y_end) *out++ = *y++;
}

// Sorts a[0, n), ascending runs starting at run[0, k) (run[0] is 0, k > 1), by merging
// neighbouring runs between a and b; returns the array that holds the result and sets duplicates
// when a key occurs twice. Stable: one key twice stays in map order. (Keys within a run are
// strictly ascending, so each key twice meets its twin in a merge.)
KeyEntry* MergeRuns(KeyEntry* a, KeyEntry* b, size_t n, size_t* run, size_t k, bool& duplicates) {
  KeyEntry* from = a;
  KeyEntry* to = b;
  while (k > 1) {
    size_t merged = 0;
    for (size_t r = 0; r < k; r += 2) {
      const size_t lo = run[r];
      const size_t mid = r + 1 < k ? run[r + 1] : n;
      const size_t hi = r + 2 < k ? run[r + 2] : n;
      MergeTwo(from + lo, mid - lo, from + mid, hi - mid, to + lo, duplicates);
      run[merged++] = lo;
    }
    k = merged;
    std::swap(from, to);
  }
  return from;
}

// The key stack shared by nested maps, kept per thread between calls: a map's entries stay where
// they are while its nested maps push theirs (the writer walks them by pointer), so it grows by
// blocks rather than by moving. Blocks are kept, so a call allocates nothing once they have grown
// to fit.
class KeyStack {
 public:
  struct Mark {
    size_t block, used;
  };
  KeyStack() { blocks_.emplace_back(256); }

  Mark mark() const { return Mark{block_, used_}; }
  // n more entries, side by side.
  KeyEntry* Push(size_t n) {
    if (used_ + n > blocks_[block_].size) [[unlikely]] NextBlock(n);
    KeyEntry* p = blocks_[block_].data.get() + used_;
    used_ += n;
    return p;
  }
  void Pop(Mark m) {
    block_ = m.block;
    used_ = m.used;
  }

 private:
  struct Block {
    explicit Block(size_t n) : data(new KeyEntry[n]), size(n) {}
    std::unique_ptr<KeyEntry[]> data;
    size_t size;
  };

  void NextBlock(size_t n) {
    const size_t grown = std::max(n, 2 * blocks_[block_].size);
    ++block_;
    used_ = 0;
    if (block_ == blocks_.size()) {
      blocks_.emplace_back(grown);
    } else if (blocks_[block_].size < n) {
      blocks_[block_] = Block(grown);  // above the top: nothing in it is in use
    }
  }

  std::vector<Block> blocks_;
  size_t block_ = 0;  // the top is blocks_[block_] at used_
  size_t used_ = 0;
};

KeyStack& ThreadKeys() {
  thread_local KeyStack s;
  return s;
}

// Where the encoding goes: into a hash state, or (for tests and the benchmark) into a vector.
struct HashSink {
  XXH64_state_t state;
  // The state as reset with seed 0, copied from one kept aside (the reset clears the state field
  // by field and cost as much as hashing a short encoding).
  HashSink() : state(Initial()) {}
  static const XXH64_state_t& Initial() {
    static const XXH64_state_t s = [] {
      XXH64_state_t r;
      XXH64_reset(&r, 0);
      return r;
    }();
    return s;
  }
  // Hashed in a copy on the stack: the library updates the state after every stripe, and with the
  // state where the bytes might be, each update would be stored and read back.
  void Write(const uint8_t* p, size_t n) {
    XXH64_state_t s = state;
    XXH64_update(&s, p, n);
    state = s;
  }
};
struct VectorSink {
  std::vector<uint8_t>* out;
  void Write(const uint8_t* p, size_t n) { out->insert(out->end(), p, p + n); }
};

inline void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
// Writes the encoding in chunks through a small buffer of its own (on the caller's stack): the
// whole encoding is never held, and long texts go to the sink without being copied. Each writer
// takes the write position and returns it: a position kept in the object would be read back from
// memory after every byte stored (bytes may alias anything), a wait on every entry.
template <class Sink>
class Encoder {
 public:
  Encoder(Sink& sink, KeyStack& keys) : sink_(sink), keys_(keys) {}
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
    // One pass puts each key's size and first 16 bytes onto the key stack and notes where the
    // map's ascending runs start: a map in key order (maps often are) is written as it stands,
    // one in two runs (one appended to another) is merged as it is written, one in a few runs is
    // merged first, others are sorted. The stack holds a second array of n entries for the sort.
    const KeyStack::Mark mark = keys_.mark();
    KeyEntry* const e = keys_.Push(2 * n);
    size_t run[kMaxRuns];
    size_t runs = 1;
    run[0] = 0;
    Words prev = Prefix16(kvs[0].Key.data(), kvs[0].Key.size());
    e[0].w = prev;
    e[0].kv = &kvs[0];
    e[0].len = kvs[0].Key.size();
    for (size_t i = 1; i < n; ++i) {
      const size_t len = kvs[i].Key.size();
      const Words w = Prefix16(kvs[i].Key.data(), len);
      e[i].w.hi = w.hi;
      e[i].w.lo = w.lo;
      e[i].kv = &kvs[i];
      e[i].len = len;
      // Keys alike in 16 bytes are compared in full; one key twice starts a run.
      if (Wide(prev) >= Wide(w)) [[unlikely]] {
        if (Wide(prev) > Wide(w) || !KeyLessFrom(kvs[i - 1].Key, kvs[i].Key, 16)) {
          if (runs < kMaxRuns) run[runs] = i;
          ++runs;
        }
      }
      prev = w;
    }
    if (runs == 1) {
      p = WriteSorted(p, e, n, false);
    } else if (runs == 2) {
      p = WriteMerged(p, e, run[1], e + run[1], n - run[1]);
    } else {
      bool duplicates = false;
      const KeyEntry* sorted = e;
      if (runs <= kMaxRuns) {
        sorted = MergeRuns(e, e + n, n, run, runs, duplicates);
      } else {
        duplicates = SortKeys(e, e + n, n, false, PrefixDiff(e, n), 0);
      }
      p = WriteSorted(p, sorted, n, duplicates);
    }
    keys_.Pop(mark);
    return p;
  }

  // A value anywhere (in a slice, or alone).
  uint8_t* WriteValue(uint8_t* p, const pi::AnyValue& v) { return WriteValueIn(Room(p, kShortValue), v, kShortValue); }

  uint8_t* WriteEmpty(uint8_t* p) { return Put(p, kValEmpty); }

 private:
  static constexpr size_t kStripe = 32;
  static constexpr size_t kDrainAt = 256;
  // Texts up to this size are copied into the buffer; longer ones are handed to the sink as they are.
  static constexpr size_t kCopyMax = 240;
  static constexpr size_t kMaxLength = 10;  // unsigned LEB128 of 64 bits
  static constexpr size_t kMaxPiece = 1 + kMaxLength + kCopyMax;
  // Room taken for any scalar, and texts of up to 32 bytes (marker and one length byte).
  static constexpr size_t kShortValue = 2 + 32;
  // After a drain less than a stripe is left, and a piece may follow; 16 bytes are stored past a
  // short key, and a drain moves a whole stripe's worth.
  static constexpr size_t kBufSize = std::max(kDrainAt, kStripe + kMaxPiece) + 16 + kStripe;

  // The entries e[0, n) in key order. Of entries with one key (possible in decoded data) the
  // first in the map comes first, and its value stands for all of them, as a lookup by key
  // would give.
  uint8_t* WriteSorted(uint8_t* p, const KeyEntry* e, size_t n, bool duplicates) {
    if (!duplicates) {
      for (size_t i = 0; i < n; ++i) p = WriteEntry(p, e[i], e[i].kv->Value);
      return p;
    }
    const pi::KeyValue* first_of_key = nullptr;
    for (size_t i = 0; i < n; ++i) {
      if (first_of_key == nullptr || first_of_key->Key != e[i].kv->Key) first_of_key = e[i].kv;
      p = WriteEntry(p, e[i], first_of_key->Value);
    }
    return p;
  }

  // Two runs in strictly ascending key order, x before y in the map, merged as they are written:
  // the next entry is picked without a branch on the keys' order (which is as good as random
  // between two runs); keys alike in 16 bytes take a branch of their own. One key in both runs
  // is written twice with x's value.
  uint8_t* WriteMerged(uint8_t* p, const KeyEntry* x, size_t nx, const KeyEntry* y, size_t ny) {
    const KeyEntry* const x_end = x + nx;
    const KeyEntry* const y_end = y + ny;
    while (x != x_end && y != y_end) {
      bool take_y;
      if (x->w.hi == y->w.hi && x->w.lo == y->w.lo) [[unlikely]] {
        if (SameKeyFrom(*x, *y, 0)) {
          p = WriteEntry(p, *x, x->kv->Value);
          p = WriteEntry(p, *y, x->kv->Value);
          ++x;
          ++y;
          continue;
        }
        take_y = KeyLessFrom(y->kv->Key, x->kv->Key, 16);
      } else {
        take_y = Wide(y->w) < Wide(x->w);
      }
      // As likely as not: a conditional move, not a branch.
      const KeyEntry* k = __builtin_expect_with_probability(take_y, true, 0.5) ? y : x;
      y += take_y;
      x += !take_y;
      p = WriteEntry(p, *k, k->kv->Value);
    }
    for (; x != x_end; ++x) p = WriteEntry(p, *x, x->kv->Value);
    for (; y != y_end; ++y) p = WriteEntry(p, *y, y->kv->Value);
    return p;
  }

  // An entry: one check for room covers a key of up to 16 bytes (most are) and any scalar or
  // short text after it. Such a key is stored whole from the words it was sorted by, without
  // reading the key again.
  // (The entry's fields are read once into locals: each byte stored may alias them.)
  [[gnu::always_inline]] uint8_t* WriteEntry(uint8_t* p, const KeyEntry& k, const pi::AnyValue& v) {
    const size_t len = k.len;
    if (len <= 16) [[likely]] {
      const uint64_t hi = k.w.hi, lo = k.w.lo;
      p = Room(p, 2 + 16 + kShortValue);
      p[0] = kKeyPrefix;
      p[1] = static_cast<uint8_t>(len);
      Store64(p + 2, BigEndian64(hi));
      Store64(p + 10, BigEndian64(lo));
      return WriteValueIn(p + 2 + len, v, kShortValue);
    }
    p = PutText(p, kKeyPrefix, k.kv->Key);
    return WriteValueIn(Room(p, kShortValue), v, kShortValue);
  }

  // A value at p, with room for `room` (at least kShortValue) bytes there: scalars and short
  // texts inline (strings, the most common, tested first), maps and slices through a call.
  [[gnu::always_inline]] uint8_t* WriteValueIn(uint8_t* p, const pi::AnyValue& v, size_t room) {
    if (const std::string* str = std::get_if<pi::AnyValue::kValueStringValue>(&v.Value)) {
      return PutTextIn(p, kValStrPrefix, *str, room);
    }
    switch (v.Value.index()) {
      case pi::AnyValue::kValueBoolValue:
        *p = *std::get_if<pi::AnyValue::kValueBoolValue>(&v.Value) ? kValBoolTrue : kValBoolFalse;
        return p + 1;
      case pi::AnyValue::kValueIntValue:
        return PutU64In(p, kValIntPrefix, static_cast<uint64_t>(*std::get_if<pi::AnyValue::kValueIntValue>(&v.Value)));
      case pi::AnyValue::kValueDoubleValue:
        return PutU64In(p, kValDoublePrefix,
                        std::bit_cast<uint64_t>(*std::get_if<pi::AnyValue::kValueDoubleValue>(&v.Value)));
      case pi::AnyValue::kValueKvlistValue:
      case pi::AnyValue::kValueArrayValue:
        return WriteNested(p, v);
      case pi::AnyValue::kValueBytesValue:
        return PutTextIn(p, kValBytesPrefix, *std::get_if<pi::AnyValue::kValueBytesValue>(&v.Value), room);
      default:  // no value, or a string-table index (read as empty, as the data model does)
        *p = kValEmpty;
        return p + 1;
    }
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

  // Room for n more bytes at p (n <= kMaxPiece). The buffer goes to the sink in short pieces of
  // whole 32-byte stripes (the rest, less than a stripe, moves to the front): the hash of one
  // piece is a chain of multiplications that the processor runs while the next piece is being
  // written, and the hash state never has to collect a partial stripe.
  [[gnu::always_inline]] uint8_t* Room(uint8_t* p, size_t n) {
    if (static_cast<size_t>(p - buf_) + n <= kDrainAt) [[likely]] return p;
    return Flush(p);
  }
  [[gnu::noinline]] uint8_t* Flush(uint8_t* p) {
    const size_t used = static_cast<size_t>(p - buf_);
    const size_t whole = used & ~(kStripe - 1);
    if (whole == 0) return p;
    sink_.Write(buf_, whole);
    uint8_t rest[kStripe];  // less than a stripe; copied whole (fixed sizes need no call)
    std::memcpy(rest, buf_ + whole, kStripe);
    std::memcpy(buf_, rest, kStripe);
    return buf_ + (used - whole);
  }
  uint8_t* Put(uint8_t* p, uint8_t b) {
    p = Room(p, 1);
    *p = b;
    return p + 1;
  }
  static uint8_t* PutU64In(uint8_t* p, uint8_t marker, uint64_t v) {
    p[0] = marker;
    if constexpr (std::endian::native == std::endian::little) {
      Store64(p + 1, v);
    } else {
      for (int i = 0; i < 8; ++i) p[1 + i] = static_cast<uint8_t>(v >> (8 * i));
    }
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
  // A text at p with room for `room` bytes there: a short one (most are) directly, others as
  // PutText writes them.
  [[gnu::always_inline]] uint8_t* PutTextIn(uint8_t* p, uint8_t marker, std::string_view s, size_t room) {
    const size_t n = s.size();
    static_assert(kShortValue - 2 < 0x80);  // one length byte
    if (n <= room - 2) [[likely]] {
      p[0] = marker;
      p[1] = static_cast<uint8_t>(n);
      CopySmall(p + 2, s.data(), n);
      return p + 2 + n;
    }
    return PutText(p, marker, s);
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

  Sink& sink_;
  KeyStack& keys_;
  uint8_t buf_[kBufSize];
};

// h1 over the encoding and h2 over the encoding followed by the extra byte, in one pass: the
// stream's state after the encoding gives h1 and, fed one more byte, h2.
template <class Write>
Hash HashSum128(Write write) {
  HashSink sink;
  {
    Encoder<HashSink> enc(sink, ThreadKeys());
    enc.Drain(write(enc));
  }
  const uint64_t h1 = XXH64_digest(&sink.state);
  XXH64_update(&sink.state, &kExtraByte, 1);
  const uint64_t h2 = XXH64_digest(&sink.state);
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
  VectorSink sink{&out};
  Encoder<VectorSink> enc(sink, ThreadKeys());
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
