/*
 * Runs one shared set of typed tests over the six slice types of the family, then a few plain
 * tests for behaviour tied to one element or storage type. Samples supplies the element values,
 * and Holder supplies a list and State for slices to view, so a test can act through the slice and
 * inspect the storage directly. Expectations on capacity are loose in the shared tests because a
 * string and a vector grow differently. Refused changes and bad indices are checked as death
 * tests.
 */
#include "core/pdata/pcommon/primitive_slices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/pdata/pcommon/testutil_test.h"

namespace kes::pcommon {
namespace {

using ::testing::ElementsAre;

// Three distinct sample elements per member of the family.
template <typename S>
struct Samples;
template <>
struct Samples<ByteSlice> {
  // 0xff does not fit a signed char and 0 could be taken for a terminator, so both check that
  // bytes pass unchanged through the std::string storage.
  static std::vector<uint8_t> Get() { return {1, 0xff, 0}; }
};
template <>
struct Samples<Float64Slice> {
  static std::vector<double> Get() { return {1.5, -2, 1e300}; }
};
template <>
struct Samples<Int32Slice> {
  static std::vector<int32_t> Get() { return {-1, 7, std::numeric_limits<int32_t>::min()}; }
};
template <>
struct Samples<Int64Slice> {
  static std::vector<int64_t> Get() { return {-1, 7, std::numeric_limits<int64_t>::max()}; }
};
template <>
struct Samples<StringSlice> {
  // One text short enough for an inline buffer, one that needs heap storage and an empty one, so
  // copies and moves meet each kind.
  static std::vector<std::string> Get() { return {"a", "a text longer than an inline buffer", ""}; }
};
template <>
struct Samples<UInt64Slice> {
  // The maximum exceeds the int64_t range, so a detour through a signed type would show.
  static std::vector<uint64_t> Get() { return {1, 0, std::numeric_limits<uint64_t>::max()}; }
};

// A slice over a list and a State of its own, as a record would hold them.
template <typename S>
struct Holder {
  typename S::StorageType list;
  pdata::internal::State state;
  // The slice points at this holder's members, so it is valid only while the holder stays alive at
  // the same address.
  S slice() { return S(&list, &state); }
};

template <typename S>
class PrimitiveSliceTest : public ::testing::Test {
 protected:
  using T = typename S::Element;
  std::vector<T> samples_ = Samples<S>::Get();
  // These read samples_, which must stay declared above them because members are initialized in
  // declaration order.
  T a_ = samples_[0], b_ = samples_[1], c_ = samples_[2];

  // The holder is allocated on the heap so that returning it does not move the list and State its
  // slices point at.
  std::unique_ptr<Holder<S>> Make(std::vector<T> v) {
    auto h = std::make_unique<Holder<S>>();
    h->slice().FromRaw(v);
    return h;
  }
};

using Members = ::testing::Types<ByteSlice, Float64Slice, Int32Slice, Int64Slice, StringSlice, UInt64Slice>;
// Each typed test below is built once per listed type, with TypeParam as the slice type. The
// fixture is then a dependent base class, which is why its members are reached through this->.
TYPED_TEST_SUITE(PrimitiveSliceTest, Members);

TYPED_TEST(PrimitiveSliceTest, AsRawAndFromRawCopy) {
  auto h = this->Make({});
  TypeParam s = h->slice();
  EXPECT_TRUE(s.AsRaw().empty());

  std::vector<typename TypeParam::Element> in = {this->a_, this->b_};
  s.FromRaw(in);
  in[0] = this->c_;  // the caller keeps its list
  EXPECT_EQ(s.At(0), this->a_);

  auto raw = s.AsRaw();
  EXPECT_EQ(raw, (std::vector<typename TypeParam::Element>{this->a_, this->b_}));
  raw[1] = this->c_;
  // The list returned by AsRaw is independent too: writing to raw[1] leaves the slice as it was.
  EXPECT_EQ(s.At(1), this->b_);

  // FromRaw reuses storage that is large enough.
  s.EnsureCapacity(8);
  // The capacity is read back instead of assumed to be 8, since a string may already offer more in
  // its inline buffer.
  const size_t cap = s.orig()->capacity();
  s.FromRaw(this->samples_);
  EXPECT_EQ(s.Len(), 3);
  EXPECT_EQ(s.orig()->capacity(), cap);
}

TYPED_TEST(PrimitiveSliceTest, AppendSetAtAndAll) {
  auto h = this->Make({});
  TypeParam s = h->slice();
  s.Append(this->a_);
  s.Append(this->b_, this->c_);
  // With no arguments nothing is appended, so the total below is 1 + 2 + 0 + 3 = 6.
  s.Append();
  s.Append(std::span<const typename TypeParam::Element>(this->samples_));
  EXPECT_EQ(s.Len(), 6);
  EXPECT_EQ(s.AsRaw(), (std::vector<typename TypeParam::Element>{this->a_, this->b_, this->c_, this->a_,
                                                                  this->b_, this->c_}));
  s.SetAt(0, this->c_);
  EXPECT_EQ(s.At(0), this->c_);

  std::vector<int64_t> idx;
  for (auto [i, e] : s.All()) {
    idx.push_back(i);
    EXPECT_EQ(e, s.At(i));
    if (i == 3) break;
  }
  EXPECT_THAT(idx, ElementsAre(0, 1, 2, 3));
}

TYPED_TEST(PrimitiveSliceTest, EnsureCapacity) {
  auto h = this->Make({this->a_});
  TypeParam s = h->slice();
  s.EnsureCapacity(20);
  // At least 20, not exactly 20, because a string may round its capacity up.
  EXPECT_GE(s.orig()->capacity(), 20u);
  const size_t cap = s.orig()->capacity();
  s.EnsureCapacity(2);
  EXPECT_EQ(s.orig()->capacity(), cap);
  EXPECT_EQ(s.Len(), 1);
  EXPECT_EQ(s.At(0), this->a_);
}

TYPED_TEST(PrimitiveSliceTest, MoveTo) {
  auto src = this->Make({this->a_, this->b_});
  auto dst = this->Make({this->c_});
  // Without the same-list check, the closing swap with empty storage would discard both elements.
  src->slice().MoveTo(src->slice());
  EXPECT_EQ(src->slice().Len(), 2);

  src->slice().MoveTo(dst->slice());
  // The old c_ of the destination is gone: MoveTo replaces, while MoveAndAppendTo keeps what was
  // there.
  EXPECT_EQ(dst->slice().AsRaw(), (std::vector<typename TypeParam::Element>{this->a_, this->b_}));
  EXPECT_EQ(src->slice().Len(), 0);
  src->slice().Append(this->c_);
  EXPECT_EQ(src->slice().Len(), 1);
}

TYPED_TEST(PrimitiveSliceTest, MoveAndAppendTo) {
  auto src = this->Make({this->b_, this->c_});
  auto dst = this->Make({this->a_});
  // The destination already holds an element, so this takes the branch that moves elements one by
  // one to its end.
  src->slice().MoveAndAppendTo(dst->slice());
  EXPECT_EQ(dst->slice().AsRaw(), (std::vector<typename TypeParam::Element>{this->a_, this->b_, this->c_}));
  EXPECT_EQ(src->slice().Len(), 0);

  auto empty = this->Make({});
  // The destination has no storage, so this takes the other branch, which hands over the whole
  // list.
  dst->slice().MoveAndAppendTo(empty->slice());
  EXPECT_EQ(empty->slice().Len(), 3);
  EXPECT_EQ(dst->slice().Len(), 0);

  empty->slice().MoveAndAppendTo(empty->slice());
  EXPECT_EQ(empty->slice().Len(), 3);
}

TYPED_TEST(PrimitiveSliceTest, RemoveIf) {
  // b_ stands both in the middle and at the end. With indices 1 and 3 dropped, c_ moves from 2 to
  // 1 and the list is cut to two elements.
  auto h = this->Make({this->a_, this->b_, this->c_, this->b_});
  TypeParam s = h->slice();
  const size_t cap = s.orig()->capacity();
  int calls = 0;
  s.RemoveIf([&](auto e) {
    ++calls;
    return e == this->b_;
  });
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(s.AsRaw(), (std::vector<typename TypeParam::Element>{this->a_, this->c_}));
  // Cutting the list shorter keeps its storage, even when everything is removed further down.
  EXPECT_EQ(s.orig()->capacity(), cap);

  s.RemoveIf([](auto) { return false; });
  EXPECT_EQ(s.Len(), 2);
  s.RemoveIf([](auto) { return true; });
  EXPECT_EQ(s.Len(), 0);
  EXPECT_EQ(s.orig()->capacity(), cap);
}

TYPED_TEST(PrimitiveSliceTest, CopyToAndEqual) {
  auto src = this->Make({this->a_, this->b_});
  // The destination starts longer than the source, so the copy must also shrink it.
  auto dst = this->Make({this->c_, this->c_, this->c_});
  EXPECT_FALSE(src->slice().Equal(dst->slice()));
  // Marked read-only to show that the source of a copy need not be writable.
  src->state.MarkReadOnly();
  src->slice().CopyTo(dst->slice());
  EXPECT_TRUE(src->slice().Equal(dst->slice()));
  EXPECT_TRUE(dst->slice().Equal(src->slice()));
  dst->slice().SetAt(0, this->c_);
  EXPECT_EQ(src->slice().At(0), this->a_);
  EXPECT_FALSE(src->slice().Equal(dst->slice()));

  dst->slice().CopyTo(dst->slice());
  EXPECT_EQ(dst->slice().Len(), 2);

  // The temporary holders live until the end of the full expression, so the slices into them are
  // still valid inside Equal.
  EXPECT_FALSE(this->Make({this->a_})->slice().Equal(this->Make({this->a_, this->a_})->slice()));
  EXPECT_TRUE(this->Make({})->slice().Equal(this->Make({})->slice()));
}

// The alias gives these tests a suite name ending in DeathTest, which GoogleTest runs ahead of the
// other suites.
template <typename S>
using PrimitiveSliceDeathTest = PrimitiveSliceTest<S>;
TYPED_TEST_SUITE(PrimitiveSliceDeathTest, Members);

TYPED_TEST(PrimitiveSliceDeathTest, ReadOnlyAndOutOfRange) {
  auto h = this->Make({this->a_});
  auto other = this->Make({});
  TypeParam s = h->slice();
  EXPECT_DEATH(s.At(1), "index out of range");
  // Index errors are tested while the State is still writable: SetAt checks writability first, so
  // afterwards it would stop with the other message.
  EXPECT_DEATH(s.SetAt(1, this->a_), "index out of range");

  h->state.MarkReadOnly();
  EXPECT_EQ(s.At(0), this->a_);
  // Several of these calls would change nothing, such as an empty Append or a move onto itself.
  // They must stop all the same, because the writability check comes before any shortcut.
  EXPECT_DEATH(s.FromRaw({}), kReadOnlyMessage);
  EXPECT_DEATH(s.Append(), kReadOnlyMessage);
  EXPECT_DEATH(s.EnsureCapacity(0), kReadOnlyMessage);
  EXPECT_DEATH(s.SetAt(0, this->a_), kReadOnlyMessage);
  EXPECT_DEATH(s.RemoveIf([](auto) { return false; }), kReadOnlyMessage);
  EXPECT_DEATH(s.MoveTo(s), kReadOnlyMessage);
  EXPECT_DEATH(s.MoveTo(other->slice()), kReadOnlyMessage);
  // The destination of a move must be writable as well, even when the source is.
  EXPECT_DEATH(other->slice().MoveTo(s), kReadOnlyMessage);
  EXPECT_DEATH(s.MoveAndAppendTo(other->slice()), kReadOnlyMessage);
  EXPECT_DEATH(other->slice().MoveAndAppendTo(s), kReadOnlyMessage);
  EXPECT_DEATH(other->slice().CopyTo(s), kReadOnlyMessage);
  EXPECT_EQ(s.Len(), 1);
}

TEST(Float64SliceTest, EqualIsNumeric) {
  Holder<Float64Slice> a, b;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  a.slice().Append(1.0, nan);
  b.slice().Append(1.0, nan);
  EXPECT_FALSE(a.slice().Equal(b.slice()));
  // A list holding NaN is unequal even to itself, so Equal must not take a shortcut when both
  // sides view one list.
  EXPECT_FALSE(a.slice().Equal(a.slice()));
  a.slice().FromRaw(std::vector<double>{0.0});
  b.slice().FromRaw(std::vector<double>{-0.0});
  // Elements are compared with ==, not by their bits, so zeros of different sign match.
  EXPECT_TRUE(a.slice().Equal(b.slice()));
}

TEST(StandalonePrimitiveSliceTest, EnsureCapacityOfAListIsExact) {
  Holder<Int64Slice> h;
  h.slice().Append(int64_t{1});
  // Only a vector is tested here, where growing from 1 to 10 gives storage for exactly 10.
  h.slice().EnsureCapacity(10);
  EXPECT_EQ(h.list.capacity(), 10u);
}

TEST(StandalonePrimitiveSliceTest, StandaloneSlices) {
  auto u = NewUInt64Slice();
  auto f = NewFloat64Slice();
  EXPECT_FALSE(u.state()->IsReadOnly());
  EXPECT_NE(u.state(), f.state());
  u.Append(uint64_t{5});
  f.Append(0.5);
  EXPECT_EQ(u.At(0), 5u);
  EXPECT_EQ(f.At(0), 0.5);

  // The move takes over both pointers and leaves null ones in u, so the list and State are deleted
  // once. After that u has no list to read.
  auto moved = std::move(u);
  EXPECT_EQ(moved.Len(), 1);
  EXPECT_EQ(u.orig(), nullptr);
}

TEST(ByteSliceTest, OverBytesOfAString) {
  std::string bytes("\x01\xff", 2);
  pdata::internal::State state;
  ByteSlice s(&bytes, &state);
  // The stored char may be signed and hold -1 here; the cast back to uint8_t makes it 0xff again.
  EXPECT_EQ(s.At(1), 0xff);
  s.Append(0x80);
  // The slice is a view, so the appended byte appears in the caller's string.
  EXPECT_EQ(bytes, std::string("\x01\xff\x80", 3));
}

TEST(StringSliceTest, SetAtFromItsOwnElement) {
  Holder<StringSlice> h;
  h.slice().Append("a text longer than an inline buffer", "b");
  // The new text views the very string being overwritten, starting two characters in, so the
  // assignment must cope with overlapping source and target.
  h.slice().SetAt(0, h.slice().At(0).substr(2));
  h.slice().SetAt(1, h.slice().At(1));
  EXPECT_THAT(h.list, ElementsAre("text longer than an inline buffer", "b"));
}

}  // namespace
}  // namespace kes::pcommon
