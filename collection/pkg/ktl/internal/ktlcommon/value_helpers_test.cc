/*
 * Exercises the value conversions in both directions, then type names, ownership and number
 * formatting of dynamic values. Many cases ask whether a result is a copy or a view, by changing
 * one side after the conversion and looking at the other.
 */
#include "collection/pkg/ktl/internal/ktlcommon/value_helpers.h"

#include <gtest/gtest.h>

#include "tools/testmain/status_matchers.h"

namespace kes::ktlcommon {
namespace {

TEST(ValueHelpersTest, GetValue) {
  auto empty = pcommon::NewValueEmpty();
  EXPECT_TRUE(GetValue(empty.view()).IsNil());
  empty.view().SetEmptyBytes();
  EXPECT_TRUE(GetValue(empty.view()).IsNullBytes());
  auto bytes = pcommon::NewValueEmpty();
  bytes.view().SetEmptyBytes().orig()->assign("ab");
  Value b = GetValue(bytes.view());
  ASSERT_EQ(b.kind(), Kind::kBytes);
  EXPECT_NE(b.AsBytes().data(), bytes.view().Bytes().orig()->data());  // a copy
  auto m = pcommon::NewValueEmpty();
  m.view().SetEmptyMap();
  Value view = GetValue(m.view());
  // Written through the converted value, so the source map must show the new entry.
  view.AsPMap().PutInt("k", 1);
  EXPECT_EQ(m.view().Map().Len(), 1);  // a view
  auto d = pcommon::NewValueDouble(1.5);
  EXPECT_EQ(GetValue(d.view()).AsFloat(), 1.5);
}

TEST(ValueHelpersTest, NormalizeValue) {
  auto strs = std::make_shared<TypedList>();
  // The elem field is not set, so this case relies on a typed list defaulting to strings.
  strs->strs = {"a", "b"};
  Value n = NormalizeValue(Value::Typed(strs));
  ASSERT_EQ(n.kind(), Kind::kList);
  ASSERT_EQ(n.AsList()->size(), 2u);
  EXPECT_EQ((*n.AsList())[1].AsString(), "b");
  auto i32 = std::make_shared<TypedList>();
  // 32-bit integers are not among the four converted element kinds, so the list must come back as
  // a typed list.
  i32->elem = ElemKind::kInt32;
  EXPECT_EQ(NormalizeValue(Value::Typed(i32)).kind(), Kind::kTypedList);
  EXPECT_EQ(NormalizeValue(Value::Uint8(255)).kind(), Kind::kInt);
  auto pv = pcommon::NewValueInt(3);
  EXPECT_EQ(NormalizeValue(Value::PValue(pv.view())).AsInt(), 3);
  // Normalization stops at the top level: the one-byte integer inside a plain list keeps its kind.
  auto nested = std::make_shared<PlainList>(PlainList{Value::Uint8(1)});
  EXPECT_EQ((*NormalizeValue(Value::List(nested)).AsList())[0].kind(), Kind::kUint8);
}

// The same dest is reused through most steps, so each copy must also replace what the previous one
// left: text, then Empty, a Slice and finally Maps.
TEST(ValueHelpersTest, CopyValueTo) {
  auto dest = pcommon::NewValueStr("old");
  ASSERT_OK(CopyValueTo(Value(), dest.view()));
  EXPECT_EQ(dest.view().Type(), pcommon::ValueType::Empty);
  // A typed list without elements must still give an empty Slice, not Empty.
  auto empty_strs = std::make_shared<TypedList>();
  ASSERT_OK(CopyValueTo(Value::Typed(empty_strs), dest.view()));
  EXPECT_EQ(dest.view().Type(), pcommon::ValueType::Slice);
  EXPECT_EQ(dest.view().Slice().Len(), 0);

  auto src = pcommon::NewMap();
  src.view().PutStr("a", "1");
  ASSERT_OK(CopyValueTo(Value::PMap(src.view()), dest.view()));
  src.view().PutStr("b", "2");
  EXPECT_EQ(dest.view().Map().Len(), 1);  // independent copy

  auto before = pcommon::NewValueStr("keep");
  // An unsupported kind at the top level fails before dest is written, so the old text survives.
  Error err = CopyValueTo(Value::TimeOf({0, nullptr}), before.view());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "<Invalid value type time.Time>");
  EXPECT_EQ(before.view().Str(), "keep");

  auto plain = std::make_shared<PlainMap>();
  plain->emplace("ok", Value::Int(1));
  // The expected message relies on key order: "bad" is converted before "worse", so the duration
  // error comes first, and the valid "ok" between them is still stored.
  plain->emplace("bad", Value::Duration(1));
  plain->emplace("worse", Value::TimeOf({0, nullptr}));
  err = CopyValueTo(Value::Map(plain), dest.view());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "<Invalid value type time.Duration>; <Invalid value type time.Time>");
  EXPECT_EQ(dest.view().Map().Len(), 3);
  EXPECT_EQ(dest.view().Map().Get("bad").first.Type(), pcommon::ValueType::Empty);
}

TEST(ValueTest, TypeNamesAndOwnership) {
  EXPECT_EQ(TypeName(Value()), "<nil>");
  EXPECT_EQ(TypeName(Value::Bytes("x")), "[]uint8");
  EXPECT_EQ(TypeName(Value::PlatformInt(1)), "int");
  EXPECT_EQ(TypeName(Value::Duration(1)), "time.Duration");
  auto l = std::make_shared<TypedList>();
  l->elem = ElemKind::kFloat64;
  EXPECT_EQ(TypeName(Value::Typed(l)), "[]float64");
  std::string text = "borrowed";
  Value v = Value::StrView(text);
  EXPECT_FALSE(v.Owned());
  Value o = v.Own();
  // Both texts are eight characters long, so the borrowed view still covers valid storage, while
  // the value made by Own must keep the old text.
  text = "changed!";
  EXPECT_EQ(o.AsString(), "borrowed");
  EXPECT_EQ(FormatValue(Value::Float(1e21)), "1e+21");
}

}  // namespace
}  // namespace kes::ktlcommon
