/*
 * Checks the map and value hashes at two levels: the exact bytes of the canonical encoding, and
 * the 16 bytes hashed from them. Expected recomputes a hash from encoded bytes, so a test that
 * knows the encoding knows the hash too. Encodings come from hand-written literals or from
 * RefEncoding, a slow, plain encoder run beside the real one on generated maps, and the xxhsum
 * command gives a second opinion on the hashing itself. The random tests use fixed seeds, so a
 * failing round or case comes back on the next run.
 */
#include "collection/pkg/pdatautil/hash.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/pdata/pcommon/slice.h"
#include "tools/testmain/command.h"
#include "tools/testmain/peer.h"

namespace kes::pdatautil {
namespace {

// Lowest byte first: the cast keeps the low 8 bits of each shift, so 0x0102030405060708 gives 08
// 07 06 05 04 03 02 01 on a host of either byte order.
std::string LE(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// The 16 bytes are two XXH64 values with seed 0, both little-endian: bytes 0 to 7 cover the
// encoding, bytes 8 to 15 the encoding with one 0xF3 byte appended. A literal passed here becomes
// a std::string up to its first zero byte, so encodings that hold zeros must be built with LE or
// explicit lengths.
Hash Expected(const std::string& enc) {
  Hash h;
  std::string a = LE(XXH64(enc.data(), enc.size(), 0));
  std::string ext = enc + "\xF3";
  std::string b = LE(XXH64(ext.data(), ext.size(), 0));
  for (int i = 0; i < 8; ++i) {
    h[i] = static_cast<uint8_t>(a[i]);
    h[8 + i] = static_cast<uint8_t>(b[i]);
  }
  return h;
}

// The all-zero result belongs to a map without entries alone; one key with an empty value already
// goes through the hash.
TEST(MapHashTest, EmptyMapIsZero) {
  auto m = pcommon::NewMap();
  EXPECT_EQ(MapHash(m), Hash{});
  m.PutEmpty("k");
  EXPECT_NE(MapHash(m), Hash{});
}

TEST(MapHashTest, OrderDoesNotMatterAndExtraEntryDoes) {
  auto a = pcommon::NewMap();
  a.PutStr("b", "2");
  a.PutInt("a", 1);
  a.PutBool("c", true);
  auto b = pcommon::NewMap();
  b.PutBool("c", true);
  b.PutInt("a", 1);
  b.PutStr("b", "2");
  EXPECT_EQ(MapHash(a), MapHash(b));
  b.PutDouble("d", 0);
  EXPECT_NE(MapHash(a), MapHash(b));
}

// Markers pinned here: F4 key, F5 empty, F6 bytes, F7 string, F8 true, F9 false, FA integer, FB
// double, FC and FD around a nested map, FE and FF around a list. The outermost map has no FC and
// FD. Changing a marker or the layout must fail this test.
TEST(MapHashTest, ExactEncoding) {
  // Keys sorted byte-wise; a nested map in a list in a map sorts its own keys, depth first.
  auto m = pcommon::NewMap();
  m.PutStr("s", "x");
  m.PutInt("i", 0x0102030405060708);
  m.PutDouble("d", 1.5);
  m.PutBool("t", true);
  m.PutBool("f", false);
  m.PutEmpty("e");
  m.PutEmptyBytes("b").orig()->assign("\x01\x02", 2);
  // List elements keep their order, so the integer stays ahead of the map, while the inner map's z
  // and y come out as y, z.
  auto sl = m.PutEmptySlice("l");
  sl.AppendEmpty().SetInt(1);
  auto inner = sl.AppendEmpty().SetEmptyMap();
  inner.PutStr("z", "1");
  inner.PutStr("y", "2");
  auto nested = m.PutEmptyMap("m");
  nested.PutStr("k", "v");

  double d = 1.5;
  uint64_t dbits;
  std::memcpy(&dbits, &d, 8);
  std::string enc;
  // The literals are split after the length because a hex escape takes in all hex digits that
  // follow: "\x01b" would be one escape, not the byte 01 and the letter b.
  enc += "\xF4\x01" "b" "\xF6\x02" "\x01\x02";
  enc += "\xF4\x01" "d" "\xFB" + LE(dbits);
  enc += std::string("\xF4\x01" "e" "\xF5");
  enc += std::string("\xF4\x01" "f" "\xF9");
  enc += "\xF4\x01" "i" "\xFA" + LE(0x0102030405060708);
  enc += "\xF4\x01" "l" "\xFE" "\xFA" + LE(1) +
         "\xFC" "\xF4\x01" "y" "\xF7\x01" "2" "\xF4\x01" "z" "\xF7\x01" "1" "\xFD" "\xFF";
  enc += std::string("\xF4\x01" "m" "\xFC" "\xF4\x01" "k" "\xF7\x01" "v" "\xFD");
  enc += std::string("\xF4\x01" "s" "\xF7\x01" "x");
  enc += std::string("\xF4\x01" "t" "\xF8");
  std::vector<uint8_t> got;
  internal::MapHashEncoding(m, got);
  EXPECT_EQ(std::string(got.begin(), got.end()), enc);
  EXPECT_EQ(MapHash(m), Expected(enc));
}

TEST(MapHashTest, DuplicateKeysHashAsALookupReadsThem) {
  // Decoded data may hold one key twice; a lookup sees the first entry's value.
  auto m = pcommon::NewMap();
  // The repeated key is appended through orig(), as a Put on a key already there would reuse its
  // entry. In the variant, emplace<1> selects a string and, further down, emplace<3> an integer.
  m.PutStr("b", "x");
  m.orig()->emplace_back();
  m.orig()->back().Key = "a";
  m.orig()->back().Value.Value.emplace<1>("first");
  m.orig()->emplace_back();
  m.orig()->back().Key = "a";
  m.orig()->back().Value.Value.emplace<1>("second");
  EXPECT_EQ(MapHash(m), Expected("\xF4\x01" "a" "\xF7\x05" "first" "\xF4\x01" "a" "\xF7\x05" "first" "\xF4\x01" "b" "\xF7\x01" "x"));
  // One key in each of two ascending runs (the map is merged as it is written), short and long
  // keys: both entries carry the first one's value.
  for (const std::string& k : {std::string("k"), std::string(40, 'k')}) {
    auto two = pcommon::NewMap();
    // The runs are k, kz and then k, km. Sorted, that is k, k, km, kz with the values 1, 1, 4, 2:
    // the 3 does not appear, since the second k repeats the first one's value.
    const std::pair<std::string, int64_t> entries[] = {{k, 1}, {k + "z", 2}, {k, 3}, {k + "m", 4}};
    for (const auto& [key, v] : entries) {
      two.orig()->emplace_back();
      two.orig()->back().Key = key;
      two.orig()->back().Value.Value.emplace<3>(v);
    }
    // One byte is enough for a length here, as the longest key has 41 bytes and LEB128 needs a
    // second byte only from 128.
    const std::string head = "\xF4" + std::string(1, static_cast<char>(k.size())) + k + "\xFA" + LE(1);
    const std::string want = head + head + "\xF4" + std::string(1, static_cast<char>(k.size() + 1)) + k + "m" +
                             "\xFA" + LE(4) + "\xF4" + std::string(1, static_cast<char>(k.size() + 1)) + k + "z" +
                             "\xFA" + LE(2);
    std::vector<uint8_t> got;
    internal::MapHashEncoding(two, got);
    EXPECT_EQ(std::string(got.begin(), got.end()), want) << k.size();
    EXPECT_EQ(MapHash(two), Expected(want)) << k.size();
  }
}

TEST(MapHashTest, LengthsSeparateNeighbours) {
  // Without lengths each pair would encode to the same bytes.
  struct Case {
    const char *k1, *v1, *k2, *v2;
  } cases[] = {
      {"ab", "c", "a", "bc"},
      {"a", "", "", "a"},
      {"k", "x\xF4y\xF7z", "k", "x"},  // a value that looks like a further entry
  };
  for (const Case& c : cases) {
    auto a = pcommon::NewMap();
    a.PutStr(c.k1, c.v1);
    auto b = pcommon::NewMap();
    b.PutStr(c.k2, c.v2);
    if (std::string(c.k2) == "k") b.PutStr("y", "z");
    std::vector<uint8_t> ea, eb;
    internal::MapHashEncoding(a, ea);
    internal::MapHashEncoding(b, eb);
    EXPECT_NE(ea, eb) << c.k1 << "=" << c.v1;
    EXPECT_NE(MapHash(a), MapHash(b)) << c.k1 << "=" << c.v1;
  }
  // Bytes alike: "ab","c" against "a","bc".
  auto a = pcommon::NewMap();
  a.PutEmptyBytes("ab").orig()->assign("c");
  auto b = pcommon::NewMap();
  b.PutEmptyBytes("a").orig()->assign("bc");
  EXPECT_NE(MapHash(a), MapHash(b));
  // A length of 300 takes two bytes: 0xAC 0x02.
  auto l = pcommon::NewMap();
  l.PutStr("k", std::string(300, 'x'));
  std::vector<uint8_t> el;
  internal::MapHashEncoding(l, el);
  EXPECT_EQ(std::string(el.begin(), el.begin() + 6), std::string("\xF4\x01k\xF7\xAC\x02"));
  EXPECT_EQ(el.size(), 6u + 300u);
}

// ---- the xxhsum command as an independent XXH64 ----

std::string Hex64(const uint8_t* le) {  // xxhsum prints the value, most significant byte first
  std::string s;
  char b[3];
  for (int i = 7; i >= 0; --i) {
    std::snprintf(b, sizeof(b), "%02x", le[i]);
    s += b;
  }
  return s;
}

// Takes the digest as the text before the first space. If there is no space, find gives npos and
// the whole output is returned, so a failed run with empty output cannot equal the 16 digits it is
// compared with.
std::string XxhsumOf(const std::string& path) {
  std::string out = testing::RunCommand("xxhsum -H64 " + testing::ShellQuote(path) + " 2>/dev/null").out;
  return out.substr(0, out.find(' '));
}

TEST(MapHashTest, GoldensAgreeWithXxhsum) {
  KES_REQUIRE_PEER("xxhsum");
  auto flat = pcommon::NewMap();
  flat.PutStr("service.name", "checkout");
  flat.PutInt("port", 8080);
  auto nested = pcommon::NewMap();
  nested.PutBool("ok", true);
  nested.PutDouble("ratio", -0.25);
  // The explicit length is needed because the first byte is zero and would end a C string at once.
  // The 0xF4 in the data has the value of the key marker.
  nested.PutEmptyBytes("id").orig()->assign("\x00\xFF\xF4", 3);
  auto sl = nested.PutEmptySlice("list");
  sl.AppendEmpty().SetStr("");
  sl.AppendEmpty().SetEmptyMap().PutEmpty("e");
  auto big = pcommon::NewMap();
  // Values run from 0 to 343 bytes; from i = 19 (133 bytes) their length takes two bytes, so both
  // forms occur in one map.
  for (int i = 0; i < 50; ++i) big.PutStr("key-" + std::to_string(i), std::string(static_cast<size_t>(i) * 7, 'v'));
  // The process id keeps test processes running at the same time out of each other's files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kes-maphash-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int n = 0;
  for (pcommon::Map m : {flat.view(), nested.view(), big.view()}) {
    std::vector<uint8_t> enc;
    internal::MapHashEncoding(m, enc);
    const Hash h = MapHash(m);
    const std::string f1 = (dir / ("enc" + std::to_string(n))).string();
    const std::string f2 = f1 + "x";
    // The stream is a temporary, destroyed at the end of the statement; that flushes and closes
    // the file before xxhsum reads it.
    std::ofstream(f1, std::ios::binary).write(reinterpret_cast<const char*>(enc.data()), static_cast<std::streamsize>(enc.size()));
    // Appended only after the first file is written: the first file checks the first half of the
    // hash, the file with the extra byte the second half.
    enc.push_back(0xF3);
    std::ofstream(f2, std::ios::binary).write(reinterpret_cast<const char*>(enc.data()), static_cast<std::streamsize>(enc.size()));
    // EXPECT rather than ASSERT, which would return on a mismatch and leave the directory behind.
    EXPECT_EQ(Hex64(h.data()), XxhsumOf(f1)) << "map " << n;
    EXPECT_EQ(Hex64(h.data() + 8), XxhsumOf(f2)) << "map " << n;
    ++n;
  }
  std::filesystem::remove_all(dir);
}

TEST(MapHashTest, KeyOrderIsByteOrderWhateverTheSharedPrefix) {
  // Keys sharing long prefixes, keys that are prefixes of others, zero bytes and high bytes: every
  // insertion order (forward, backward, interleaved) encodes the keys in byte order.
  const std::vector<std::string> keys = {
      "k8s.pod.name", "k8s.pod.uid", "k8s.pod", "k8s.pod.", "k8s.pod.name.x", std::string("k8s.pod\0", 8),
      std::string("k8s.pod\0\0", 9), "k8s.pod.\xFF", "k8s.pod.name.xxxxxxxxxxxxxxxxa", "k8s.pod.name.xxxxxxxxxxxxxxxxb",
      "k8s.pod.\x7F"};
  std::vector<std::string> sorted = keys;
  // std::string compares bytes as unsigned, so \x7F sorts before \xFF, and a key sorts before any
  // longer key that starts with it: k8s.pod, then k8s.pod with one zero byte, then with two.
  std::sort(sorted.begin(), sorted.end());
  std::string want;
  for (const auto& k : sorted) want += "\xF4" + std::string(1, static_cast<char>(k.size())) + k + "\xF5";
  std::vector<std::vector<size_t>> orders(3);
  for (size_t i = 0; i < keys.size(); ++i) {
    orders[0].push_back(i);
    orders[1].push_back(keys.size() - 1 - i);
    // Steps of 7 through 11 keys give 0, 7, 3, 10, 6, 2, 9, 5, 1, 8, 4. This visits each key once
    // only while the number of keys is not a multiple of 7.
    orders[2].push_back((i * 7) % keys.size());
  }
  for (const auto& order : orders) {
    auto m = pcommon::NewMap();
    for (size_t i : order) m.PutEmpty(keys[i]);
    std::vector<uint8_t> enc;
    internal::MapHashEncoding(m, enc);
    EXPECT_EQ(std::string(enc.begin(), enc.end()), want);
  }
}

// ---- a plain reference encoding: keys sorted as std::string orders them, a key twice read as
// its first entry ----

std::string Length(size_t n) {
  std::string s;
  for (; n >= 0x80; n >>= 7) s += static_cast<char>(n | 0x80);
  return s + static_cast<char>(n);
}

// Declared ahead because RefMap and RefValue call each other for nested maps.
void RefValue(const pdata::internal::AnyValue& v, std::string& out);

void RefMap(const std::vector<pdata::internal::KeyValue>& kvs, std::string& out) {
  std::vector<size_t> order(kvs.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts indices, not entries, so the map under test stays as it was. The sort must be stable:
  // equal keys then keep their insertion order, and the leftmost of them is the one a lookup
  // finds.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return kvs[a].Key < kvs[b].Key; });
  for (size_t i = 0; i < order.size(); ++i) {
    const auto& kv = kvs[order[i]];
    // Walks back to the start of a group of equal keys. For keys b, a, a the order is 1, 2, 0; at
    // i = 1 first drops to 0, and entry 1 supplies the value for both.
    size_t first = i;
    while (first > 0 && kvs[order[first - 1]].Key == kv.Key) --first;
    out += "\xF4" + Length(kv.Key.size()) + kv.Key;
    RefValue(kvs[order[first]].Value, out);
  }
}

// Covers the kinds PutRandomValue makes, and lists are not among them: one would fall to the
// default and be written as empty. Adding lists to the generator needs a case here first.
void RefValue(const pdata::internal::AnyValue& v, std::string& out) {
  switch (v.Value.index()) {
    case 1: out += "\xF7" + Length(std::get<1>(v.Value).size()) + std::get<1>(v.Value); break;
    case 2: out += std::get<2>(v.Value) ? "\xF8" : "\xF9"; break;
    case 3: out += "\xFA" + LE(static_cast<uint64_t>(std::get<3>(v.Value))); break;
    case 4: {
      uint64_t bits;
      std::memcpy(&bits, &std::get<4>(v.Value), 8);
      out += "\xFB" + LE(bits);
      break;
    }
    case 6:
      out += "\xFC";
      RefMap(std::get<6>(v.Value)->Values, out);
      out += "\xFD";
      break;
    case 7: out += "\xF6" + Length(std::get<7>(v.Value).size()) + std::get<7>(v.Value); break;
    default: out += "\xF5"; break;
  }
}

// Calls RefMap directly because the outermost map has no FC and FD; RefValue adds them for nested
// ones.
std::string RefEncoding(pcommon::Map m) {
  std::string out;
  RefMap(*m.orig(), out);
  return out;
}

// Keys as attribute maps have them: long shared prefixes (several beyond 16 bytes), keys that are
// prefixes of others, zero and high bytes, lengths around 8 and 16.
std::string RandomKey(std::mt19937_64& rng) {
  static const char* const kPrefixes[] = {"", "a", "attribute.key.", "k8s.pod.", "process.runtime.jvm.memory.",
                                          "0123456789abcdef", "service.", "x"};
  // A char array rather than a string literal, so std::size counts just these ten characters, the
  // zero among them, with no terminator.
  static const char kAlphabet[] = {'a', 'b', 'z', '.', '0', '9', '\0', '\x7F', '\x80', '\xFF'};
  std::string k = kPrefixes[rng() % std::size(kPrefixes)];
  // The count, 0 to 19, is drawn once, in the loop's initializer. With the empty prefix and a
  // count of 0 the key itself is empty.
  for (size_t n = rng() % 20; n > 0; --n) k += kAlphabet[rng() % std::size(kAlphabet)];
  return k;
}

// The map case can be drawn only below depth 2, so maps nest at most two levels under the
// outermost and the recursion ends. A key drawn twice is put twice, which leaves one entry.
void PutRandomValue(pcommon::Map m, const std::string& k, std::mt19937_64& rng, int depth) {
  switch (rng() % (depth < 2 ? 7 : 6)) {
    // A quarter of the strings draw a length up to 699, the others at most 11.
    case 0: m.PutStr(k, std::string(rng() % 4 == 0 ? rng() % 700 : rng() % 12, 'v')); break;
    case 1: m.PutInt(k, static_cast<int64_t>(rng())); break;
    case 2: m.PutBool(k, rng() % 2 == 0); break;
    case 3: m.PutDouble(k, static_cast<double>(rng() % 1000) / 7); break;
    // Filled with the key marker's value, so an encoding that relied on markers instead of lengths
    // would go wrong here.
    case 4: m.PutEmptyBytes(k).orig()->assign(rng() % 300, '\xF4'); break;
    case 5: m.PutEmpty(k); break;
    default: {
      auto inner = m.PutEmptyMap(k);
      for (size_t n = rng() % 30; n > 0; --n) PutRandomValue(inner, RandomKey(rng), rng, depth + 1);
    }
  }
}

TEST(MapHashTest, RandomMapsMatchAPlainSortedEncoding) {
  // Sizes around the sort's bucket sizes, encodings longer than any buffer, values long and short,
  // nested maps, and keys that occur twice (as decoded data may hold them).
  std::mt19937_64 rng(20261219);
  for (int round = 0; round < 300; ++round) {
    auto m = pcommon::NewMap();
    // The first 100 rounds step through the sizes 0 to 99, later ones draw up to 599. It counts
    // puts, so repeated keys leave fewer entries.
    const size_t n = round < 100 ? static_cast<size_t>(round) : rng() % 600;
    for (size_t i = 0; i < n; ++i) PutRandomValue(m, RandomKey(rng), rng, 0);
    // An empty map is left out since the index below is taken modulo its size.
    if (m.Len() > 0 && round % 3 == 0) {
      for (int d = 0; d < 3; ++d) {
        // The key must be a copy: emplace_back may move the entries and leave a reference
        // dangling. A later pick can hit an entry added just before, so one key may occur up to
        // four times.
        const std::string key = (*m.orig())[rng() % m.orig()->size()].Key;
        m.orig()->emplace_back();
        m.orig()->back().Key = key;
        m.orig()->back().Value.Value.emplace<3>(d);
      }
    }
    const std::string want = RefEncoding(m);
    std::vector<uint8_t> got;
    internal::MapHashEncoding(m, got);
    ASSERT_EQ(std::string(got.begin(), got.end()), want) << "round " << round;
    // Round 0 is the empty map, whose hash is the zero shortcut and not the hash of an empty
    // encoding.
    EXPECT_EQ(MapHash(m), m.Len() == 0 ? Hash{} : Expected(want)) << "round " << round;
  }
}

TEST(MapHashTest, ManyKeysAlikeInTheirFirstBytes) {
  // More keys than are sorted by insertion that agree in 16, 32 or all of their bytes: keys
  // sharing a 40-byte prefix, one key many times (decoded data) beside itself with zero bytes
  // appended, and both mixed.
  const std::string shared(40, 's');
  std::vector<std::vector<std::string>> cases(3);
  // 7919 shares no factor with 1000, so the 60 suffixes differ, and they come out of order: 0,
  // 919, 838 and so on.
  for (int i = 0; i < 60; ++i) cases[0].push_back(shared + std::to_string(i * 7919 % 1000));
  // Three keys, 20 times each: dup alone, with one zero byte and with two. Padding short keys with
  // zeros would make them look equal, so the length has to decide.
  for (int i = 0; i < 60; ++i) cases[1].push_back(std::string("dup") + std::string(static_cast<size_t>(i % 3), '\0'));
  cases[2] = cases[0];
  cases[2].insert(cases[2].end(), cases[1].begin(), cases[1].end());
  std::mt19937_64 rng(3);
  for (size_t c = 0; c < cases.size(); ++c) {
    std::shuffle(cases[c].begin(), cases[c].end(), rng);
    auto m = pcommon::NewMap();
    int64_t n = 0;
    for (const std::string& k : cases[c]) {
      m.orig()->emplace_back();
      m.orig()->back().Key = k;
      // Values number the entries in insertion order, so taking any but the first of several equal
      // keys changes the encoding.
      m.orig()->back().Value.Value.emplace<3>(n++);
    }
    const std::string want = RefEncoding(m);
    std::vector<uint8_t> got;
    internal::MapHashEncoding(m, got);
    EXPECT_EQ(std::string(got.begin(), got.end()), want) << "case " << c;
    EXPECT_EQ(MapHash(m), Expected(want)) << "case " << c;
  }
}

TEST(MapHashTest, InsertionOrderDoesNotMatterSortedOrNot) {
  // The same entries added in key order (the map is hashed as it stands), in a few ascending runs,
  // in reverse and shuffled (the map is sorted first) give one hash, for small and large maps.
  std::mt19937_64 rng(7);
  for (size_t n : {2, 3, 16, 17, 40, 250}) {
    std::vector<std::string> keys;
    while (keys.size() < n) {
      std::string k = RandomKey(rng);
      // Repeats are dropped so that the map really has n entries.
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    std::vector<std::vector<std::string>> orders = {keys, {keys.rbegin(), keys.rend()}};
    // A few ascending runs (the map is merged): rotated, and every other key then the rest.
    orders.push_back(keys);
    // Rotating by n / 3 gives two ascending runs; for n = 2 the shift is 0 and the order stays
    // sorted.
    std::rotate(orders.back().begin(), orders.back().begin() + static_cast<std::ptrdiff_t>(n / 3), orders.back().end());
    orders.emplace_back();
    // Odd positions first, then even: for n = 16 that is 1, 3, ... 15, 0, 2, ... 14.
    for (int odd = 1; odd >= 0; --odd) {
      for (size_t i = static_cast<size_t>(odd); i < n; i += 2) orders.back().push_back(keys[i]);
    }
    for (int s = 0; s < 4; ++s) {
      orders.push_back(keys);
      std::shuffle(orders.back().begin(), orders.back().end(), rng);
    }
    std::vector<Hash> hashes;
    for (const auto& order : orders) {
      auto m = pcommon::NewMap();
      for (const auto& k : order) m.PutStr(k, "value of " + k);
      hashes.push_back(MapHash(m));
    }
    // The hash of the sorted order is the reference for the other seven.
    for (size_t i = 1; i < hashes.size(); ++i) EXPECT_EQ(hashes[i], hashes[0]) << n << " keys, order " << i;
  }
}

// The marker is part of what is hashed, so an integer 1 and a double 1.0, or the text true and the
// boolean, do not meet.
TEST(ValueHashTest, KindsAreDistinct) {
  auto i1 = pcommon::NewValueInt(1);
  auto d1 = pcommon::NewValueDouble(1.0);
  auto st = pcommon::NewValueStr("true");
  auto bt = pcommon::NewValueBool(true);
  auto empty = pcommon::NewValueEmpty();
  EXPECT_NE(ValueHash(i1), ValueHash(d1));
  EXPECT_NE(ValueHash(st), ValueHash(bt));
  EXPECT_EQ(ValueHash(empty), Expected("\xF5"));
  EXPECT_EQ(ValueHash(st), Expected("\xF7\x04true"));
  auto em = pcommon::NewValueEmpty();
  em.SetEmptyMap();
  EXPECT_EQ(ValueHash(em), Expected("\xFC\xFD"));  // no shortcut for values
}

// Four threads hash one map that none of them changes and compare with a hash taken before they
// start. Mismatches go to an atomic counter, read only after the joins; the joins also keep the
// captured locals alive long enough.
TEST(MapHashTest, StableAcrossThreads) {
  auto m = pcommon::NewMap();
  for (int i = 0; i < 40; ++i) m.PutInt("k" + std::to_string(i), i);
  const Hash want = MapHash(m);
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (MapHash(m) != want) ++bad;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kes::pdatautil
