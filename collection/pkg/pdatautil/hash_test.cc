#include "collection/pkg/pdatautil/hash.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>
#include <thread>
#include <vector>

#include "core/pdata/pcommon/slice.h"

namespace kes::pdatautil {
namespace {

std::string LE(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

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
  enc += "\xF4" "b" "\xF6" "\x01\x02";
  enc += "\xF4" "d" "\xFB" + LE(dbits);
  enc += std::string("\xF4" "e" "\xF5");
  enc += std::string("\xF4" "f" "\xF9");
  enc += "\xF4" "i" "\xFA" + LE(0x0102030405060708);
  enc += "\xF4" "l" "\xFE" "\xFA" + LE(1) + "\xFC" "\xF4" "y" "\xF7" "2" "\xF4" "z" "\xF7" "1" "\xFD" "\xFF";
  enc += std::string("\xF4" "m" "\xFC" "\xF4" "k" "\xF7" "v" "\xFD");
  enc += std::string("\xF4" "s" "\xF7" "x");
  enc += std::string("\xF4" "t" "\xF8");
  EXPECT_EQ(MapHash(m), Expected(enc));
}

TEST(ValueHashTest, KindsAreDistinct) {
  auto i1 = pcommon::NewValueInt(1);
  auto d1 = pcommon::NewValueDouble(1.0);
  auto st = pcommon::NewValueStr("true");
  auto bt = pcommon::NewValueBool(true);
  auto empty = pcommon::NewValueEmpty();
  EXPECT_NE(ValueHash(i1), ValueHash(d1));
  EXPECT_NE(ValueHash(st), ValueHash(bt));
  EXPECT_EQ(ValueHash(empty), Expected("\xF5"));
  EXPECT_EQ(ValueHash(st), Expected("\xF7true"));
  auto em = pcommon::NewValueEmpty();
  em.SetEmptyMap();
  EXPECT_EQ(ValueHash(em), Expected("\xFC\xFD"));  // no shortcut for values
}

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
