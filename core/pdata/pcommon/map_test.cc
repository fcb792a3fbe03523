/*
 * Checks Map through its public handle, using standalone maps that own their list and State. Most
 * tests start from the three entries ABC builds, apply one operation, then read the key order back
 * through Keys to catch an entry that was moved, doubled or lost. Where the handle hides a result,
 * they go through orig() to read capacities or to plant duplicate keys. Refused changes stop the
 * process, so those are checked last, as death tests on a map whose State was marked read-only.
 */
#include "core/pdata/pcommon/map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/pdata/pcommon/testutil_test.h"
#include "tools/testmain/status_matchers.h"

namespace kes::pcommon {

// Kept outside the unnamed namespace because a test below expects its printed name to be exactly
// kes::pcommon::Opaque.
struct Opaque {};

namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Copies each key into a string of its own, so the result stays usable after the map changes.
std::vector<std::string> Keys(Map m) {
  std::vector<std::string> out;
  for (auto [k, v] : m.All()) out.emplace_back(k);
  return out;
}

// A map holding "a" -> "x", "b" -> 2, "c" -> true.
OwnedMap ABC() {
  auto m = NewMap();
  m.PutStr("a", "x");
  m.PutInt("b", 2);
  m.PutBool("c", true);
  return m;
}

TEST(MapTest, PutOnAPresentKeyChangesTheEntryInPlace) {
  // Each put targets "b", the middle entry, so a put that appended or reordered would show up in
  // the key order. The entries pair by index with the expected texts in want.
  const std::pair<std::string, std::function<void(Map)>> puts[] = {
      {"PutStr", [](Map m) { m.PutStr("b", "new"); }},
      {"PutInt", [](Map m) { m.PutInt("b", 9); }},
      {"PutDouble", [](Map m) { m.PutDouble("b", 9.5); }},
      {"PutBool", [](Map m) { m.PutBool("b", false); }},
      {"PutEmpty", [](Map m) { m.PutEmpty("b"); }},
      {"PutEmptyBytes", [](Map m) { m.PutEmptyBytes("b").Append(1); }},
      {"PutEmptyMap", [](Map m) { m.PutEmptyMap("b").PutInt("n", 1); }},
      {"PutEmptySlice", [](Map m) { m.PutEmptySlice("b").AppendEmpty(); }},
  };
  // Bytes are rendered as base64, so the single byte 1 gives "AQ==", and an empty value is
  // rendered as null, also inside a list.
  const char* want[] = {R"("new")", "9", "9.5", "false", "null", R"("AQ==")", R"({"n":1})", "[null]"};
  for (size_t i = 0; i < std::size(puts); ++i) {
    auto m = ABC();
    // The callback takes a Map by value, but that is only a handle on the same list, so its change
    // is visible through m.
    puts[i].second(m);
    EXPECT_EQ(m.Len(), 3) << puts[i].first;
    EXPECT_THAT(Keys(m), ElementsAre("a", "b", "c")) << puts[i].first;
    // AsString belongs to Value, so the map is copied into a map value to compare all three
    // entries as one text.
    auto wrapped = NewValueEmpty();
    m.CopyTo(wrapped.SetEmptyMap());
    EXPECT_EQ(wrapped.AsString(), std::string(R"({"a":"x","b":)") + want[i] + R"(,"c":true})") << puts[i].first;
  }
}

TEST(MapTest, PutOnAnAbsentKeyAppends) {
  auto m = NewMap();
  m.PutStr("s", "x");
  m.PutInt("i", 1);
  m.PutDouble("d", 1.5);
  m.PutBool("b", true);
  Value e = m.PutEmpty("e");
  // Checked before the next put, because appending may move the list and leave e pointing at old
  // storage.
  EXPECT_EQ(e.Type(), ValueType::Empty);
  m.PutEmptyBytes("y").Append(7);
  m.PutEmptyMap("m").PutStr("k", "v");
  m.PutEmptySlice("l").AppendEmpty().SetInt(3);
  EXPECT_THAT(Keys(m), ElementsAre("s", "i", "d", "b", "e", "y", "m", "l"));
  EXPECT_EQ(m.Get("y").first.Bytes().At(0), 7);
  EXPECT_EQ(m.Get("m").first.Map().Get("k").first.Str(), "v");
  EXPECT_EQ(m.Get("l").first.Slice().At(0).Int(), 3);
}

TEST(MapTest, PutCopiesTextsThatViewTheMapItself) {
  // Short texts live inside the entries, so growing the list moves them: a key or text that
  // views the list must be copied before the list grows.
  auto m = NewMap();
  m.PutStr("key-0123456789", "val");
  // Each round adds a prefix of the first key and a piece starting at its second character: i = 4
  // gives "key-" and "ey-0". Since i stops at 13 and the first key has 14 characters, no prefix
  // equals the whole key.
  for (size_t i = 1; i < 14; ++i) {
    const std::string_view key = std::string_view(m.orig()->front().Key).substr(0, i);
    // Here both arguments view the first entry: the key its Key, the text its value.
    m.PutStr(key, m.Get("key-0123456789").first.Str());
    Value e = m.PutEmpty(std::string_view(m.orig()->front().Key).substr(1, i));
    e.SetStr("val");
  }
  // The first entry plus 13 rounds of two new keys: 1 + 13 * 2 = 27.
  EXPECT_EQ(m.Len(), 27);
  for (auto [k, v] : m.All()) EXPECT_EQ(v.Str(), "val") << k;
  EXPECT_TRUE(m.Get("key-").second);
  EXPECT_TRUE(m.Get("ey-0").second);
  // A present key given by a view of itself, with the text of another entry.
  m.PutStr(m.orig()->front().Key, m.orig()->back().Value.GetStringValue());
  // The key was already present, so its value was replaced and nothing appended.
  EXPECT_EQ(m.Len(), 27);
}

TEST(MapTest, GetAndGetOrPutEmpty) {
  auto m = ABC();
  auto [absent, found] = m.Get("z");
  EXPECT_FALSE(found);
  // A null orig tells an absent key apart from a present one whose value is empty.
  EXPECT_EQ(absent.orig(), nullptr);

  auto [b, ok] = m.Get("b");
  ASSERT_TRUE(ok);
  EXPECT_EQ(b.Int(), 2);
  // The value carries the map's own State, so marking the map read-only also covers values taken
  // from it.
  EXPECT_EQ(b.state(), m.state());

  auto [present, was_present] = m.GetOrPutEmpty("a");
  EXPECT_TRUE(was_present);
  EXPECT_EQ(present.Str(), "x");
  EXPECT_EQ(m.Len(), 3);

  auto [added, was_there] = m.GetOrPutEmpty("z");
  EXPECT_FALSE(was_there);
  EXPECT_EQ(added.Type(), ValueType::Empty);
  EXPECT_THAT(Keys(m), ElementsAre("a", "b", "c", "z"));
}

TEST(MapTest, LookupFindsTheFirstOfEqualKeys) {
  auto m = NewMap();
  // The list is filled directly because PutInt would overwrite the first "k" instead of adding a
  // second one.
  m.orig()->resize(2);
  (*m.orig())[0].Key = "k";
  (*m.orig())[0].Value.Value.emplace<pdata::internal::AnyValue::kValueIntValue>(1);
  (*m.orig())[1].Key = "k";
  (*m.orig())[1].Value.Value.emplace<pdata::internal::AnyValue::kValueIntValue>(2);
  EXPECT_EQ(m.Get("k").first.Int(), 1);
  m.PutInt("k", 5);
  EXPECT_EQ((*m.orig())[0].Value.GetIntValue(), 5);
  EXPECT_EQ((*m.orig())[1].Value.GetIntValue(), 2);
  // The plain map keeps the later entry.
  EXPECT_EQ(m.AsRaw(), (RawMap{{"k", 2}}));
}

TEST(MapTest, RemoveMovesTheLastEntryIntoTheFreedPlace) {
  auto m = ABC();
  EXPECT_TRUE(m.Remove("a"));
  // "c", the last of three, now sits at index 0, where "a" was, while "b" keeps index 1.
  EXPECT_THAT(Keys(m), ElementsAre("c", "b"));
  EXPECT_FALSE(m.Remove("a"));
  // "b" is itself the last entry now, so there is no other entry to move into its place.
  EXPECT_TRUE(m.Remove("b"));
  EXPECT_THAT(Keys(m), ElementsAre("c"));
  EXPECT_TRUE(m.Remove("c"));
  EXPECT_EQ(m.Len(), 0);
  EXPECT_FALSE(m.Remove("c"));
}

TEST(MapTest, RemoveIfKeepsTheOrderOfTheRest) {
  auto m = ABC();
  m.PutInt("d", 4);
  std::vector<std::string> seen;
  // "a" and the bool "c" are dropped, so "b" moves from index 1 to 0 and "d" from 3 to 1. The
  // predicate still sees all four keys in their original order.
  m.RemoveIf([&](std::string_view k, Value v) {
    seen.emplace_back(k);
    return k == "a" || v.Type() == ValueType::Bool;
  });
  EXPECT_THAT(seen, ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(Keys(m), ElementsAre("b", "d"));
  EXPECT_EQ(m.Get("d").first.Int(), 4);

  m.RemoveIf([](std::string_view, Value) { return false; });
  EXPECT_THAT(Keys(m), ElementsAre("b", "d"));
  m.RemoveIf([](std::string_view, Value) { return true; });
  EXPECT_EQ(m.Len(), 0);
}

TEST(MapTest, ClearAndEnsureCapacity) {
  auto m = ABC();
  m.Clear();
  EXPECT_EQ(m.Len(), 0);
  EXPECT_EQ(m.orig()->capacity(), 0u);

  m.EnsureCapacity(5);
  EXPECT_EQ(m.orig()->capacity(), 5u);
  m.PutInt("a", 1);
  // Asking for 2 when there is room for 5 must leave the storage alone.
  m.EnsureCapacity(2);
  EXPECT_EQ(m.orig()->capacity(), 5u);
  m.EnsureCapacity(7);
  EXPECT_EQ(m.orig()->capacity(), 7u);
  // The entry must survive the move to the larger storage.
  EXPECT_EQ(m.Get("a").first.Int(), 1);
}

TEST(MapTest, RangeAndAllStopEarlyAndFixTheCount) {
  auto m = ABC();
  std::vector<std::string> seen;
  m.Range([&](std::string_view k, Value) {
    seen.emplace_back(k);
    return k != "b";
  });
  // "b" is included because the callback runs before its false result ends the walk.
  EXPECT_THAT(seen, ElementsAre("a", "b"));

  // Entries appended during the walk are not visited.
  seen.clear();
  m.Range([&](std::string_view k, Value) {
    seen.emplace_back(k);
    // The new key is a separate string, built before the append can move the entry that k views.
    m.PutInt(std::string(k) + "2", 0);
    return true;
  });
  EXPECT_THAT(seen, ElementsAre("a", "b", "c"));
  EXPECT_EQ(m.Len(), 6);

  seen.clear();
  for (auto [k, v] : m.All()) {
    seen.emplace_back(k);
    if (seen.size() == 1) m.PutInt("late", 1);
    if (k == "c") break;
  }
  EXPECT_THAT(seen, ElementsAre("a", "b", "c"));

  // A walk that shrinks the list stops at its new end.
  seen.clear();
  // The key is copied before Clear frees the entry it views. Range then finds index 1 beyond the
  // new size 0 and stops.
  m.Range([&](std::string_view k, Value) {
    seen.emplace_back(k);
    m.Clear();
    return true;
  });
  EXPECT_THAT(seen, ElementsAre("a"));
}

TEST(MapTest, MoveTo) {
  auto src = ABC();
  // Moving onto itself must be a no-op; otherwise emptying the source would lose the entries.
  src.MoveTo(src);
  EXPECT_EQ(src.Len(), 3);

  auto dst = NewMap();
  dst.PutStr("old", "gone");
  src.MoveTo(dst);
  EXPECT_EQ(src.Len(), 0);
  EXPECT_EQ(src.orig()->capacity(), 0u);
  EXPECT_THAT(Keys(dst), ElementsAre("a", "b", "c"));
  // A map that was moved from still has its list and State, so it can be filled again.
  src.PutInt("again", 1);
  EXPECT_EQ(src.Len(), 1);
}

TEST(MapTest, CopyTo) {
  auto src = NewMap();
  src.PutStr("a", "x");
  src.PutEmptyMap("m").PutInt("n", 1);
  auto dst = ABC();
  // Five entries in the destination against two in the source leave spare room, which shows
  // whether the copy keeps the old storage.
  dst.PutInt("d", 4);
  dst.PutInt("e", 5);
  src.CopyTo(dst);
  EXPECT_EQ(dst.Len(), 2);
  EXPECT_TRUE(dst.Equal(src));
  EXPECT_GE(dst.orig()->capacity(), 5u);  // storage reused

  // Changing the nested map in the copy must not reach the source, which proves the copy is deep.
  dst.Get("m").first.Map().PutInt("n", 2);
  EXPECT_EQ(src.Get("m").first.Map().Get("n").first.Int(), 1);

  src.CopyTo(src);
  EXPECT_EQ(src.Len(), 2);

  // Into a smaller list: new storage of exactly the source's length.
  auto small = NewMap();
  // The temporary map lives until the end of this statement, long enough for the copy.
  ABC().CopyTo(small);
  EXPECT_EQ(small.Len(), 3);
  EXPECT_EQ(small.orig()->capacity(), 3u);
}

TEST(MapTest, AsRawAndFromRaw) {
  auto m = ABC();
  m.PutDouble("d", 0.25);
  EXPECT_EQ(m.AsRaw(), (RawMap{{"a", "x"}, {"b", 2}, {"c", true}, {"d", 0.25}}));
  EXPECT_EQ(NewMap().AsRaw(), RawMap{});

  Error err = m.FromRaw(RawMap{{"n", nullptr}, {"l", RawSlice{1}}});
  EXPECT_OK(err);
  EXPECT_EQ(m.Len(), 2);
  EXPECT_EQ(m.AsRaw(), (RawMap{{"n", nullptr}, {"l", RawSlice{1}}}));

  // Converting an empty plain map also gives up the storage, as the capacity of 0 below shows.
  EXPECT_OK(m.FromRaw(RawMap{}));
  EXPECT_EQ(m.Len(), 0);
  EXPECT_EQ(m.orig()->capacity(), 0u);
}

TEST(MapTest, FromRawKeepsGoingAfterAFailure) {
  auto m = ABC();
  // "bad" comes before "good" in key order, so "good" is converted only if the loop goes on after
  // the failure.
  Error err = m.FromRaw(RawMap{{"bad", RawValue(std::any(Opaque{}))}, {"good", "yes"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "<Invalid value type kes::pcommon::Opaque>");
  EXPECT_EQ(m.Len(), 2);
  EXPECT_EQ(m.Get("bad").first.Type(), ValueType::Empty);
  EXPECT_EQ(m.Get("good").first.Str(), "yes");

  // An int wrapped in std::any is refused although the plain 1 under "y" is accepted. An empty
  // std::any reports its type as void. The messages follow key order, "x" then "z".
  err = m.FromRaw(RawMap{{"x", RawValue(std::any(1))}, {"y", 1}, {"z", RawValue(std::any())}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "<Invalid value type int>; <Invalid value type void>");
  EXPECT_EQ(m.Len(), 3);
}

TEST(MapTest, Equal) {
  auto ab = NewMap();
  ab.PutInt("a", 1);
  ab.PutInt("b", 2);
  auto ba = NewMap();
  ba.PutInt("b", 2);
  ba.PutInt("a", 1);
  auto a = NewMap();
  a.PutInt("a", 1);
  auto ac = NewMap();
  ac.PutInt("a", 1);
  ac.PutInt("c", 2);
  auto ab3 = NewMap();
  ab3.PutInt("a", 1);
  // Same count and same keys as ab, but the text "2" instead of the integer 2, so only the value
  // comparison can tell them apart.
  ab3.PutStr("b", "2");
  EXPECT_TRUE(ab.Equal(ba));
  EXPECT_TRUE(NewMap().Equal(NewMap()));
  EXPECT_FALSE(ab.Equal(a));
  EXPECT_FALSE(a.Equal(ab));
  EXPECT_FALSE(ab.Equal(ac));
  EXPECT_FALSE(ab.Equal(ab3));
}

TEST(MapDeathTest, ReadOnlyMapStopsEveryChange) {
  auto m = ABC();
  auto other = NewMap();
  // The State is shared by the handles on this map, so the mark takes effect for later calls
  // through m.
  m.state()->MarkReadOnly();

  EXPECT_EQ(m.Len(), 3);
  EXPECT_EQ(m.Get("a").first.Str(), "x");
  EXPECT_EQ(m.AsRaw().size(), 3u);
  EXPECT_TRUE(m.Equal(m));
  int n = 0;
  m.Range([&](std::string_view, Value) { return ++n > 0; });
  EXPECT_EQ(n, 3);
  // A read-only source may be copied, since only the destination is changed.
  m.CopyTo(other);
  EXPECT_TRUE(other.Equal(m));

  EXPECT_DEATH(m.PutStr("a", "y"), kReadOnlyMessage);
  EXPECT_DEATH(m.PutInt("z", 1), kReadOnlyMessage);
  EXPECT_DEATH(m.PutDouble("z", 1), kReadOnlyMessage);
  EXPECT_DEATH(m.PutBool("z", true), kReadOnlyMessage);
  EXPECT_DEATH(m.PutEmpty("z"), kReadOnlyMessage);
  EXPECT_DEATH(m.PutEmptyBytes("z"), kReadOnlyMessage);
  EXPECT_DEATH(m.PutEmptyMap("z"), kReadOnlyMessage);
  EXPECT_DEATH(m.PutEmptySlice("z"), kReadOnlyMessage);
  // "a" is present and nothing would be added, yet the call must stop: writability is checked
  // before the result is known.
  EXPECT_DEATH(m.GetOrPutEmpty("a"), kReadOnlyMessage);
  // The same holds for calls with nothing to do, such as removing an absent key, a predicate that
  // matches nothing, or a capacity of 0.
  EXPECT_DEATH(m.Remove("absent"), kReadOnlyMessage);
  EXPECT_DEATH(m.RemoveIf([](std::string_view, Value) { return false; }), kReadOnlyMessage);
  EXPECT_DEATH(m.Clear(), kReadOnlyMessage);
  EXPECT_DEATH(m.EnsureCapacity(0), kReadOnlyMessage);
  EXPECT_DEATH(m.FromRaw(RawMap{}), kReadOnlyMessage);
  // A move changes both maps, so either one being read-only stops it.
  EXPECT_DEATH(m.MoveTo(other), kReadOnlyMessage);
  EXPECT_DEATH(other.MoveTo(m), kReadOnlyMessage);
  EXPECT_DEATH(other.CopyTo(m), kReadOnlyMessage);
  EXPECT_EQ(m.Len(), 3);
}

}  // namespace
}  // namespace kes::pcommon
