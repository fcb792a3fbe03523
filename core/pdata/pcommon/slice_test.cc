/*
 * Exercises list handles on standalone lists: appending, walking, moving, removing, copying and
 * converting to and from plain values. Two helpers turn integers into a list and back, so that
 * most checks compare whole sequences. Several tests also look at the vector's capacity or data
 * pointer, because storage reuse and release are part of the behaviour being pinned down. The
 * death tests cover bad indexes and writes to read-only data.
 */
#include "core/pdata/pcommon/slice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pdata/pcommon/testutil_test.h"
#include "tools/testmain/status_matchers.h"

namespace kes::pcommon {
namespace {

using ::testing::ElementsAre;

// Reads each element with Int(), which gives 0 for an element of another type, so it suits integer
// lists.
std::vector<int64_t> Ints(Slice s) {
  std::vector<int64_t> out;
  for (auto [i, v] : s.All()) out.push_back(v.Int());
  return out;
}

OwnedSlice IntSlice(std::initializer_list<int64_t> vs) {
  auto s = NewSlice();
  for (int64_t v : vs) s.AppendEmpty().SetInt(v);
  return s;
}

TEST(SliceTest, AppendAtAndAll) {
  auto s = NewSlice();
  EXPECT_EQ(s.Len(), 0);
  Value v = s.AppendEmpty();
  EXPECT_EQ(v.Type(), ValueType::Empty);
  // The element shares the list's state, so marking the list read-only also blocks writes through
  // the element.
  EXPECT_EQ(v.state(), s.state());
  v.SetStr("a");
  s.AppendEmpty().SetInt(2);
  EXPECT_EQ(s.Len(), 2);
  EXPECT_EQ(s.At(0).Str(), "a");
  EXPECT_EQ(s.At(1).Int(), 2);

  // All reads the length before every step: elements appended on the way are visited.
  std::vector<int64_t> seen;
  // Starting from two elements, steps 0, 1 and 2 append one each, so the length reaches 5 and the
  // walk ends after index 4.
  for (auto [i, e] : s.All()) {
    seen.push_back(i);
    if (i < 3) s.AppendEmpty();
  }
  EXPECT_THAT(seen, ElementsAre(0, 1, 2, 3, 4));

  seen.clear();
  for (auto [i, e] : s.All()) {
    seen.push_back(i);
    if (i == 1) break;
  }
  EXPECT_THAT(seen, ElementsAre(0, 1));
}

TEST(SliceTest, EnsureCapacity) {
  auto s = IntSlice({1});
  s.EnsureCapacity(4);
  EXPECT_EQ(s.orig()->capacity(), 4u);
  // A request below the current capacity is a no-op, so the storage stays at 4.
  s.EnsureCapacity(2);
  EXPECT_EQ(s.orig()->capacity(), 4u);
  EXPECT_THAT(Ints(s), ElementsAre(1));
}

TEST(SliceTest, MoveAndAppendTo) {
  auto src = IntSlice({3, 4});
  auto dst = IntSlice({1, 2});
  src.MoveAndAppendTo(dst);
  EXPECT_THAT(Ints(dst), ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(src.Len(), 0);
  // Zero capacity shows that the source gave up its storage and was not merely cleared.
  EXPECT_EQ(src.orig()->capacity(), 0u);

  // A destination that never had storage takes the list over whole.
  auto fresh = NewSlice();
  // The same data pointer after the move proves that the vector changed hands without moving
  // single elements.
  const auto* storage = dst.orig()->data();
  dst.MoveAndAppendTo(fresh);
  EXPECT_EQ(fresh.orig()->data(), storage);
  EXPECT_THAT(Ints(fresh), ElementsAre(1, 2, 3, 4));

  fresh.MoveAndAppendTo(fresh);
  EXPECT_THAT(Ints(fresh), ElementsAre(1, 2, 3, 4));
}

TEST(SliceTest, RemoveIf) {
  auto s = IntSlice({1, 2, 3, 4});
  s.At(2).SetEmptyMap().PutInt("x", 1);
  std::vector<int64_t> seen;
  // The predicate sees each element once, in order, and the map reads as 0 through Int(). Removing
  // 1 and the map shifts 2 into slot 0 and 4 into slot 1, and the list is then cut to length 2.
  s.RemoveIf([&](Value v) {
    seen.push_back(v.Int());
    return v.Int() == 1 || v.Type() == ValueType::Map;
  });
  EXPECT_THAT(seen, ElementsAre(1, 2, 0, 4));
  EXPECT_THAT(Ints(s), ElementsAre(2, 4));
  // Shrinking by resize keeps the storage.
  EXPECT_EQ(s.orig()->capacity(), 4u);
}

TEST(SliceTest, CopyTo) {
  auto src = NewSlice();
  src.AppendEmpty().SetEmptySlice().AppendEmpty().SetStr("deep");
  src.AppendEmpty().SetBool(true);
  auto dst = IntSlice({1, 2, 3, 4, 5});
  src.CopyTo(dst);
  EXPECT_EQ(dst.Len(), 2);
  EXPECT_TRUE(dst.Equal(src));
  // Changing a nested element of the copy shows that inner lists are duplicated, not shared.
  dst.At(0).Slice().At(0).SetStr("changed");
  EXPECT_EQ(src.At(0).Slice().At(0).Str(), "deep");

  src.CopyTo(src);
  EXPECT_EQ(src.Len(), 2);

  auto small = IntSlice({1});
  // Here the target has to grow from one element to three, and the new storage fits exactly.
  IntSlice({1, 2, 3}).CopyTo(small);
  EXPECT_EQ(small.orig()->capacity(), 3u);
  EXPECT_THAT(Ints(small), ElementsAre(1, 2, 3));
}

TEST(SliceTest, AsRawFromRawAndEqual) {
  EXPECT_EQ(NewSlice().AsRaw(), RawSlice{});
  auto s = NewSlice();
  ASSERT_OK(s.FromRaw(RawSlice{"a", 1, RawSlice{2.5}, nullptr}));
  EXPECT_EQ(s.AsRaw(), (RawSlice{"a", 1, RawSlice{2.5}, nullptr}));
  EXPECT_EQ(s.orig()->capacity(), 4u);

  // A float inside std::any has no matching value type, so slot 0 stays empty and its error is
  // returned, while the string after it is still stored.
  Error err = s.FromRaw(RawSlice{RawValue(std::any(1.5f)), "kept"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "<Invalid value type float>");
  EXPECT_EQ(s.AsRaw(), (RawSlice{nullptr, "kept"}));

  // An empty plain list takes the early path that drops the storage too.
  EXPECT_OK(s.FromRaw(RawSlice{}));
  EXPECT_EQ(s.Len(), 0);
  EXPECT_EQ(s.orig()->capacity(), 0u);

  EXPECT_TRUE(IntSlice({1, 2}).Equal(IntSlice({1, 2})));
  // Order counts for lists, unlike for maps.
  EXPECT_FALSE(IntSlice({1, 2}).Equal(IntSlice({2, 1})));
  EXPECT_FALSE(IntSlice({1, 2}).Equal(IntSlice({1})));
  EXPECT_TRUE(NewSlice().Equal(NewSlice()));
}

TEST(SliceDeathTest, IndexOutOfRange) {
  auto s = IntSlice({1});
  // The index equals the length here, the first position past the end.
  EXPECT_DEATH(s.At(1), "index out of range");
  EXPECT_DEATH(s.At(-1), "index out of range");
}

TEST(SliceDeathTest, ReadOnlySliceStopsEveryChange) {
  auto s = IntSlice({1, 2});
  auto other = NewSlice();
  s.state()->MarkReadOnly();
  EXPECT_EQ(s.At(1).Int(), 2);
  EXPECT_EQ(s.AsRaw().size(), 2u);
  s.CopyTo(other);
  EXPECT_TRUE(other.Equal(s));

  EXPECT_DEATH(s.AppendEmpty(), kReadOnlyMessage);
  // No growth is needed for 0, yet it stops, because the state is checked before the capacity.
  EXPECT_DEATH(s.EnsureCapacity(0), kReadOnlyMessage);
  EXPECT_DEATH(s.MoveAndAppendTo(other), kReadOnlyMessage);
  // Being the target of a move is a write, so a read-only list fails in either role.
  EXPECT_DEATH(other.MoveAndAppendTo(s), kReadOnlyMessage);
  // The predicate removes nothing; the call alone is enough to fail.
  EXPECT_DEATH(s.RemoveIf([](Value) { return false; }), kReadOnlyMessage);
  EXPECT_DEATH(other.CopyTo(s), kReadOnlyMessage);
  EXPECT_DEATH(s.FromRaw(RawSlice{}), kReadOnlyMessage);
  EXPECT_DEATH(s.At(0).SetInt(5), kReadOnlyMessage);
  EXPECT_THAT(Ints(s), ElementsAre(1, 2));
}

}  // namespace
}  // namespace kes::pcommon
