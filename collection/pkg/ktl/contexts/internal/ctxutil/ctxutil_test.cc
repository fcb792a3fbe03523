/*
 * Checks the helpers that read and write data model values along a list of keys, and the strict
 * conversions that field setters rely on. The two tables that write build a fresh map for each
 * case, make one call and compare both the error text and the JSON of the whole map, so a failing
 * call also shows what it left behind. Some errors leave the target as it was, others come after
 * part of the work is done, and the expected texts fix which is which. Keys come from small
 * builders in three forms: a literal text, a literal int, or an expression evaluated during the
 * call.
 */
#include "collection/pkg/ktl/contexts/internal/ctxutil/ctxutil.h"

#include <gtest/gtest.h>

#include "collection/pkg/ktl/getters.h"
#include "collection/pkg/ktl/internal/ktlcommon/value_helpers.h"
#include "core/pdata/ptrace/generated_wrappers.h"
#include "tools/testmain/status_matchers.h"

namespace kes {

// A list type of the data model as a language value, for SetPSliceValue.
template <>
struct ctxutil::ObjectType<ptrace::SpanEventSlice> {
  // Appears in the error texts of SetPSliceValue, as in "expects ptrace.SpanEventSlice but got
  // int64". The specialization has to stand before the first use of the type with NewObject or
  // SetPSliceValue.
  static constexpr std::string_view kName = "ptrace.SpanEventSlice";
};

namespace ctxutil {
namespace {

using ktl::dyn::BaseKey;
using ktl::dyn::KeyPtr;

// The builders below set one of the three parts and leave the others empty. The key is shared and
// const, so the case tables can copy it without copying its content.
KeyPtr NewKey(std::optional<std::string> s, std::optional<int64_t> i, ktl::dyn::GetterPtr g) {
  return std::make_shared<const BaseKey>(std::move(s), i, std::move(g));
}
// Copies s into a std::string, so the key does not depend on the pointer afterwards.
KeyPtr Str(const char* s) { return NewKey(std::string(s), std::nullopt, nullptr); }
KeyPtr Int(int64_t i) { return NewKey(std::nullopt, i, nullptr); }
// A key written as an expression that yields v.
KeyPtr Expr(Value v) { return NewKey(std::nullopt, std::nullopt, ktl::dyn::NewLiteral(std::move(v))); }

// A getter that fails.
class FailingGetter final : public ktl::dyn::Getter {
 public:
  // The text comes back at the end of the wrapped message in the case "a failing expression as the
  // first key".
  Result<Value> Get(const Context&, TCtx) const override { return NewError("getter failed"); }
};
KeyPtr FailingExpr() { return NewKey(std::nullopt, std::nullopt, std::make_shared<const FailingGetter>()); }

// A value that SetValue has no conversion for. The tests use it to provoke an error in the middle
// of a write.
Value TimeValue() { return Value::TimeOf(ktlcommon::Time{1, nullptr}); }

// A map {"s": "text", "list": [1, 2, 3], "m": {"x": 1}} the cases start from.
pcommon::OwnedMap Start() {
  // The entries go in as s, list, m, while the expected texts name list, m, s: the JSON is ordered
  // by key, not by insertion.
  auto m = pcommon::NewMap();
  m.view().PutStr("s", "text");
  // l is a view into the new entry, so appending through it fills the map itself.
  pcommon::Slice l = m.view().PutEmptySlice("list");
  for (int i = 1; i <= 3; ++i) l.AppendEmpty().SetInt(i);
  m.view().PutEmptyMap("m").PutInt("x", 1);
  return m;
}

// Dereferences the result without a check, so m must hold only what ToJSON can convert.
std::string Json(pcommon::Map m) { return *ktl::dyn::ToJSON(Value::PMap(m)); }

TEST(SetMapValueTest, Table) {
  struct Case {
    std::string name;
    std::vector<KeyPtr> keys;
    Value value;
    std::string want_err;
    std::string want;  // the whole map afterwards
  };
  // The JSON of Start() untouched. A case that names it as its want demands that the failed call
  // changed nothing.
  const std::string start = R"({"list":[1,2,3],"m":{"x":1},"s":"text"})";
  // On an absent entry the second key decides what is created: a text makes a map, and index 2
  // makes a list of 2 + 1 = 3 elements with nulls before the value. An existing list keeps its
  // length, so index 3 into three elements fails. The entry of the first key is created before the
  // rest is resolved, which is why a bad second key or an unsupported value leaves a null under
  // the new key. A bad first key fails before that and adds nothing.
  const std::vector<Case> cases = {
      {"two text keys on an absent entry make a map", {Str("new"), Str("k")}, Value::Int(1), "",
       R"({"list":[1,2,3],"m":{"x":1},"new":{"k":1},"s":"text"})"},
      {"text then 2 pads a list of three", {Str("new"), Int(2)}, Value::Str("v"), "",
       R"({"list":[1,2,3],"m":{"x":1},"new":[null,null,"v"],"s":"text"})"},
      {"text then -1 makes one element", {Str("new"), Int(-1)}, Value::Str("v"), "",
       R"({"list":[1,2,3],"m":{"x":1},"new":["v"],"s":"text"})"},
      {"an expression int pads a list", {Str("new"), Expr(Value::Int(1))}, Value::Bool(true), "",
       R"({"list":[1,2,3],"m":{"x":1},"new":[null,true],"s":"text"})"},
      {"an expression text makes a map", {Str("new"), Expr(Value::Str("k"))}, Value::Float(1.5), "",
       R"({"list":[1,2,3],"m":{"x":1},"new":{"k":1.5},"s":"text"})"},
      {"an expression double on an empty value", {Str("new"), Expr(Value::Float(1))}, Value::Int(1),
       "neither a string nor an int index was given, this is an error in the KTL",
       R"({"list":[1,2,3],"m":{"x":1},"new":null,"s":"text"})"},
      {"an existing list is not extended", {Str("list"), Int(3)}, Value::Int(9), "index 3 out of bounds", start},
      {"a negative index into a list", {Str("list"), Int(-1)}, Value::Int(9), "index -1 out of bounds", start},
      {"an index into a list", {Str("list"), Int(1)}, Value::Int(9), "",
       R"({"list":[1,9,3],"m":{"x":1},"s":"text"})"},
      {"a key into a text", {Str("s"), Str("x")}, Value::Int(9), "type Str does not support string indexing", start},
      {"an unsupported value leaves the new key empty", {Str("t")}, TimeValue(),
       "unsupported type time.Time for set operation; current value type is Empty",
       R"({"list":[1,2,3],"m":{"x":1},"s":"text","t":null})"},
      {"an unsupported value leaves an existing entry", {Str("s")}, TimeValue(),
       "unsupported type time.Time for set operation; current value type is Str", start},
      {"an int as the first key", {Int(1)}, Value::Int(1),
       "cannot set map value: unable to resolve a string index in map: invalid key type", start},
      {"a failing expression as the first key", {FailingExpr()}, Value::Int(1),
       "cannot set map value: unable to resolve a string index in map: getter failed", start},
      {"no keys", {}, Value::Int(1), "cannot set map value without keys", start},
      {"padding up to the cap", {Str("new"), Int(9999)}, Value::Int(1), "", ""},
      {"padding beyond the cap", {Str("new"), Int(10000)}, Value::Int(1),
       "index 10000 is too large to create a list: at most 10000 elements are created",
       R"({"list":[1,2,3],"m":{"x":1},"new":null,"s":"text"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Start();
    Error err = SetMapValue(Context(), nullptr, m.view(), c.keys, c.value);
    EXPECT_EQ(err ? err.Message() : "", c.want_err);
    // An empty want skips the comparison. Only the case that pads up to the cap uses it, since its
    // JSON would list 10000 elements; the length is checked after the loop instead.
    if (!c.want.empty()) {
      EXPECT_EQ(Json(m.view()), c.want);
    }
  }
  auto m = Start();
  // Index 9999 needs 9999 nulls plus the value, exactly the 10000 elements allowed. Index 10000
  // would need 10001 and is refused in the table above.
  ASSERT_OK(SetMapValue(Context(), nullptr, m.view(), std::vector<KeyPtr>{Str("new"), Int(9999)}, Value::Int(1)));
  EXPECT_EQ(m.view().Get("new").first.Slice().Len(), 10000);
}

TEST(SetMapValueTest, ComputedKeyReadFromTheSameMap) {
  // The key's text lives in the map that gains an entry: it must be taken before the map grows.
  auto m = pcommon::NewMap();
  const std::string long_key = "a key long enough to live outside the string object itself";
  m.view().PutStr("name", long_key);
  for (int i = 0; i < 3; ++i) {
    // Read again in each round, because the entries added in the round before may have moved the
    // storage that an earlier value refers to.
    const Value key = ktlcommon::GetValue(m.view().Get("name").first);
    // The first round adds the entry under long_key; the next two find it and overwrite its value.
    ASSERT_OK(SetMapValue(Context(), nullptr, m.view(), std::vector<KeyPtr>{Expr(key)}, Value::Int(i)));
    // Adds one more entry per round, so the map keeps growing between the computed keys.
    m.view().PutInt("filler" + std::to_string(i), i);
  }
  auto [v, found] = m.view().Get(long_key);
  ASSERT_TRUE(found);
  // The last round wrote i = 2. A key damaged while the map grew would have put the value under
  // some other text, and the lookup above would fail.
  EXPECT_EQ(v.Int(), 2);
}

TEST(GetMapValueTest, Table) {
  struct Case {
    std::string name;
    std::vector<KeyPtr> keys;
    std::string want;  // FormatValue of the result or "error: ..."
  };
  // A missing entry is not an error: it reads as nil, and so does any path that goes on through
  // it. A value that is present but of the wrong kind is an error. Keys are not converted either,
  // so the double 1 is refused as a list index instead of being taken as 1. Only failures of the
  // first key carry the prefix "cannot get map value".
  const std::vector<Case> cases = {
      {"an entry", {Str("s")}, "text"},
      {"an absent entry", {Str("absent")}, "<nil>"},
      {"through an absent entry", {Str("absent"), Str("x")}, "<nil>"},
      {"a text key into a text", {Str("s"), Str("x")}, "error: type Str does not support string indexing"},
      {"an int key into a text", {Str("s"), Int(0)}, "error: type Str does not support string indexing"},
      {"a list element", {Str("list"), Int(2)}, "3"},
      {"a list element by expression", {Str("list"), Expr(Value::Int(0))}, "1"},
      {"beyond the list", {Str("list"), Int(3)}, "error: index 3 out of bounds"},
      {"a double as an index", {Str("list"), Expr(Value::Float(1))},
       "error: unable to resolve an integer index in slice: could not resolve key for map/slice, expecting 'int64' "
       "but got 'float64'"},
      {"a text as an index", {Str("list"), Str("x")}, "error: unable to resolve an integer index in slice: invalid key type"},
      {"a nested map entry", {Str("m"), Str("x")}, "1"},
      {"a nested key by expression", {Str("m"), Expr(Value::Str("x"))}, "1"},
      {"nil as a key", {Str("m"), Expr(Value())},
       "error: unable to resolve a string index in map: could not resolve key for map/slice, expecting 'string' but "
       "got '<nil>'"},
      {"an int as the first key", {Int(1)},
       "error: cannot get map value: unable to resolve a string index in map: invalid key type"},
      {"no keys", {}, "error: cannot get map value without keys"},
  };
  // One map serves all cases, since reading must not change it.
  auto m = Start();
  for (const auto& c : cases) {
    auto v = GetMapValue(Context(), nullptr, m.view(), c.keys);
    // Results and errors are both turned into text, so one column can hold either; the prefix
    // "error: " keeps a failure apart from a text value.
    EXPECT_EQ(v.ok() ? ktlcommon::FormatValue(*v) : "error: " + v.error().Message(), c.want) << c.name;
  }
}

TEST(SliceValueTest, IndexAndBounds) {
  auto m = Start();
  // A view of the list inside m, so writes through l show up in the JSON of m at the end. The
  // steps below build on each other.
  const pcommon::Slice l = m.view().Get("list").first.Slice();
  EXPECT_EQ(GetSliceValue(Context(), nullptr, l, std::vector<KeyPtr>{Int(5)}).error().Message(),
            "index 5 out of bounds");
  // Without keys there is no element to choose, so both the getter and the setter refuse an empty
  // list.
  EXPECT_EQ(GetSliceValue(Context(), nullptr, l, {}).error().Message(), "cannot get slice value without key");
  EXPECT_EQ(SetSliceValue(Context(), nullptr, l, {}, Value::Int(1)).Message(), "cannot set slice value without key");
  EXPECT_EQ(SetSliceValue(Context(), nullptr, l, std::vector<KeyPtr>{Int(3)}, Value::Int(1)).Message(),
            "index 3 out of bounds");
  ASSERT_OK(SetSliceValue(Context(), nullptr, l, std::vector<KeyPtr>{Int(0)}, Value::Int(7)));
  // Element 1 holds the int 2, which has nothing to descend into. The write fails and the 2 stays,
  // as the final JSON [7,2,3] shows.
  EXPECT_EQ(SetSliceValue(Context(), nullptr, l, std::vector<KeyPtr>{Int(1), Str("k")}, Value::Int(1)).Message(),
            "type Int does not support string indexing");
  EXPECT_EQ(Json(m.view()), R"({"list":[7,2,3],"m":{"x":1},"s":"text"})");
}

TEST(SetValueTest, Conversions) {
  // The bad item sits between two good ones, to show that the items after it are still written.
  auto plain = std::make_shared<ktlcommon::PlainList>(
      ktlcommon::PlainList{Value::Int(1), TimeValue(), Value::Str("c")});
  auto typed = std::make_shared<ktlcommon::TypedList>();
  typed->elem = ktlcommon::ElemKind::kFloat64;
  typed->floats = {1.5, 2};
  // Differs from the list above in its element kind: SetValue takes the float64 list but refuses
  // int32.
  auto narrow = std::make_shared<ktlcommon::TypedList>();
  narrow->elem = ktlcommon::ElemKind::kInt32;
  narrow->ints = {1};
  struct Case {
    std::string name;
    Value value;
    std::string want_err;
    std::string want;  // JSON of {"v": target}
  };
  // The type named last in an error tells which value was being written: Empty is the fresh slot
  // of a list item, Str is the target itself, which then still holds "old". Bytes appear in JSON
  // as base64, so "ab" becomes "YWI=". A platform int is a type apart from int64 and is refused,
  // while nil is accepted and empties the target.
  const std::vector<Case> cases = {
      {"text", Value::Str("a"), "", R"({"v":"a"})"},
      {"bytes", Value::Bytes("ab"), "", R"({"v":"YWI="})"},
      {"a plain list with a bad item keeps going", Value::List(plain),
       "unsupported type time.Time for set operation; current value type is Empty", R"({"v":[1,null,"c"]})"},
      {"a typed list", Value::Typed(typed), "", R"({"v":[1.5,2]})"},
      {"a typed list of another width", Value::Typed(narrow),
       "unsupported type []int32 for set operation; current value type is Str", R"({"v":"old"})"},
      {"nil", Value(), "", R"({"v":null})"},
      {"a platform int", Value::PlatformInt(1), "unsupported type int for set operation; current value type is Str",
       R"({"v":"old"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = pcommon::NewMap();
    // The target starts as a text, so a refused value can be recognised by the "old" that remains.
    m.view().PutStr("v", "old");
    Error err = SetValue(m.view().Get("v").first, c.value);
    EXPECT_EQ(err ? err.Message() : "", c.want_err);
    EXPECT_EQ(Json(m.view()), c.want);
  }
}

TEST(SetValueTest, SliceIsCopiedIntoATextTarget) {
  auto src = pcommon::NewSlice();
  src.view().AppendEmpty().SetStr("a");
  auto m = pcommon::NewMap();
  m.view().PutStr("v", "old");
  ASSERT_OK(SetValue(m.view().Get("v").first, Value::PSlice(src.view())));
  // Appends to the target after the copy. If the two shared storage, src would now have two
  // elements.
  m.view().Get("v").first.Slice().AppendEmpty().SetStr("b");
  EXPECT_EQ(src.view().Len(), 1);
  EXPECT_EQ(Json(m.view()), R"({"v":["a","b"]})");
  // A map into an existing map replaces its entries in place.
  auto other = pcommon::NewMap();
  other.view().PutInt("x", 1);
  pcommon::Map target = m.view().PutEmptyMap("w");
  target.PutInt("y", 2);
  // The entry y is gone afterwards: the source's entries replace the old ones and are not merged
  // with them.
  ASSERT_OK(SetValue(m.view().Get("w").first, Value::PMap(other.view())));
  EXPECT_EQ(Json(m.view()), R"({"v":["a","b"],"w":{"x":1}})");
}

TEST(MapTest, SetMapAndGetMap) {
  auto m = Start();
  // A value that is no map is refused before anything is cleared, so the three entries survive.
  EXPECT_EQ(SetMap(m.view(), Value::Str("x")).Message(), "unsupported type provided for setting a pcommon.Map: string");
  EXPECT_EQ(m.view().Len(), 3);
  auto plain = std::make_shared<ktlcommon::PlainMap>();
  plain->emplace("a", Value::Int(1));
  plain->emplace("t", TimeValue());
  // Here the error comes later: the old entries are already replaced, and the item that could not
  // be converted stays behind as a null under its key.
  EXPECT_EQ(SetMap(m.view(), Value::Map(plain)).Message(), "<Invalid value type time.Time>");
  EXPECT_EQ(Json(m.view()), R"({"a":1,"t":null})");
  // Source and target are the same map, so clearing the target first would lose the entries to be
  // copied.
  ASSERT_OK(SetMap(m.view(), Value::PMap(m.view())));  // onto itself: unchanged
  EXPECT_EQ(Json(m.view()), R"({"a":1,"t":null})");
  // Nil is accepted and empties the map, unlike the text above.
  ASSERT_OK(SetMap(m.view(), Value()));
  EXPECT_EQ(m.view().Len(), 0);

  // Nil reads as an empty map, so a caller gets a map to work on and not an error.
  auto empty = GetMap(Value());
  ASSERT_OK(empty);
  EXPECT_EQ(empty->AsPMap().Len(), 0);
  auto live = GetMap(Value::PMap(m.view()));
  ASSERT_OK(live);
  // The same underlying pointer proves that GetMap returns a view of the map it was given, not a
  // copy.
  EXPECT_EQ(live->AsPMap().orig(), m.view().orig());
  EXPECT_EQ(GetMap(Value::Int(1)).error().Message(), "failed to convert type int64 into pcommon.Map");
}

// No conversion takes place, not even between int64 and float64 or between text and bytes. Nil has
// a message of its own, whatever type was expected.
TEST(ExpectTypeTest, IsStrict) {
  EXPECT_EQ(ExpectType<int64_t>(Value::Float(1)).error().Message(), "expects int64 but got float64");
  EXPECT_EQ(ExpectType<int64_t>(Value()).error().Message(), "setting a value to nil is not supported");
  EXPECT_EQ(*ExpectType<int64_t>(Value::Int(3)), 3);
  EXPECT_EQ(ExpectType<double>(Value::Int(3)).error().Message(), "expects float64 but got int64");
  EXPECT_EQ(ExpectType<std::string_view>(Value::Bytes("a")).error().Message(), "expects string but got []uint8");
  EXPECT_EQ(ExpectType<Bytes>(Value::Str("a")).error().Message(), "expects []uint8 but got string");
  EXPECT_EQ(ExpectType<ktlcommon::Time>(Value::Int(1)).error().Message(), "expects time.Time but got int64");
  EXPECT_EQ(ExpectType<pcommon::TraceID>(Value::Str("x")).error().Message(), "expects pcommon.TraceID but got string");
  pcommon::TraceID id;
  // One byte other than zero is enough to tell the id from a default one. It is also the first
  // pair of hex digits in the formatted text below: 07, then fifteen times 00.
  id.bytes[0] = 7;
  auto back = ExpectType<pcommon::TraceID>(NewObject(id));
  ASSERT_OK(back);
  EXPECT_EQ(*back, id);
  // Both are ids held as objects, yet the exact type counts: a trace id is not accepted where a
  // span id is expected.
  EXPECT_EQ(ExpectType<pcommon::SpanID>(NewObject(id)).error().Message(),
            "expects pcommon.SpanID but got pcommon.TraceID");
  EXPECT_EQ(ktlcommon::FormatValue(NewObject(id)), "07000000000000000000000000000000");
}

TEST(SetPSliceValueTest, ReplacesOrEmpties) {
  auto span = ptrace::NewSpan();
  auto src = ptrace::NewSpan();
  src.view().Events().AppendEmpty().SetName("e1");
  src.view().Events().AppendEmpty().SetName("e2");
  auto make_empty = [] { return ptrace::NewSpanEventSlice(); };
  ASSERT_OK(SetPSliceValue(span.view().Events(), make_empty, NewObject(src.view().Events())));
  ASSERT_EQ(span.view().Events().Len(), 2);
  EXPECT_EQ(span.view().Events().At(1).Name(), "e2");
  // The type is checked before the target is touched, so both events remain.
  EXPECT_EQ(SetPSliceValue(span.view().Events(), make_empty, Value::Int(1)).Message(),
            "expects ptrace.SpanEventSlice but got int64");
  EXPECT_EQ(span.view().Events().Len(), 2);
  // Assigning a list to itself must keep its events, although source and target share the same
  // storage.
  ASSERT_OK(SetPSliceValue(span.view().Events(), make_empty, NewObject(span.view().Events())));  // itself
  EXPECT_EQ(span.view().Events().Len(), 2);
  // Nil empties the list without an error.
  ASSERT_OK(SetPSliceValue(span.view().Events(), make_empty, Value()));
  EXPECT_EQ(span.view().Events().Len(), 0);
}

TEST(TypedSliceTest, IntegerLists) {
  pcommon::OwnedPrimitiveSlice<pcommon::Int32Slice> l;
  auto typed = std::make_shared<ktlcommon::TypedList>();
  typed->elem = ktlcommon::ElemKind::kInt64;
  // Each int64 is cut to its low 32 bits: 4294967297 is 2^32 + 1 and becomes 1, while -1 stays -1.
  typed->ints = {4294967297, -1};
  ASSERT_OK(SetCommonIntSliceValues(l.view(), Value::Typed(typed)));
  EXPECT_EQ(l.view().AsRaw(), (std::vector<int32_t>{1, -1}));

  auto plain = std::make_shared<ktlcommon::PlainList>(ktlcommon::PlainList{Value::Int(5), Value::Float(1)});
  // The 5 in front of the float would have been valid, yet l keeps its old content: one bad item
  // refuses the whole list.
  EXPECT_EQ(SetCommonIntSliceValues(l.view(), Value::List(plain)).Message(),
            "invalid value type provided for a slice of int32: float64, expected int64");
  EXPECT_EQ(l.view().AsRaw(), (std::vector<int32_t>{1, -1}));

  auto s = pcommon::NewSlice();
  s.view().AppendEmpty().SetInt(3);
  s.view().AppendEmpty().SetStr("x");
  auto u = pcommon::NewUInt64Slice();
  EXPECT_EQ(SetCommonIntSliceValues(u.view(), Value::PSlice(s.view())).Message(),
            "invalid value type provided for slice of uint64: string, expected int64");
  // This message names the type of the given value first and the element type of the target last.
  EXPECT_EQ(SetCommonIntSliceValues(u.view(), Value::Str("x")).Message(),
            "cannot set a slice of string from a value type: uint64");
  // There is no range check on the sign either: -1 wraps around to the largest uint64.
  auto minus_one = std::make_shared<ktlcommon::PlainList>(ktlcommon::PlainList{Value::Int(-1)});
  ASSERT_OK(SetCommonIntSliceValues(u.view(), Value::List(minus_one)));
  EXPECT_EQ(u.view().AsRaw(), (std::vector<uint64_t>{UINT64_MAX}));
  ASSERT_OK(SetCommonIntSliceValues(u.view(), Value()));
  EXPECT_EQ(u.view().Len(), 0);

  // Reading goes the other way: 32-bit elements come back as a list of int64, with negative values
  // kept.
  l.view().FromRaw(std::vector<int32_t>{-2, 3});
  const Value widened = GetCommonIntSliceValues(l.view());
  EXPECT_EQ(widened.AsTyped()->ints, (std::vector<int64_t>{-2, 3}));
}

TEST(TypedSliceTest, FloatLists) {
  auto f = pcommon::NewFloat64Slice();
  // A marker value: the three refused calls below must leave this 9 in place.
  f.view().FromRaw(std::vector<double>{9});
  auto s = pcommon::NewSlice();
  s.view().AppendEmpty().SetDouble(1);
  s.view().AppendEmpty().SetInt(2);
  // The int 2 is not turned into 2.0; an int among the doubles refuses the list, from a pcommon
  // slice as well as from a plain list.
  EXPECT_EQ(SetCommonTypedSliceValues(f.view(), Value::PSlice(s.view())).Message(),
            "invalid value type provided for a slice of []float64: int64");
  auto plain = std::make_shared<ktlcommon::PlainList>(ktlcommon::PlainList{Value::Float(1), Value::Int(2)});
  EXPECT_EQ(SetCommonTypedSliceValues(f.view(), Value::List(plain)).Message(),
            "invalid value type provided for a slice of float64: int64");
  EXPECT_EQ(SetCommonTypedSliceValues(f.view(), Value::Int(1)).Message(),
            "invalid type provided for setting a slice of int64: float64");
  EXPECT_EQ(f.view().AsRaw(), std::vector<double>{9});
  // With doubles only, the new list replaces the 9 and is not appended to it.
  auto ok = std::make_shared<ktlcommon::PlainList>(ktlcommon::PlainList{Value::Float(1), Value::Float(2.5)});
  ASSERT_OK(SetCommonTypedSliceValues(f.view(), Value::List(ok)));
  EXPECT_EQ(f.view().AsRaw(), (std::vector<double>{1, 2.5}));
}

}  // namespace
}  // namespace ctxutil
}  // namespace kes
