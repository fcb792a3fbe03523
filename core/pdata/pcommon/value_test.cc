/*
 * Checks the attribute value handle through its public calls: build a standalone value, change it
 * through its setters or through the map, list and bytes handles it hands out, then read it back
 * by kind, text form, plain form or equality. Expectations mostly go through AsString, which shows
 * a whole nested tree in one line. The map and list handles share the record and State of the
 * value they came from, so writes through them show up in the value, and marking that State
 * read-only stops them too. Some tests write into the underlying records directly to reach states
 * such as string indexes and duplicate keys.
 */
#include "core/pdata/pcommon/value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "core/pdata/internal/pool.h"
#include "core/pdata/pcommon/testutil_test.h"
#include "tools/testmain/status_matchers.h"

namespace kes::pcommon {

// Declared outside the unnamed namespace so that the type name in the FromRaw error reads
// kes::pcommon::Widget, with no unnamed-namespace part in it.
struct Widget {};

namespace {

namespace pi = pdata::internal;
using ::testing::HasSubstr;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ValueTypeTest, String) {
  // The enumerators run from 0 to 7, so 8 and -1 sit just outside on either side. The casts are
  // well defined because the enum has a fixed underlying type.
  const std::pair<ValueType, std::string_view> cases[] = {
      {ValueType::Empty, "Empty"}, {ValueType::Str, "Str"},     {ValueType::Int, "Int"},
      {ValueType::Double, "Double"}, {ValueType::Bool, "Bool"}, {ValueType::Map, "Map"},
      {ValueType::Slice, "Slice"}, {ValueType::Bytes, "Bytes"}, {static_cast<ValueType>(8), ""},
      {static_cast<ValueType>(-1), ""},
  };
  // A scoped enum has no stream output, hence the cast to int for the failure message.
  for (const auto& [t, want] : cases) EXPECT_EQ(String(t), want) << static_cast<int>(t);
}

TEST(ValueTest, ConstructorsAndGetters) {
  auto empty = NewValueEmpty();
  auto str = NewValueStr("text");
  auto i = NewValueInt(-42);
  auto d = NewValueDouble(2.5);
  auto b = NewValueBool(true);
  auto s = NewValueSlice();

  EXPECT_EQ(empty.Type(), ValueType::Empty);
  EXPECT_EQ(str.Type(), ValueType::Str);
  EXPECT_EQ(str.Str(), "text");
  EXPECT_EQ(i.Type(), ValueType::Int);
  EXPECT_EQ(i.Int(), -42);
  EXPECT_EQ(d.Type(), ValueType::Double);
  EXPECT_EQ(d.Double(), 2.5);
  EXPECT_EQ(b.Type(), ValueType::Bool);
  EXPECT_TRUE(b.Bool());
  EXPECT_EQ(s.Type(), ValueType::Slice);
  EXPECT_EQ(s.Slice().Len(), 0);

  // Each standalone value has a writable State of its own.
  EXPECT_NE(str.state(), i.state());
  EXPECT_FALSE(str.state()->IsReadOnly());
  // The count stays 1 although state() was called above: it returns a bare pointer and takes no
  // reference.
  EXPECT_EQ(str.state()->refs(), 1);

  // Getters of another kind give the zero value; handles of another kind are unset.
  EXPECT_EQ(str.Int(), 0);
  EXPECT_EQ(i.Str(), "");
  EXPECT_EQ(b.Double(), 0.0);
  EXPECT_FALSE(str.Bool());
  EXPECT_EQ(str.Map().orig(), nullptr);
  EXPECT_EQ(str.Map().state(), nullptr);
  EXPECT_EQ(str.Slice().orig(), nullptr);
  EXPECT_EQ(str.Bytes().orig(), nullptr);

  // An unset handle reads as empty.
  Value unset;
  // orig_ is null here, so Type and AsString have to cope with a missing record just as the scalar
  // getters do.
  EXPECT_EQ(unset.Type(), ValueType::Empty);
  EXPECT_EQ(unset.Str(), "");
  EXPECT_EQ(unset.AsString(), "");
}

TEST(ValueTest, StringIndexReadsAsEmpty) {
  auto v = NewValueEmpty();
  // Writes the variant case straight into the record. The two values get different indexes, 7 and
  // 3, so the equality below shows that the index itself plays no part once the kind reads as
  // Empty.
  v.orig()->Value.emplace<pi::AnyValue::kValueStringValueStrindex>(7);
  auto w = NewValueEmpty();
  w.orig()->Value.emplace<pi::AnyValue::kValueStringValueStrindex>(3);
  EXPECT_EQ(v.Type(), ValueType::Empty);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(v.AsRaw()));
  EXPECT_TRUE(v.Equal(w));
  EXPECT_TRUE(v.Equal(NewValueEmpty()));
}

// Walks one value through map, text, int, double, bool, bytes, list and map again, so each setter
// has to replace content of a different kind from the one it writes.
TEST(ValueTest, SettersReplaceAnyKind) {
  auto v = NewValueEmpty();
  v.SetEmptyMap().PutStr("k", "v");
  v.SetStr("s");
  EXPECT_EQ(v.Type(), ValueType::Str);
  v.SetInt(7);
  EXPECT_EQ(v.Type(), ValueType::Int);
  // The text "s" set earlier must not show through once the value holds an int.
  EXPECT_EQ(v.Str(), "");
  v.SetDouble(-1.5);
  EXPECT_EQ(v.Double(), -1.5);
  v.SetBool(false);
  EXPECT_EQ(v.Type(), ValueType::Bool);
  ByteSlice bs = v.SetEmptyBytes();
  EXPECT_EQ(v.Type(), ValueType::Bytes);
  // bs is a view of the bytes held by v, so the append is visible through v.Bytes() without
  // storing anything back.
  bs.Append(1, 2);
  EXPECT_EQ(v.Bytes().Len(), 2);
  EXPECT_EQ(bs.state(), v.state());
  // This releases the bytes that bs refers to, so bs must not be used from here on. The same holds
  // for sl after the SetEmptyMap below.
  Slice sl = v.SetEmptySlice();
  sl.AppendEmpty().SetInt(1);
  EXPECT_EQ(v.Slice().Len(), 1);
  Map m = v.SetEmptyMap();
  EXPECT_EQ(m.Len(), 0);
  EXPECT_EQ(m.state(), v.state());
}

TEST(ValueTest, SetStrFromItsOwnText) {
  auto v = NewValueStr("a text longer than the inline buffer of a string");
  // The argument is a view into the very text being replaced. A setter that released the old text
  // before copying the argument would read freed memory; the text is long enough to live on the
  // heap, where such a mistake matters.
  v.SetStr(v.Str());
  EXPECT_EQ(v.Str(), "a text longer than the inline buffer of a string");
}

TEST(ValueTest, SetReleasesContentToPoolsPutEmptyDropsIt) {
  // Setting a value releases its old content (to the pools when pooling is on) ...
  auto v = NewValueEmpty();
  v.SetEmptyMap().PutInt("a", 1);
  // Counted after the map is built, since building it may itself take a record from the pool. The
  // single map released by SetStr then accounts for exactly one more cached record.
  size_t before = pi::Pool<pi::KeyValueList>::CachedOnThisThread();
  v.SetStr("x");
  EXPECT_EQ(pi::Pool<pi::KeyValueList>::CachedOnThisThread(), before + (PoolingOn() ? 1 : 0));

  // ... while PutEmpty of a present key drops it.
  auto m = NewMap();
  m.PutEmptyMap("k").PutInt("a", 1);
  // Counted afresh because building the second map may have changed the cache.
  before = pi::Pool<pi::KeyValueList>::CachedOnThisThread();
  m.PutEmpty("k");
  EXPECT_EQ(pi::Pool<pi::KeyValueList>::CachedOnThisThread(), before);
  EXPECT_EQ(m.Get("k").first.Type(), ValueType::Empty);
}

TEST(ValueTest, AsStringScalars) {
  struct Case {
    std::string name;
    OwnedValue v;
    std::string want;
  };
  // The doubles bracket both switches of notation: 1e-6 and 1e20 stay plain, 1e-7 and 1e21 use an
  // exponent, which has no padding zero. The smallest int64 is written as a subtraction because
  // 9223372036854775808 does not fit a signed 64-bit literal. A text value comes back as it is,
  // without quotes or escapes.
  Case cases[] = {
      {"empty", NewValueEmpty(), ""},
      {"str", NewValueStr("a <b> & \"c\"\n"), "a <b> & \"c\"\n"},
      {"int", NewValueInt(42), "42"},
      {"negative int", NewValueInt(-9223372036854775807 - 1), "-9223372036854775808"},
      {"true", NewValueBool(true), "true"},
      {"false", NewValueBool(false), "false"},
      {"one", NewValueDouble(1.0), "1"},
      {"half", NewValueDouble(0.5), "0.5"},
      {"plain", NewValueDouble(123456.789), "123456.789"},
      {"negative zero", NewValueDouble(-0.0), "-0"},
      {"small plain", NewValueDouble(1e-6), "0.000001"},
      {"small exponent", NewValueDouble(1e-7), "1e-7"},
      {"two digit exponent", NewValueDouble(2.5e-10), "2.5e-10"},
      {"three digit exponent", NewValueDouble(1e-300), "1e-300"},
      {"large plain", NewValueDouble(1e20), "100000000000000000000"},
      {"large exponent", NewValueDouble(1e21), "1e+21"},
      {"negative large", NewValueDouble(-1.5e22), "-1.5e+22"},
      {"nan", NewValueDouble(kNaN), "NaN"},
      {"inf", NewValueDouble(kInf), "Infinity"},
      {"-inf", NewValueDouble(-kInf), "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.AsString(), c.want) << c.name;

  auto bytes = NewValueEmpty();
  bytes.SetEmptyBytes().Append(1, 2);
  EXPECT_EQ(bytes.AsString(), "AQI=");
  bytes.SetEmptyBytes();
  EXPECT_EQ(bytes.AsString(), "");
}

TEST(ValueTest, AsStringMapsAndSlicesAreSortedJSON) {
  auto v = NewValueEmpty();
  Map m = v.SetEmptyMap();
  m.PutInt("b", 1);
  m.PutStr("a", "x");
  EXPECT_EQ(v.AsString(), R"({"a":"x","b":1})");

  m.PutDouble("c", 0.1);
  m.PutBool("d", false);
  m.PutEmpty("e");
  m.PutEmptyBytes("f").Append(0xff);
  Slice s = m.PutEmptySlice("g");
  s.AppendEmpty().SetDouble(1e-7);
  s.AppendEmpty().SetEmptyMap();
  s.AppendEmpty().SetEmptySlice();
  // Keys sort by byte value, so "B" (0x42) comes before "a" (0x61) although it was added last.
  m.PutEmptyMap("B").PutStr("k", "v");
  EXPECT_EQ(v.AsString(),
            R"({"B":{"k":"v"},"a":"x","b":1,"c":0.1,"d":false,"e":null,"f":"/w==","g":[1e-7,{},[]]})");

  auto list = NewValueSlice();
  EXPECT_EQ(list.AsString(), "[]");
  list.Slice().AppendEmpty().SetInt(-3);
  list.Slice().AppendEmpty().SetStr("y");
  EXPECT_EQ(list.AsString(), R"([-3,"y"])");
}

TEST(ValueTest, AsStringEscapesTextButNotHTML) {
  auto v = NewValueSlice();
  const std::pair<std::string, std::string> cases[] = {
      {"<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"sep \xe2\x80\xa8\xe2\x80\xa9", R"("sep \u2028\u2029")"},
      {"astral \xf0\x9f\x98\x80", "\"astral \xf0\x9f\x98\x80\""},
  };
  for (const auto& [in, want] : cases) {
    // The text is wrapped in a list because a text value on its own is returned without any
    // escaping.
    v.SetEmptySlice().AppendEmpty().SetStr(in);
    EXPECT_EQ(v.AsString(), "[" + want + "]") << in;
  }
  // Keys are escaped the same way.
  auto m = NewValueEmpty();
  m.SetEmptyMap().PutInt("a\"<b>", 1);
  EXPECT_EQ(m.AsString(), R"({"a\"<b>":1})");
}

TEST(ValueTest, AsStringNonFiniteInsideGivesEmptyText) {
  for (double d : {kNaN, kInf, -kInf}) {
    auto m = NewValueEmpty();
    m.SetEmptyMap().PutDouble("x", d);
    EXPECT_EQ(m.AsString(), "") << d;
    auto s = NewValueSlice();
    s.Slice().AppendEmpty().SetInt(1);
    // The double sits three levels down and behind an element that converts well, so the text
    // already produced for the 1 must be discarded too, not returned as a partial result.
    s.Slice().AppendEmpty().SetEmptyMap().PutEmptySlice("deep").AppendEmpty().SetDouble(d);
    EXPECT_EQ(s.AsString(), "") << d;
  }
}

TEST(ValueTest, AsStringOfDuplicateKeysKeepsTheLater) {
  // Decoding may leave equal keys; the text form follows the plain map, where the later wins.
  auto v = NewValueEmpty();
  Map m = v.SetEmptyMap();
  // Appends to the record list directly, bypassing the Put methods. The value 1 of the first "b"
  // is the one that disappears.
  for (auto [k, i] : {std::pair{"b", 1}, {"a", 2}, {"b", 3}}) {
    m.orig()->emplace_back();
    m.orig()->back().Key = k;
    m.orig()->back().Value.Value.emplace<pi::AnyValue::kValueIntValue>(i);
  }
  EXPECT_EQ(v.AsString(), R"({"a":2,"b":3})");
  EXPECT_EQ(v.AsRaw(), RawValue(RawMap{{"a", 2}, {"b", 3}}));
}

TEST(ValueTest, AsRaw) {
  EXPECT_EQ(NewValueEmpty().AsRaw(), RawValue());
  EXPECT_EQ(NewValueStr("s").AsRaw(), RawValue("s"));
  EXPECT_EQ(NewValueInt(3).AsRaw(), RawValue(int64_t{3}));
  // The plain value must hold a double: RawValue(3) would hold an int64_t, and different
  // alternatives are never equal.
  EXPECT_EQ(NewValueDouble(3).AsRaw(), RawValue(3.0));
  EXPECT_EQ(NewValueBool(true).AsRaw(), RawValue(true));
  EXPECT_EQ(NewValueSlice().AsRaw(), RawValue(RawSlice{}));

  auto v = NewValueEmpty();
  Map m = v.SetEmptyMap();
  m.PutEmptyBytes("b").Append(1, 2, 3);
  Slice s = m.PutEmptySlice("s");
  s.AppendEmpty().SetBool(false);
  // An element left unset stays Empty and becomes the nullptr in the expected list.
  s.AppendEmpty();
  m.PutEmptyMap("m");
  RawValue want = RawMap{{"b", RawBytes{1, 2, 3}}, {"s", RawSlice{false, nullptr}}, {"m", RawMap{}}};
  EXPECT_EQ(v.AsRaw(), want);

  // The bytes are a copy.
  RawValue raw = m.Get("b").first.AsRaw();
  std::get<RawBytes>(raw)[0] = 9;
  EXPECT_EQ(m.Get("b").first.Bytes().At(0), 1);
}

TEST(ValueTest, FromRawEveryKind) {
  struct Case {
    std::string name;
    RawValue raw;
    ValueType type;
    std::string text;
  };
  // The integer cases cover the conversion to int64_t: 255 from uint8_t stays 255, while the
  // uint64_t 2^63 keeps its bits and reads as the smallest int64. The float 0.1f is widened with
  // its exact value, so the text shows 0.10000000149011612 and not 0.1.
  const Case cases[] = {
      {"nothing", RawValue(), ValueType::Empty, ""},
      {"nullptr", nullptr, ValueType::Empty, ""},
      {"text", "abc", ValueType::Str, "abc"},
      {"std::string", std::string("def"), ValueType::Str, "def"},
      {"int8", int8_t{-1}, ValueType::Int, "-1"},
      {"int16", int16_t{-300}, ValueType::Int, "-300"},
      {"int32", int32_t{-70000}, ValueType::Int, "-70000"},
      {"int64", int64_t{1} << 40, ValueType::Int, "1099511627776"},
      {"uint8", uint8_t{255}, ValueType::Int, "255"},
      {"uint16", uint16_t{65535}, ValueType::Int, "65535"},
      {"uint32", uint32_t{4294967295u}, ValueType::Int, "4294967295"},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), ValueType::Int, "-1"},
      {"uint64 above int64", uint64_t{9223372036854775808u}, ValueType::Int, "-9223372036854775808"},
      {"float32", 0.5f, ValueType::Double, "0.5"},
      {"float32 widened exactly", 0.1f, ValueType::Double, "0.10000000149011612"},
      {"float64", 0.1, ValueType::Double, "0.1"},
      {"bool", true, ValueType::Bool, "true"},
      {"bytes", RawBytes{1, 2}, ValueType::Bytes, "AQI="},
      {"map", RawMap{{"b", 1}, {"a", RawSlice{"x", 2.5}}}, ValueType::Map, R"({"a":["x",2.5],"b":1})"},
      {"slice", RawSlice{nullptr, true, RawMap{}}, ValueType::Slice, "[null,true,{}]"},
  };
  for (const auto& c : cases) {
    // Starts from a text so that even the two "nothing" cases must replace something.
    auto v = NewValueStr("previous");
    EXPECT_OK(v.FromRaw(c.raw)) << c.name;
    EXPECT_EQ(v.Type(), c.type) << c.name;
    EXPECT_EQ(v.AsString(), c.text) << c.name;
  }
}

TEST(ValueTest, FromRawRoundTripsAsRaw) {
  // Uses every alternative except std::any, which FromRaw refuses. A NaN would break the
  // comparison below, since it never equals itself.
  RawValue raw = RawMap{{"s", "x"},
                        {"i", -4},
                        {"d", 1.25},
                        {"b", true},
                        {"y", RawBytes{0, 255}},
                        {"l", RawSlice{RawMap{{"k", nullptr}}, RawSlice{}}},
                        {"n", nullptr}};
  auto v = NewValueEmpty();
  ASSERT_OK(v.FromRaw(raw));
  EXPECT_EQ(v.AsRaw(), raw);
}

TEST(ValueTest, FromRawOfAnotherTypeFailsAndKeepsTheValue) {
  auto v = NewValueInt(5);
  Error err = v.FromRaw(RawValue(std::any(Widget{})));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "<Invalid value type kes::pcommon::Widget>");
  EXPECT_EQ(v.Type(), ValueType::Int);
  EXPECT_EQ(v.Int(), 5);

  err = v.FromRaw(RawValue(std::any(std::chrono::seconds(1))));
  ASSERT_TRUE(err);
  // Matches only the start of the name, because the spelling of the template arguments depends on
  // the standard library and platform.
  EXPECT_THAT(err.Message(), HasSubstr("<Invalid value type std::chrono::duration<"));
  EXPECT_EQ(v.Int(), 5);
}

TEST(ValueTest, FromRawOfNestedFailuresConvertsTheRest) {
  auto v = NewValueEmpty();
  RawValue raw = RawSlice{1, RawValue(std::any(Widget{})), RawMap{{"a", RawValue(std::any(Widget{}))}, {"b", "ok"}}};
  Error err = v.FromRaw(raw);
  ASSERT_TRUE(err);
  // One failure comes from the list itself and one from the map inside it; both reach the caller
  // in one error.
  EXPECT_EQ(err.Message(), "<Invalid value type kes::pcommon::Widget>; <Invalid value type kes::pcommon::Widget>");
  // An element that fails stays in place as Empty, so later elements keep their positions. Unlike
  // a refused top-level value, the target has changed although an error was returned.
  EXPECT_EQ(v.AsString(), R"([1,null,{"a":null,"b":"ok"}])");
}

TEST(ValueTest, Equal) {
  auto map_ab = NewValueEmpty();
  map_ab.SetEmptyMap().PutInt("a", 1);
  // Goes through Map() because a second SetEmptyMap would throw away "a".
  map_ab.Map().PutInt("b", 2);
  auto map_ba = NewValueEmpty();
  map_ba.SetEmptyMap().PutInt("b", 2);
  map_ba.Map().PutInt("a", 1);
  auto map_a3 = NewValueEmpty();
  map_a3.SetEmptyMap().PutInt("a", 1);
  map_a3.Map().PutInt("b", 3);
  auto list12 = NewValueSlice();
  list12.Slice().AppendEmpty().SetInt(1);
  list12.Slice().AppendEmpty().SetInt(2);
  auto list21 = NewValueSlice();
  list21.Slice().AppendEmpty().SetInt(2);
  list21.Slice().AppendEmpty().SetInt(1);
  auto bytes1 = NewValueEmpty();
  bytes1.SetEmptyBytes().Append(1);
  auto bytes1b = NewValueEmpty();
  bytes1b.SetEmptyBytes().Append(1);
  auto bytes2 = NewValueEmpty();
  bytes2.SetEmptyBytes().Append(2);

  struct Case {
    std::string name;
    // Plain views: the values they refer to are named variables in this test, so that their owners
    // outlive the table.
    Value a, b;
    bool want;
  };
  auto e1 = NewValueEmpty(), e2 = NewValueEmpty();
  auto nan1 = NewValueDouble(kNaN), nan2 = NewValueDouble(kNaN);
  auto zero = NewValueDouble(0.0), negzero = NewValueDouble(-0.0);
  auto s1 = NewValueStr("a"), s2 = NewValueStr("a"), s3 = NewValueStr("b");
  auto i1 = NewValueInt(1), d1 = NewValueDouble(1), b1 = NewValueBool(true), b2 = NewValueBool(false);
  // The case of a NaN compared with itself rules out a shortcut that calls two handles of the same
  // record equal. Int 1 and double 1 differ by kind, whatever their numbers.
  const Case cases[] = {
      {"two empty", e1, e2, true},
      {"nan", nan1, nan2, false},
      {"nan itself", nan1, nan1, false},
      {"zero and negative zero", zero, negzero, true},
      {"same text", s1, s2, true},
      {"other text", s1, s3, false},
      {"int and double", i1, d1, false},
      {"bools", b1, b2, false},
      {"map in any order", map_ab, map_ba, true},
      {"map other value", map_ab, map_a3, false},
      {"slices in order", list12, list21, false},
      {"slice itself", list12, list12, true},
      {"same bytes", bytes1, bytes1b, true},
      {"other bytes", bytes1, bytes2, false},
      {"empty and text", e1, s1, false},
  };
  // Compares in both directions, as equality has to be symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Equal(c.b), c.want) << c.name;
    EXPECT_EQ(c.b.Equal(c.a), c.want) << c.name;
  }
}

TEST(ValueTest, MoveTo) {
  auto src = NewValueEmpty();
  src.SetEmptyMap().PutStr("k", "v");
  auto dst = NewValueStr("old");
  src.MoveTo(dst);
  EXPECT_EQ(src.Type(), ValueType::Empty);
  EXPECT_EQ(dst.AsString(), R"({"k":"v"})");

  // Moving onto itself must do nothing; dropping the target's content first would lose the map.
  dst.MoveTo(dst);
  EXPECT_EQ(dst.AsString(), R"({"k":"v"})");
}

TEST(ValueTest, CopyToIsDeep) {
  auto src = NewValueEmpty();
  src.SetEmptyBytes().Append(1, 2);
  auto dst = NewValueInt(3);
  src.CopyTo(dst);
  dst.Bytes().SetAt(0, 9);
  EXPECT_EQ(src.Bytes().At(0), 1);
  EXPECT_EQ(dst.Bytes().At(0), 9);

  auto map = NewValueEmpty();
  map.SetEmptyMap().PutEmptySlice("l").AppendEmpty().SetStr("x");
  map.CopyTo(dst);
  // Changes an element of a list inside the map, so a copy that shared nested records would show
  // "y" in the source as well.
  dst.Map().Get("l").first.Slice().At(0).SetStr("y");
  EXPECT_EQ(map.AsString(), R"({"l":["x"]})");
  EXPECT_EQ(dst.AsString(), R"({"l":["y"]})");

  // From a read-only value into a writable one.
  map.state()->MarkReadOnly();
  map.CopyTo(dst);
  EXPECT_TRUE(dst.Equal(map));
}

TEST(ValueTest, HeldMapSurvivesChangesOfTheListAroundIt) {
  auto outer = NewMap();
  // The handle has to refer to the nested map's own list, not to a place inside the outer one,
  // whose entries move when it grows. A Value taken from the outer map would not stay valid here.
  Map inner = outer.PutEmptyMap("inner");
  inner.PutStr("k", "v");
  for (int i = 0; i < 100; ++i) outer.PutInt("key" + std::to_string(i), i);  // grows the outer list
  outer.Remove("key0");
  inner.PutInt("n", 1);
  EXPECT_EQ(outer.Get("inner").first.AsString(), R"({"k":"v","n":1})");
}

// EXPECT_DEATH runs its statement in a child process, so v and other are unchanged from one check
// to the next. The content is put in before the State is marked, as nothing can be added
// afterwards.
TEST(ValueDeathTest, ReadOnlyValueStopsEveryChange) {
  auto v = NewValueEmpty();
  v.SetEmptyMap().PutStr("k", "v");
  auto other = NewValueStr("o");
  v.state()->MarkReadOnly();

  // Reads work.
  EXPECT_EQ(v.Type(), ValueType::Map);
  EXPECT_EQ(v.AsString(), R"({"k":"v"})");
  EXPECT_EQ(v.AsRaw(), RawValue(RawMap{{"k", "v"}}));
  EXPECT_TRUE(v.Equal(v));
  EXPECT_EQ(v.Map().Get("k").first.Str(), "v");

  EXPECT_DEATH(v.SetStr("x"), kReadOnlyMessage);
  EXPECT_DEATH(v.SetInt(1), kReadOnlyMessage);
  EXPECT_DEATH(v.SetDouble(1), kReadOnlyMessage);
  EXPECT_DEATH(v.SetBool(true), kReadOnlyMessage);
  EXPECT_DEATH(v.SetEmptyBytes(), kReadOnlyMessage);
  EXPECT_DEATH(v.SetEmptyMap(), kReadOnlyMessage);
  EXPECT_DEATH(v.SetEmptySlice(), kReadOnlyMessage);
  // Even a plain value holding nothing must hit the writability check.
  EXPECT_DEATH(v.FromRaw(RawValue()), kReadOnlyMessage);
  // A move changes both sides, so it is stopped whether the read-only value is the source or the
  // destination; a copy is stopped only by its destination.
  EXPECT_DEATH(v.MoveTo(other), kReadOnlyMessage);
  EXPECT_DEATH(other.MoveTo(v), kReadOnlyMessage);
  EXPECT_DEATH(other.CopyTo(v), kReadOnlyMessage);
  // Handles taken from the value share its State.
  EXPECT_DEATH(v.Map().PutStr("k", "w"), kReadOnlyMessage);
  EXPECT_DEATH(v.Map().Get("k").first.SetStr("w"), kReadOnlyMessage);
  EXPECT_EQ(v.AsString(), R"({"k":"v"})");
}

}  // namespace
}  // namespace kes::pcommon
