// When and the lambda collection converters, parsed and run on the test context.
#include "collection/pkg/ktl/ktlfuncs/lambda_functions.h"

#include <gtest/gtest.h>

#include "collection/pkg/ktl/ktlfuncs/function_test_util.h"

namespace kes::ktl::ktlfuncs {
namespace {

// Fixture that fills the context's attributes with lists and maps for the tests to read. The table
// tests hand an expression to Eval and compare the text it returns: type name and value for a
// result, "error:" for a failure while running, "parse:" for one while the function is built. The
// last tests use Exec to run whole set statements and Attr to read back what was written.
class LambdaFunctionsTest : public testutil::FunctionTest {
 protected:
  void SetUp() override {
    FunctionTest::SetUp();
    auto a = Attributes();
    a.PutStr("s", "text");
    a.PutInt("n", 5);
    a.PutBool("yes", true);
    auto list = a.PutEmptySlice("list");
    // Element is index plus one, giving the pairs (0, 1), (1, 2), (2, 3), so a lambda whose two
    // parameters got swapped yields a different result.
    for (int64_t i : {1, 2, 3}) list.AppendEmpty().SetInt(i);
    // The second element, a string, makes a bool lambda fail when returned, which reveals whether
    // a walk got that far.
    auto mixed = a.PutEmptySlice("mixed");
    mixed.AppendEmpty().SetInt(1);
    mixed.AppendEmpty().SetStr("x");
    auto m = a.PutEmptyMap("m");  // keys deliberately not in sorted order
    m.PutInt("c", 3);
    m.PutInt("a", 1);
    m.PutInt("b", 2);
    a.PutEmptySlice("empty_list");
    a.PutEmptyMap("empty_map");
    // A map and a list as elements check that containers survive the way through the lambda's
    // plain form.
    auto nested = a.PutEmptySlice("nested");
    nested.AppendEmpty().SetEmptyMap().PutStr("k", "v");
    nested.AppendEmpty().SetEmptySlice().AppendEmpty().SetInt(7);
    auto blobs = a.PutEmptySlice("blobs");
    blobs.AppendEmpty().SetEmptyBytes().orig()->assign("\x01\x02", 2);
    blobs.AppendEmpty().SetEmptyMap().PutEmptySlice("deep").AppendEmpty().SetStr("x");
  }
};

// One table row: an expression and the exact text expected from Eval. Whole error messages are
// compared, so rewording one in the functions breaks rows here.
struct Case {
  std::string text;
  std::string want;
};

// Accepted entries keep source order: for v > 1, c:3 passes, a:1 is dropped and b:2 passes, giving
// {c:3 b:2}. The empty sources use lambdas returning the element itself, which fails for the int64
// elements of list but passes here because no call takes place.
TEST_F(LambdaFunctionsTest, Filter) {
  // The source's type is checked at run time and gives "error:", the number of parameters when the
  // function is created and gives "parse:". Messages name the failing item as (index, element) or
  // (key, value).
  const Case cases[] = {
      {R"(Filter(attributes["list"], (i, x) => x > 1))", "pcommon.Slice [2 3]"},
      {R"(Filter(attributes["list"], (i, _) => i != 1))", "pcommon.Slice [1 3]"},
      {R"(Filter(attributes["m"], (k, v) => v > 1))", "pcommon.Map {c:3 b:2}"},
      {R"(Filter(attributes["m"], (k, _) => k != "c"))", "pcommon.Map {a:1 b:2}"},
      {R"(Filter(attributes["nested"], (i, x) => true))", "pcommon.Slice [map[k:v] [7]]"},
      {R"(Filter(attributes["blobs"], (i, x) => true))", "pcommon.Slice [[1 2] map[deep:[x]]]"},
      {R"(Filter(attributes["empty_list"], (i, x) => x))", "pcommon.Slice []"},
      {R"(Filter(attributes["empty_map"], (k, v) => v))", "pcommon.Map {}"},
      {R"(Filter(["a", "b", "c"], (i, x) => x != "b"))", "pcommon.Slice [a c]"},
      {R"(Filter(Split("a,b,c", ","), (i, x) => x != "a"))", "pcommon.Slice [b c]"},
      {R"(Filter({"x": 1, "y": 2}, (k, v) => v == 2))", "pcommon.Map {y:2}"},
      {R"(Filter(attributes["list"], (i, x) => x))",
       "error: error while evaluating lambda function on slice item (0, 1): lambda expression must return a value of "
       "type bool, got int64"},
      {R"(Filter(attributes["m"], (k, v) => k))",
       "error: error while evaluating lambda function on map item (c, 3): lambda expression must return a value of "
       "type bool, got string"},
      {R"(Filter(attributes["list"], (i, x) => Bad() == 1))",
       "error: error while evaluating lambda function on slice item (0, 1): bad function"},
      {R"(Filter(attributes["s"], (i, x) => true))", "error: unsupported type provided: string"},
      {R"(Filter(attributes["nope"], (i, x) => true))", "error: unsupported type provided: <nil>"},
      {R"(Filter(Bad(), (i, x) => true))", "error: bad function"},
      {R"(Filter(attributes["list"], (x) => true))",
       "parse: couldn't create function: lambda should be defined with exactly 2 formal(s), but has 1"},
  };
  // EXPECT instead of ASSERT lets the remaining rows run after a mismatch. The rows share the
  // attributes written by SetUp, so none may change them.
  for (const auto& c : cases) EXPECT_EQ(Eval(c.text), c.want) << c.text;
}

// A nil result is an error, yet the empty sources accept a lambda returning nil because it is not
// called. A result must also be convertible to a stored value; a time is not, and that message
// shows the lambda's result, not the element, in second place.
TEST_F(LambdaFunctionsTest, MapEach) {
  // The nested row traced: for i = 0 the inner Reduce gives 0+1+0 = 1, then 1+2+0 = 3; for i = 1
  // it gives 0+3+1 = 4. If the inner lambda lost the outer i, both would be 3.
  const Case cases[] = {
      {R"(MapEach(attributes["list"], (i, x) => x * 10))", "pcommon.Slice [10 20 30]"},
      {R"(MapEach(attributes["list"], (i, _) => i))", "pcommon.Slice [0 1 2]"},
      {R"(MapEach(attributes["m"], (k, v) => k))", "pcommon.Map {c:c a:a b:b}"},
      {R"(MapEach(attributes["m"], (k, v) => v + 1))", "pcommon.Map {c:4 a:2 b:3}"},
      {R"(MapEach(attributes["list"], (i, x) => Split("a,b", ",")))", "pcommon.Slice [[a b] [a b] [a b]]"},
      {R"(MapEach(attributes["nested"], (i, x) => x))", "pcommon.Slice [map[k:v] [7]]"},
      {R"(MapEach(attributes["list"], (i, x) => {"v": x}))", "pcommon.Slice [map[v:1] map[v:2] map[v:3]]"},
      {R"(MapEach(attributes["empty_list"], (i, x) => nil))", "pcommon.Slice []"},
      {R"(MapEach(attributes["empty_map"], (k, v) => nil))", "pcommon.Map {}"},
      // Nested lambdas see the outer lambda's parameters.
      {R"(MapEach([[1, 2], [3]], (i, l) => Reduce(l, 0, (acc, j, x) => acc + x + i)))", "pcommon.Slice [3 4]"},
      {R"(MapEach(attributes["list"], (i, x) => nil))",
       "error: error while evaluating lambda function on slice item (0, 1): lambda expression must return a value of "
       "type <nil>, got <nil>"},
      {R"(MapEach(attributes["list"], (i, x) => start_time))",
       "error: error while converting lambda function result on slice item (0, 1970-01-01 00:00:00 +0000 UTC): "
       "<Invalid value type time.Time>"},
      {R"(MapEach(attributes["m"], (k, v) => start_time))",
       "error: error while converting lambda function result on map item (c, 1970-01-01 00:00:00 +0000 UTC): "
       "<Invalid value type time.Time>"},
      {R"(MapEach(attributes["n"], (i, x) => x))", "error: unsupported type provided: int64"},
      {R"(MapEach(attributes["list"], (x) => x))",
       "parse: couldn't create function: lambda should be defined with exactly 2 formal(s), but has 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.text), c.want) << c.text;
}

// The accumulator starts as the seed and takes over the result of each call: from 10, the map
// gives 13, 14 and 16 in the order c, a, b.
TEST_F(LambdaFunctionsTest, Reduce) {
  // A nil seed is allowed and comes back from an empty source, but a lambda returning that nil
  // fails on the first item. The result may differ in type from the seed, as 0 ending up as the
  // slice [7] shows.
  const Case cases[] = {
      {R"(Reduce(attributes["list"], 0, (acc, i, x) => acc + x))", "int64 6"},
      {R"(Reduce(attributes["list"], 0, (acc, i, x) => acc + i))", "int64 3"},
      {R"(Reduce(attributes["m"], 10, (acc, k, v) => acc + v))", "int64 16"},
      {R"(Reduce(attributes["list"], 100, (_, i, x) => x))", "int64 3"},
      {R"(Reduce(attributes["empty_list"], "seed", (acc, i, x) => x))", "string seed"},
      {R"(Reduce(attributes["empty_map"], nil, (acc, k, v) => v))", "<nil> <nil>"},
      {R"(Reduce(["a", "b"], "", (acc, i, x) => x))", "string b"},
      {R"(Reduce(attributes["nested"], 0, (acc, i, x) => x))", "pcommon.Slice [7]"},
      {R"(Reduce(attributes["list"], nil, (acc, i, x) => acc))",
       "error: error while evaluating accumulator function on slice item (0, 1): lambda expression must return a "
       "value of type <nil>, got <nil>"},
      {R"(Reduce(attributes["m"], 0, (acc, k, v) => Bad()))",
       "error: error while evaluating accumulator function on map item (c, 3): bad function"},
      {R"(Reduce(attributes["list"], Bad(), (acc, i, x) => x))", "error: bad function"},
      {R"(Reduce(attributes["s"], 0, (acc, i, x) => x))", "error: unsupported type provided: string"},
      {R"(Reduce(attributes["list"], 0, (acc, x) => x))",
       "parse: couldn't create function: lambda should be defined with exactly 3 formal(s), but has 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.text), c.want) << c.text;
}

// With a constant key, c:3, a:1 and b:2 all land on k and the last value, 2, remains. Only a map
// is accepted as source, so a list is refused here although Filter and MapEach take one.
TEST_F(LambdaFunctionsTest, MapKeys) {
  const Case cases[] = {
      {R"(MapKeys(attributes["m"], (k, v) => "k"))", "pcommon.Map {k:2}"},
      // a and b both become c: one entry at a's position (the first) holding b's value (the last).
      {R"(MapKeys({"a": 1, "b": 2, "x": 9}, (k, v) => When(() => k == "x", "x", "c")))", "pcommon.Map {c:2 x:9}"},
      {R"(MapKeys(attributes["m"], (k, _) => When(() => k == "c", "z", k)))", "pcommon.Map {z:3 a:1 b:2}"},
      {R"(MapKeys(attributes["empty_map"], (k, v) => nil))", "pcommon.Map {}"},
      {R"(MapKeys(attributes["m"], (k, v) => v))",
       "error: error while evaluating lambda function on map item (c, 3): lambda expression must return a value of "
       "type string, got int64"},
      {R"(MapKeys(attributes["list"], (k, v) => k))", "error: expected pcommon.Map but got pcommon.Slice"},
      {R"(MapKeys(attributes["nope"], (k, v) => k))", "error: expected pcommon.Map but got nil"},
      {R"(MapKeys(attributes["m"], (k) => k))",
       "parse: couldn't create function: lambda should be defined with exactly 2 formal(s), but has 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.text), c.want) << c.text;
}

// On an empty source Any is false and All is true, even though the predicates given here would say
// the opposite: there is no element to ask about.
TEST_F(LambdaFunctionsTest, AnyAndAll) {
  // In the mixed rows When returns the element itself for index 1, the string x, which is no bool.
  // Any stops on true and All on false at index 0 and never see it; when Any gets false at index 0
  // it goes on and fails with (1, x).
  const Case cases[] = {
      {R"(Any(attributes["list"], (i, x) => x == 2))", "bool true"},
      {R"(Any(attributes["list"], (i, x) => x > 5))", "bool false"},
      {R"(Any(attributes["m"], (k, v) => k == "b"))", "bool true"},
      {R"(Any(attributes["empty_list"], (i, x) => true))", "bool false"},
      {R"(All(attributes["list"], (i, x) => x > 0))", "bool true"},
      {R"(All(attributes["m"], (k, v) => v > 1))", "bool false"},
      {R"(All(attributes["empty_map"], (k, v) => false))", "bool true"},
      // The walk stops at the first deciding element: the second one would fail.
      {R"(Any(attributes["mixed"], (i, x) => When(() => i == 0, true, x)))", "bool true"},
      {R"(All(attributes["mixed"], (i, x) => When(() => i == 0, false, x)))", "bool false"},
      {R"(Any(attributes["mixed"], (i, x) => When(() => i == 0, false, x)))",
       "error: error while evaluating lambda function on slice item (1, x): lambda expression must return a value of "
       "type bool, got string"},
      {R"(All(attributes["s"], (i, x) => true))", "error: unsupported type provided: string"},
      {R"(Any(attributes["list"], (i, x, y) => true))",
       "parse: couldn't create function: lambda should be defined with exactly 2 formal(s), but has 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.text), c.want) << c.text;
}

// Entries are tried in stored order: c:3 fails v < 3 and a:1 passes, so the result is 1, or a with
// a mapper returning k. The later b:2 would pass too but is not the first.
TEST_F(LambdaFunctionsTest, Find) {
  // Without a match the mapper is not called, so the empty map gives nil and no error; for an
  // accepted element, a nil from the mapper is an error. Parse messages say which of the two
  // lambdas has the wrong number of parameters.
  const Case cases[] = {
      {R"(Find(attributes["list"], (i, x) => x > 1))", "int64 2"},
      {R"(Find(attributes["m"], (k, v) => v < 3))", "int64 1"},
      {R"(Find(attributes["m"], (k, v) => v < 3, (k, v) => k))", "string a"},
      {R"(Find(attributes["list"], (i, x) => x > 1, (i, x) => i))", "int64 1"},
      {R"(Find(attributes["nested"], (i, x) => i == 0))", "pcommon.Map {k:v}"},
      {R"(Find(attributes["blobs"], (i, x) => i == 0))", "[]uint8 [1 2]"},
      {R"(Find(["a", "b"], (i, x) => x == "b"))", "string b"},
      {R"(Find({"a": {"b": 1}}, (k, v) => true))", "pcommon.Map {b:1}"},
      {R"(Find(attributes["list"], (i, x) => true, (i, x) => Split("a,b", ",")))", "[]any [a b]"},
      {R"(Find(attributes["list"], (i, x) => x > 5))", "<nil> <nil>"},
      {R"(Find(attributes["empty_map"], (k, v) => true, (k, v) => nil))", "<nil> <nil>"},
      {R"(Find(attributes["list"], (i, x) => true, (i, x) => nil))",
       "error: error while evaluating mapper lambda function on item (0, 1): lambda expression must return a value of "
       "type <nil>, got <nil>"},
      {R"(Find(attributes["m"], (k, v) => v))",
       "error: error while evaluating lambda function on map item (c, 3): lambda expression must return a value of "
       "type bool, got int64"},
      {R"(Find(attributes["s"], (i, x) => true))", "error: unsupported type provided: string"},
      {R"(Find(attributes["list"], (x) => true))",
       "parse: couldn't create function: invalid predicate: lambda should be defined with exactly 2 formal(s), but "
       "has 1"},
      {R"(Find(attributes["list"], (i, x) => true, (x) => x))",
       "parse: couldn't create function: invalid mapper: lambda should be defined with exactly 2 formal(s), but has 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.text), c.want) << c.text;
}

// Bad() parses and fails only when evaluated, so it shows which value was read. The condition is
// strict: the string "true" does not count as a bool, and a plain true is refused while parsing.
TEST_F(LambdaFunctionsTest, When) {
  const Case cases[] = {
      {R"(When(() => attributes["n"] > 3, "big", "small"))", "string big"},
      {R"(When(() => attributes["n"] > 9, "big", "small"))", "string small"},
      {R"(When(() => attributes["yes"], 1, 2))", "int64 1"},
      {R"(When(() => true, attributes["m"], 2))", "pcommon.Map {c:3 a:1 b:2}"},
      {R"(When(() => true, nil, 2))", "<nil> <nil>"},
      // Only the chosen value is read.
      {R"(When(() => true, 1, Bad()))", "int64 1"},
      {R"(When(() => false, Bad(), 2))", "int64 2"},
      {R"(When(() => false, 1, Bad()))", "error: bad function"},
      {R"(When(() => "true", 1, 2))",
       "error: error while evaluating lambda function: lambda expression must return a value of type bool, got string"},
      {R"(When(() => Bad(), 1, 2))", "error: error while evaluating lambda function: bad function"},
      {R"(When((x) => true, 1, 2))",
       "parse: couldn't create function: lambda should be defined with exactly 0 formal(s), but has 1"},
      {R"(When(true, 1, 2))",
       "parse: error while parsing arguments for call to \"When\": invalid argument at position 0: must be a lambda "
       "expression"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.text), c.want) << c.text;
}

// The statements share one context and must stay in this order: the last check relies on out still
// holding [1 3] from the first.
TEST_F(LambdaFunctionsTest, ResultsAreWrittenAsNewValues) {
  EXPECT_EQ(Exec(R"(set(attributes["out"], Filter(attributes["list"], (i, x) => x != 2)))"), "");
  EXPECT_EQ(Attr("out"), "pcommon.Slice [1 3]");
  EXPECT_EQ(Exec(R"(set(attributes["m2"], MapKeys(attributes["m"], (k, v) => When(() => k == "a", "A", k))))"), "");
  EXPECT_EQ(Attr("m2"), "pcommon.Map {c:3 A:1 b:2}");
  EXPECT_EQ(Attr("m"), "pcommon.Map {c:3 a:1 b:2}");
  // Source and target are the same attribute, so the result has to be complete before set replaces
  // the list.
  EXPECT_EQ(Exec(R"(set(attributes["list"], MapEach(attributes["list"], (i, x) => x * x)))"), "");
  EXPECT_EQ(Attr("list"), "pcommon.Slice [1 4 9]");
  // The values 3, 1 and 2 all fail v > 5, so Find yields nil.
  EXPECT_EQ(Exec(R"(set(attributes["out"], Find(attributes["m"], (k, v) => v > 5)))"), "");
  EXPECT_EQ(Attr("out"), "pcommon.Slice [1 3]") << "set writes nothing for a nil result";
}

TEST_F(LambdaFunctionsTest, LambdasNeedTheGate) {
  // The gate lives in a global registry, not in the test context. ASSERT ends the test if it
  // cannot be set, since the parse check below needs it off.
  ASSERT_OK(featuregate::GlobalRegistry().Set("ktl.functions.enableLambda", false));
  EXPECT_EQ(Eval(R"(Filter(attributes["list"], (i, x) => true))"),
            "parse: error while parsing arguments for call to \"Filter\": invalid argument at position 1: lambda "
            "expression arguments require the `ktl.functions.enableLambda` feature gate to be enabled");
  // The functions stay registered.
  for (const char* name : {"All", "Any", "Filter", "Find", "MapEach", "MapKeys", "Reduce", "When"}) {
    // Looking a converter up by name parses no arguments, so the gate plays no part here.
    EXPECT_EQ(StandardConverters<testutil::K>().count(name), 1u) << name;
  }
}

}  // namespace
}  // namespace kes::ktl::ktlfuncs
