// Keys, Values, Len, Index, ContainsValue and SliceToMap, parsed and evaluated on the test context
// (Eval checks that the attributes stay as they were).
#include "collection/pkg/ktl/ktlfuncs/collection_converters.h"

#include <gtest/gtest.h>

#include "collection/pkg/ktl/ktlfuncs/map_editors_test_util.h"

namespace kes::ktl::ktlfuncs {
namespace {

// Holds a sample of each shape the tables read. "as" and "ac" differ in what sits under "a": a
// text in one, a map without "b" in the other, which gives two different path errors in
// SliceToMap.
class CollectionConvertersTest : public testutil::MapFunctionTest {
 protected:
  // The eleven top-level keys are counted by the Len(attributes) row, so a key added here changes
  // that row too. The last test calls this again to refill what it cleared.
  void SetUp() override {
    MapFunctionTest::SetUp();
    Init(R"({"s": "héllo", "empty": "", "n": 7, "m": {"b": 1, "a": {"x": 2}}, "l": ["a", "b", "b", 1], )"
         R"("none": [], "objs": [{"name": "a", "v": 1}, {"name": "b", "v": 2}, {"name": "a", "v": 3}], )"
         R"("keyed": [{"u": {"name": "k"}}], "as": [{"a": "s"}], "ac": [{"a": {"c": 1}}], "lists": [[1]]})");
  }
  // The wanted text starts with the result's type, with "error: " for a failed evaluation or with
  // "parse: " for an expression refused before it. EXPECT_EQ lets the rows after a mismatch run.
  void Expect(const std::vector<std::pair<std::string, std::string>>& cases) {
    for (const auto& [expr, want] : cases) EXPECT_EQ(Eval(expr), want) << expr;
  }
};

// The order is that of insertion, not sorted: "m" was written as b, a and comes back as [b a]. An
// empty map gives an empty list, while a missing attribute reads as nil and fails.
TEST_F(CollectionConvertersTest, KeysAndValues) {
  Expect({
      {R"(Keys(attributes["m"]))", "pcommon.Slice [b a]"},
      {R"(Keys({}))", "pcommon.Slice []"},
      {R"(Keys(target = {"z": 1, "y": 2}))", "pcommon.Slice [z y]"},
      {R"(Keys(attributes["nope"]))", "error: expected pcommon.Map but got nil"},
      {R"(Keys(attributes["s"]))", "error: expected pcommon.Map but got string"},
      {R"(Values(attributes["m"]))", "pcommon.Slice [1 map[x:2]]"},
      {R"(Values({}))", "pcommon.Slice []"},
      {R"(Values(attributes["nope"]))", "error: expected pcommon.Map but got nil"},
  });
}

// A text is counted in bytes: é takes two in UTF-8, so "héllo" gives 6. The error of a failing
// argument, as from Bad(), passes through without the "Len: " prefix.
TEST_F(CollectionConvertersTest, Len) {
  // Starts with a full stop because the rows append it straight to the type name.
  const std::string types =
      ". target arg must be of type string, []any, map[string]any, pcommon.Map, pcommon.Slice, pcommon.Value (of "
      "type String, Map, Slice) or a supported slice type from the plog, pmetric or ptrace packages";
  Expect({
      {R"(Len(attributes["s"]))", "int64 6"},
      {R"(Len(attributes["empty"]))", "int64 0"},
      {R"(Len(attributes["m"]))", "int64 2"},
      {R"(Len(attributes["l"]))", "int64 4"},
      {R"(Len(attributes["none"]))", "int64 0"},
      {R"(Len(attributes))", "int64 11"},
      {R"(Len({"a": 1}))", "int64 1"},
      {R"(Len([1, 2, 3]))", "int64 3"},
      {R"(Len(Split("a,b,c", ",")))", "int64 3"},
      {R"(Len(0x0102ff))", "int64 3"},
      {R"(Len(attributes["n"]))", "error: Len: unsupported target type int64" + types},
      {R"(Len(attributes["nope"]))", "error: Len: unsupported target type <nil>" + types},
      {R"(Len(1.5))", "error: Len: unsupported target type float64" + types},
      {R"(Len(Bad()))", "error: bad function"},
  });
}

// Offsets in a text are bytes: in "héllo", h is at 0 and é at 1 and 2, so "llo" starts at 3. In
// "l" the value "b" stands at 1 and 2, and the first one counts. Maps are compared by content. A
// text target needs a text value, whereas a list can be searched for other kinds.
TEST_F(CollectionConvertersTest, Index) {
  Expect({
      {R"(Index("hello", "l"))", "int64 2"},
      {R"(Index("hello", "z"))", "int64 -1"},
      {R"(Index("hello", ""))", "int64 0"},
      {R"(Index(attributes["s"], "llo"))", "int64 3"},
      {R"(Index("hello", 1))", "error: invalid value type for Index function, value must be a string"},
      {R"(Index(attributes["l"], "b"))", "int64 1"},
      {R"(Index(attributes["l"], 1))", "int64 3"},
      {R"(Index(attributes["l"], "z"))", "int64 -1"},
      {R"(Index(attributes["none"], "a"))", "int64 -1"},
      {R"(Index(attributes["objs"], attributes["objs"][1]))", "int64 1"},
      {R"(Index(attributes["nope"], "a"))", "error: expected pcommon.Slice but got nil"},
      {R"(Index(attributes["n"], 7))", "error: expected pcommon.Slice but got int64"},
      {R"(Index(Bad(), "a"))", "error: bad function"},
      {R"(Index("a", Bad()))", "error: bad function"},
  });
}

// Numbers compare across kinds, so 1.0 in the list equals 1, but a text does not equal a number:
// "1" is not found though the list holds 1.
TEST_F(CollectionConvertersTest, ContainsValue) {
  Expect({
      {R"(ContainsValue(attributes["l"], 1))", "bool true"},
      {R"(ContainsValue(attributes["l"], "b"))", "bool true"},
      {R"(ContainsValue(attributes["l"], "1"))", "bool false"},
      {R"(ContainsValue(["a", 1.0], 1))", "bool true"},
      {R"(ContainsValue(attributes["none"], 1))", "bool false"},
      {R"(ContainsValue(attributes["nope"], 1))", "error: expected pcommon.Slice but got nil"},
      {R"(ContainsValue(attributes["l"], Bad()))", "error: bad function"},
  });
}

// In "objs" the name "a" occurs at 0 and 2, and the later element replaces the earlier, hence a:3.
// Leaving key_path out gives positions as keys, while an empty list is an error. A failed path is
// named whole, [a b], when it meets a text, but by its remainder, [b], when a map lacks the next
// key. An attribute as a path item already fails in the parse.
TEST_F(CollectionConvertersTest, SliceToMap) {
  Expect({
      {R"(SliceToMap(["x", "y"]))", "pcommon.Map {0:x 1:y}"},
      {R"(SliceToMap(attributes["none"]))", "pcommon.Map {}"},
      {R"(SliceToMap(attributes["objs"], ["name"]))",
       "pcommon.Map {a:map[name:a v:3] b:map[name:b v:2]}"},
      {R"(SliceToMap(attributes["objs"], ["name"], ["v"]))", "pcommon.Map {a:3 b:2}"},
      {R"(SliceToMap(attributes["objs"], value_path = ["v"]))", "pcommon.Map {0:1 1:2 2:3}"},
      {R"(SliceToMap(attributes["keyed"], key_path = ["u", "name"]))", "pcommon.Map {k:map[u:map[name:k]]}"},
      {R"(SliceToMap(attributes["l"], ["name"]))",
       "error: slice elements must be maps when using `key_path` or `value_path`, but could not cast element of type "
       "`Str` to a map"},
      {R"(SliceToMap(attributes["lists"], value_path = ["v"]))",
       "error: slice elements must be maps when using `key_path` or `value_path`, but could not cast element of type "
       "`Slice` to a map"},
      {R"(SliceToMap(attributes["objs"], ["v"]))",
       "error: element 0: extracted key attribute is not of type string, got \"Int\""},
      {R"(SliceToMap(attributes["objs"], ["nope"]))",
       "error: could not extract key from element 0: provided object does not contain the path [nope]"},
      {R"(SliceToMap(attributes["objs"], []))",
       "error: could not extract key from element 0: must provide at least one path item"},
      {R"(SliceToMap(attributes["as"], value_path = ["a", "b"]))",
       "error: could not extract value from element 0: provided object does not contain the path [a b]"},
      {R"(SliceToMap(attributes["ac"], value_path = ["a", "b"]))",
       "error: could not extract value from element 0: provided object does not contain the path [b]"},
      {R"(SliceToMap(attributes["nope"]))", "error: expected pcommon.Slice but got nil"},
      {R"(SliceToMap(attributes["l"], [attributes["s"]]))",
       "parse: error while parsing arguments for call to \"SliceToMap\": invalid argument at position 1: error while "
       "parsing list argument at index 0: must be a string"},
  });
}

// Values and SliceToMap return copies: the telemetry changed afterwards does not change them.
TEST_F(CollectionConvertersTest, ResultsShareNothingWithTheirSources) {
  for (const char* text : {R"(Values(attributes["m"]))", R"(SliceToMap(attributes["objs"], ["name"], ["v"]))",
                           R"(SliceToMap(attributes["l"]))", R"(Keys(attributes["m"]))"}) {
    auto e = parser_->ParseValueExpression(text);
    ASSERT_OK(e);
    testutil::K k(span_.view());
    auto v = e->Eval(Context(), k);
    ASSERT_OK(v);
    // Taken while the source is intact; the same result is shown again once the source is gone.
    const std::string before = testutil::Show(*v);
    // Clearing drops the source, and the new text may take over its memory, so a result that
    // pointed into it could print differently or trip a memory checker.
    Attributes().Clear();
    Attributes().PutStr("filler", "overwrites the freed storage");
    EXPECT_EQ(testutil::Show(*v), before) << text;
    // The next expression needs the cleared attributes back.
    SetUp();
  }
}

}  // namespace
}  // namespace kes::ktl::ktlfuncs
