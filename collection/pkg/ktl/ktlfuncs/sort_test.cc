// Sort over typed lists, data-model lists and plain lists, parsed and run on the test context,
// and over typed lists and data-model values built here.
#include "collection/pkg/ktl/ktlfuncs/sort.h"

#include <gtest/gtest.h>

#include <cmath>

#include "collection/pkg/ktl/ktlfuncs/function_test_util.h"

namespace kes::ktl::ktlfuncs {
namespace {

using dyn::Value;

// The attributes are filled once per test and not between table rows, which works because Sort
// returns its result and does not write to its target.
class SortTest : public testutil::FunctionTest {
 protected:
  void SetUp() override {
    FunctionTest::SetUp();
    auto a = Attributes();
    a.PutStr("s", "text");
    // Appends an empty element for each setter and lets the setter fill it. std::function lets the
    // differently typed lambdas below share one initializer list.
    auto put = [&](std::string_view key, std::initializer_list<std::function<void(pcommon::Value)>> elems) {
      auto l = a.PutEmptySlice(key);
      for (const auto& set : elems) set(l.AppendEmpty());
    };
    auto i = [](int64_t v) { return [v](pcommon::Value e) { e.SetInt(v); }; };
    auto d = [](double v) { return [v](pcommon::Value e) { e.SetDouble(v); }; };
    auto s = [](std::string v) { return [v](pcommon::Value e) { e.SetStr(v); }; };
    auto b = [](bool v) { return [v](pcommon::Value e) { e.SetBool(v); }; };
    // Leaves the element as appended, so its type stays Empty, which FindCommonValueType counts as
    // text.
    auto empty = [](pcommon::Value) {};
    put("ints", {i(3), i(-1), i(2)});
    // This list starts with an integer and the next with a double, because FindCommonValueType
    // detects a mix by comparing each element with the first. The two lists take its two different
    // branches, and both end with double keys.
    put("nums", {i(3), d(1.5), i(2)});
    put("dnums", {d(3.5), i(1), d(2.5)});
    put("nan", {d(1.0), d(std::nan("")), d(0.5)});
    // The integer makes its key by AsString, so the keys are "9" and "10", and byte order puts
    // "10" first.
    put("text_num", {i(9), s("10")});
    put("bools", {b(true), b(false)});
    // Sorted by text, the keys are "" for the empty element, then "1", "true" and "x", which gives
    // <nil> 1 true x.
    put("mixed", {s("x"), i(1), b(true), empty});
    // The integers stand in descending order around the map, so an ascending sort that moved
    // anything would show.
    put("with_map", {i(2), [](pcommon::Value e) { e.SetEmptyMap().PutInt("a", 1); }, i(1)});
    put("with_bytes", {i(2), [](pcommon::Value e) { e.SetEmptyBytes().orig()->assign("b"); }});
    a.PutEmptySlice("empty");
  }
};

TEST_F(SortTest, Lists) {
  // The prefix of each result tells which path ran: []string is a sorted typed list, []any the
  // plain list built by SortConvertedSlice, and pcommon.Slice a data-model list returned unsorted.
  // Descending order swaps the comparison's operands, so NaN moves from first to last. In [10, 9,
  // "8"] one text makes every key a text, giving 10 8 9. The order argument is checked when the
  // function is created, so "ASC" fails at parsing.
  const std::pair<std::string, std::string> cases[] = {
      {R"(Sort(Split("b,a,c", ",")))", "[]string [a b c]"},
      {R"(Sort(Split("b,a,c", ","), "desc"))", "[]string [c b a]"},
      {R"(Sort(Split("b,ab,a,B,", ",")))", "[]string [ B a ab b]"},
      {R"(Sort(["b", "a", "c"]))", "[]any [a b c]"},
      {R"(Sort(["b", "a", "c"], order = "desc"))", "[]any [c b a]"},
      {R"(Sort(attributes["ints"]))", "[]any [-1 2 3]"},
      {R"(Sort(attributes["ints"], "desc"))", "[]any [3 2 -1]"},
      {R"(Sort(attributes["nums"]))", "[]any [1.5 2 3]"},
      {R"(Sort(attributes["dnums"], "desc"))", "[]any [3.5 2.5 1]"},
      {R"(Sort(attributes["nan"]))", "[]any [NaN 0.5 1]"},
      {R"(Sort(attributes["nan"], "desc"))", "[]any [1 0.5 NaN]"},
      {R"(Sort(attributes["text_num"]))", "[]any [10 9]"},
      {R"(Sort(attributes["bools"]))", "[]any [false true]"},
      {R"(Sort(attributes["bools"], "desc"))", "[]any [true false]"},
      {R"(Sort(attributes["mixed"]))", "[]any [<nil> 1 true x]"},
      {R"(Sort([10, 9, "8"]))", "[]any [10 8 9]"},
      {R"(Sort([2, 1.5]))", "[]any [1.5 2]"},
      // Unsortable and empty data-model lists come back as they are.
      {R"(Sort(attributes["with_map"]))", "pcommon.Slice [2 map[a:1] 1]"},
      {R"(Sort(attributes["with_bytes"], "desc"))", "pcommon.Slice [2 [98]]"},
      {R"(Sort(attributes["empty"]))", "pcommon.Slice []"},
      {R"(Sort([]))", "pcommon.Slice []"},
      {R"(Sort(attributes["s"]))", "error: sort with unsupported type: 'string'. Target is not a list"},
      {R"(Sort(attributes["nope"]))", "error: sort with unsupported type: '<nil>'. Target is not a list"},
      {R"(Sort({"a": 1}))", "error: sort with unsupported type: 'pcommon.Map'. Target is not a list"},
      {R"(Sort([1, {"a": 1}]))",
       "error: sort with unsupported type: '[]any'. Target is not a list of primitive types; <Invalid value type "
       "pcommon.Map>"},
      {R"(Sort([1, start_time]))",
       "error: sort with unsupported type: '[]any'. Target is not a list of primitive types; <Invalid value type "
       "time.Time>"},
      {R"(Sort(Bad()))", "error: bad function"},
      {R"(Sort(attributes["ints"], "ASC"))",
       "parse: couldn't create function: invalid arguments: ASC. Order should be either \"asc\" or \"desc\""},
      {R"(Sort(attributes["ints"], attributes["s"]))",
       "parse: error while parsing arguments for call to \"Sort\": invalid argument at position 1: must be a string"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Eval(text), want) << text;
}

// Rendered text cannot show this, since the double 1.0 prints as 1. The keys of 3, 1.5 and 2 are
// all doubles, but original_value carries each element through the sort, so only the first result
// is a Double.
TEST_F(SortTest, ElementsKeepTheirKind) {
  ASSERT_EQ(Exec(R"(set(attributes["out"], Sort(attributes["nums"])))"), "");
  auto [out, ok] = Attributes().Get("out");
  ASSERT_TRUE(ok);
  const auto sorted = out.Slice();
  // An ASSERT, because the At calls below need three elements.
  ASSERT_EQ(sorted.Len(), 3);
  EXPECT_EQ(sorted.At(0).Type(), pcommon::ValueType::Double);
  EXPECT_EQ(sorted.At(1).Type(), pcommon::ValueType::Int);
  EXPECT_EQ(sorted.At(2).Type(), pcommon::ValueType::Int);
}

// Typed lists and data-model values that no path of the test context yields.
std::string SortOf(Value target, std::string order = "asc") {
  auto f = NewSortFactory();
  dyn::Arguments args(f->CreateDefaultArguments());
  args.Set(0, dyn::NewLiteral(std::move(target)));
  // Must be a std::string, the type that the factory reads from slot 1 with GetOptional.
  args.Set(1, order);
  auto fn = f->CreateFunction(dyn::FunctionContext{}, &args);
  if (!fn.ok()) return "create: " + fn.error().Message();
  auto r = (*fn)(Context(), nullptr);
  if (!r.ok()) return "error: " + r.error().Message();
  return testutil::Show(*r);
}

TEST(SortValueTest, TypedListsAndDataModelValues) {
  // Bools and 32-bit integers go in ints just as 64-bit ones do, and only elem tells them apart.
  // For bools, 0 and 1 make false sort before true.
  auto typed = [](ktlcommon::ElemKind elem, std::vector<int64_t> ints, std::vector<double> floats = {}) {
    auto l = std::make_shared<ktlcommon::TypedList>();
    l->elem = elem;
    l->ints = std::move(ints);
    l->floats = std::move(floats);
    return Value::Typed(std::move(l));
  };
  const Value ints = typed(ktlcommon::ElemKind::kInt64, {3, -7, 0});
  const Value floats = typed(ktlcommon::ElemKind::kFloat64, {}, {1.0, std::nan(""), -0.5});
  const Value bools = typed(ktlcommon::ElemKind::kBool, {1, 0, 1});
  EXPECT_EQ(SortOf(ints), "[]int64 [-7 0 3]");
  EXPECT_EQ(SortOf(ints, "desc"), "[]int64 [3 0 -7]");
  EXPECT_EQ(SortOf(floats), "[]float64 [NaN -0.5 1]");
  EXPECT_EQ(SortOf(floats, "desc"), "[]float64 [1 -0.5 NaN]");
  EXPECT_EQ(SortOf(bools), "[]bool [false true true]");
  EXPECT_EQ(SortOf(bools, "desc"), "[]bool [true true false]");
  // IsSortableTypedList refuses by elem alone, before looking at the numbers in ints.
  EXPECT_EQ(SortOf(typed(ktlcommon::ElemKind::kInt32, {2, 1})),
            "error: sort with unsupported type: '[]int32'. Target is not a list");
  // An empty typed list still goes through SortTypedList and keeps its type, whereas an empty
  // plain list comes back as a pcommon.Slice.
  EXPECT_EQ(SortOf(typed(ktlcommon::ElemKind::kInt64, {})), "[]int64 []");
  // A plain list holding a plain map converts, and then cannot be sorted: the converted list.
  auto inner = std::make_shared<ktlcommon::PlainMap>();
  // A plain map converts to a data-model one, unlike the map literal in the Lists test, which
  // fails during conversion. FindCommonValueType then finds a Map and returns no key kind.
  inner->emplace("a", Value::Int(1));
  EXPECT_EQ(SortOf(Value::List(std::make_shared<ktlcommon::PlainList>(
                ktlcommon::PlainList{Value::Int(2), Value::Map(inner), Value::Int(1)}))),
            "pcommon.Slice [2 map[a:1] 1]");

  auto str = pcommon::NewValueStr("x");
  // The name here is the data-model type's, 'Str', because SortValue looks inside a kPValue, while
  // a plain text is reported as 'string'.
  EXPECT_EQ(SortOf(Value::PValue(str.view())), "error: sort with unsupported type: 'Str'. Target is not a list");
  auto list = pcommon::NewValueSlice();
  list.view().Slice().AppendEmpty().SetStr("b");
  list.view().Slice().AppendEmpty().SetStr("a");
  EXPECT_EQ(SortOf(Value::PValue(list.view())), "[]any [a b]");
  // The owning value takes the branch of SortValue that copies the list before sorting, and the
  // result must match that of the borrowed view above.
  EXPECT_EQ(SortOf(Value::PValue(list.view()).Own()), "[]any [a b]");
  EXPECT_EQ(testutil::Show(Value::PValue(list.view())), "pcommon.Value [b a]") << "sorting never changes its input";
}

}  // namespace
}  // namespace kes::ktl::ktlfuncs
