/*
 * Fills builders and hands them to maps, checking what each map holds afterwards, how duplicate
 * keys, reuse and capacity behave, and that a read-only map is refused.
 */
#include "core/pdata/xpdata/map_builder.h"

#include <gtest/gtest.h>

#include <string>

namespace kes::xpdata {
namespace {

TEST(MapBuilderTest, BuildsAMapWithoutLookingForKeys) {
  MapBuilder b;
  b.EnsureCapacity(3);
  b.AppendEmpty("s").SetStr("x");
  b.AppendEmpty("i").SetInt(1);
  b.AppendEmpty("m").SetEmptyMap().PutBool("b", true);

  auto m = pcommon::NewMap();
  m.PutStr("old", "dropped");
  b.UnsafeIntoMap(m);
  EXPECT_EQ(m.Len(), 3);
  EXPECT_EQ(m.Get("old").second, false);
  auto wrapped = pcommon::NewValueEmpty();
  m.CopyTo(wrapped.SetEmptyMap());
  // The text lists the keys in sorted order, not in the order s, i, m in which they were appended.
  EXPECT_EQ(wrapped.AsString(), R"({"i":1,"m":{"b":true},"s":"x"})");
  // The entries are now changed through the map's State.
  m.Get("m").first.Map().PutInt("n", 2);
  EXPECT_EQ(m.Get("m").first.Map().Len(), 2);
}

TEST(MapBuilderTest, IsEmptyAndReusableAfterUnsafeIntoMap) {
  MapBuilder b;
  b.AppendEmpty("a").SetInt(1);
  auto first = pcommon::NewMap();
  b.UnsafeIntoMap(first);

  b.AppendEmpty("b").SetInt(2);
  auto second = pcommon::NewMap();
  b.UnsafeIntoMap(second);
  EXPECT_EQ(first.Len(), 1);
  EXPECT_EQ(second.Len(), 1);
  EXPECT_EQ(second.Get("b").first.Int(), 2);

  // Empty builder: the map becomes empty.
  b.UnsafeIntoMap(first);
  EXPECT_EQ(first.Len(), 0);
}

TEST(MapBuilderTest, DuplicateKeysAreKeptAndLookupsSeeTheFirst) {
  MapBuilder b;
  b.AppendEmpty("k").SetInt(1);
  b.AppendEmpty("k").SetInt(2);
  auto m = pcommon::NewMap();
  b.UnsafeIntoMap(m);
  EXPECT_EQ(m.Len(), 2);
  EXPECT_EQ(m.Get("k").first.Int(), 1);
}

TEST(MapBuilderTest, EnsureCapacityIsExactAndNeverShrinks) {
  MapBuilder b;
  b.EnsureCapacity(5);
  for (int i = 0; i < 5; ++i) b.AppendEmpty(std::to_string(i));
  b.EnsureCapacity(2);
  auto m = pcommon::NewMap();
  b.UnsafeIntoMap(m);
  // Five appends fit the five reserved places, the request for two returns early, and the move
  // passes the storage on, so the map's list still has capacity 5.
  EXPECT_EQ(m.orig()->capacity(), 5u);
}

TEST(MapBuilderDeathTest, ReadOnlyMap) {
  MapBuilder b;
  b.AppendEmpty("a");
  auto m = pcommon::NewMap();
  m.state()->MarkReadOnly();
  // The assertion comes before the move, so the process ends with no entry handed over.
  EXPECT_DEATH(b.UnsafeIntoMap(m), "invalid access to shared data");
}

}  // namespace
}  // namespace kes::xpdata
