// merge_maps, truncate_all, stringify_all and flatten, parsed and run on the test context. Every
// failing run must leave the attributes as they were (Exec checks).
#include "collection/pkg/ktl/ktlfuncs/map_editors.h"

#include <gtest/gtest.h>

#include "collection/pkg/ktl/ktlfuncs/map_editors_test_util.h"

namespace kes::ktl::ktlfuncs {
namespace {

using MapEditorsTest = testutil::MapFunctionTest;

// A map two levels down: readable, but the test context refuses to write nested attributes.
constexpr char kNested[] = R"({"m": {"inner": {"x": "abcdef", "y": 2}}})";
// The snapshot that must follow every refused write to kNested. It shows the same entries as the
// literal, so a partly applied change would show up in the compare.
constexpr char kNestedShown[] = "pcommon.Map {m:map[inner:map[x:abcdef y:2]]}";
// This error comes from the setter, after the getter has handed out the inner map. The cases that
// expect it therefore cover a failure at the last step, once the editor has already done its work.
constexpr char kNestedRefused[] = "error: setting nested attributes is not supported";

// An unknown strategy, including one that differs just in case, is refused when the statement is
// parsed. Those cases never run, so their snapshot is the untouched input.
TEST_F(MapEditorsTest, MergeMaps) {
  // Key a is present and z is absent, which separates the strategies: insert leaves a:old and adds
  // z:1, update gives a:new without z, and upsert does both.
  constexpr char kAB[] = R"({"a": "old", "b": 2})";
  constexpr char kABShown[] = "pcommon.Map {a:old b:2}";
  // In the upsert case the source lists z before a, yet a keeps its first place and z goes to the
  // end, so the target's order wins. Two later cases read the source from the target itself:
  // merging a map with itself changes nothing, and merging attributes["src"] adds m while src
  // stays.
  Run({
      {kAB, R"(merge_maps(attributes, {"a": "new", "z": 1}, "insert"))", "", "pcommon.Map {a:old b:2 z:1}"},
      {kAB, R"(merge_maps(attributes, {"a": "new", "z": 1}, "update"))", "", "pcommon.Map {a:new b:2}"},
      {kAB, R"(merge_maps(attributes, {"z": 1, "a": "new"}, "upsert"))", "", "pcommon.Map {a:new b:2 z:1}"},
      {kAB, R"(merge_maps(attributes, {}, "upsert"))", "", kABShown},
      {kAB, R"(merge_maps(attributes, attributes, "upsert"))", "", kABShown},
      {R"({"a": 1, "src": {"m": {"x": 1}}})", R"(merge_maps(attributes, attributes["src"], "upsert"))", "",
       "pcommon.Map {a:1 src:map[m:map[x:1]] m:map[x:1]}"},
      {R"({"a": 1})", R"(merge_maps(attributes["new"], {"a": 1}, "upsert"))",
       "error: expected pcommon.Map but got nil", "pcommon.Map {a:1}"},
      {kAB, R"(merge_maps(attributes, attributes["nope"], "insert"))", "error: expected pcommon.Map but got nil",
       kABShown},
      {kAB, R"(merge_maps(attributes, attributes["a"], "insert"))", "error: expected pcommon.Map but got string",
       kABShown},
      {kNested, R"(merge_maps(attributes["m"]["inner"], {"q": 1}, "upsert"))", kNestedRefused, kNestedShown},
      {kAB, R"(merge_maps(attributes, {"a": 1}, "merge"))",
       "parse: couldn't create function: invalid value for strategy, merge, must be 'insert', 'update' or 'upsert'",
       kABShown},
      {kAB, R"(merge_maps(attributes, {"a": 1}, "Upsert"))",
       "parse: couldn't create function: invalid value for strategy, Upsert, must be 'insert', 'update' or "
       "'upsert'",
       kABShown},
  });
}

// The source's values are copied deeply: a later change of the source does not show in the target.
TEST_F(MapEditorsTest, MergeMapsCopiesDeeply) {
  // The first merge copies m into the empty dst, and the second then replaces m in src. If dst
  // shared the value with src, it would show the replacement instead of x:1.
  Init(R"({"src": {"m": {"x": 1}}, "dst": {}})");
  ASSERT_EQ(Exec(R"(merge_maps(attributes["dst"], attributes["src"], "upsert"))"), "");
  ASSERT_EQ(Exec(R"(merge_maps(attributes["src"], {"m": "changed"}, "upsert"))"), "");
  EXPECT_EQ(testutil::Snapshot(Attributes()), "pcommon.Map {src:map[m:changed] dst:map[m:map[x:1]]}");
}

// Just the texts directly in the target map are cut. The same text inside m and l keeps its six
// bytes in every case, and the number n is left alone although it has more digits than the limit.
TEST_F(MapEditorsTest, TruncateAll) {
  constexpr char kMixed[] = R"({"s": "abcdef", "t": "abc", "n": 12345, "m": {"x": "abcdef"}, "l": ["abcdef"]})";
  // Expected after the cases whose marker is longer than the limit. They fail at parse time, so
  // nothing has been cut.
  constexpr char kMixedShown[] = "pcommon.Map {s:abcdef t:abc n:12345 m:map[x:abcdef] l:[abcdef]}";
  // a, b, é (two bytes), c.
  constexpr char kAccent[] = "{\"s\": \"ab\xc3\xa9" "c\"}";
  // With limit 10 and a three-byte marker, seven bytes of the long text remain: abcdefg plus the
  // dots. The other text has exactly ten bytes, is not over the limit and gets no marker. With
  // limit 3 the marker fills all the room.
  constexpr char k20[] = R"({"long": "abcdefghijklmnopqrst", "ten": "abcdefghij"})";
  // In kAccent the bytes are a, b, the two of the accented letter, then c. Limit 3 falls inside
  // that letter, so the safe cut steps back to ab, while limit 4 keeps the letter whole. With
  // utf8_safe false, limit 3 leaves half of it. A marker as long as the limit is accepted; one
  // byte more is refused.
  Run({
      {kMixed, R"(truncate_all(attributes, 3))", "",
       "pcommon.Map {s:abc t:abc n:12345 m:map[x:abcdef] l:[abcdef]}"},
      {kMixed, R"(truncate_all(attributes, 0))", "", "pcommon.Map {s: t: n:12345 m:map[x:abcdef] l:[abcdef]}"},
      {kAccent, R"(truncate_all(attributes, 3))", "", "pcommon.Map {s:ab}"},
      {kAccent, R"(truncate_all(attributes, 4))", "", "pcommon.Map {s:ab\xc3\xa9}"},
      {kAccent, R"(truncate_all(attributes, 3, false))", "", "pcommon.Map {s:ab\xc3}"},
      {kAccent, R"(truncate_all(attributes, 1, utf8_safe = true, truncation_marker = "~"))", "",
       "pcommon.Map {s:~}"},
      {"{\"s\": \"\xc3\xa9\xc3\xa9\"}", R"(truncate_all(attributes, 1))", "", "pcommon.Map {s:}"},
      {k20, R"(truncate_all(attributes, 10, true, "..."))", "", "pcommon.Map {long:abcdefg... ten:abcdefghij}"},
      {k20, R"(truncate_all(attributes, 3, true, "..."))", "", "pcommon.Map {long:... ten:...}"},
      {k20, R"(truncate_all(attributes["nope"], 3))", "error: expected pcommon.Map but got nil",
       "pcommon.Map {long:abcdefghijklmnopqrst ten:abcdefghij}"},
      {kNested, R"(truncate_all(attributes["m"]["inner"], 3))", kNestedRefused, kNestedShown},
      {kMixed, R"(truncate_all(attributes, 2, true, "..."))",
       "parse: couldn't create function: invalid truncation marker for truncate_all function, length of marker 3 "
       "cannot be greater than limit 2",
       kMixedShown},
      {kMixed, R"(truncate_all(attributes, 3, true, "...."))",
       "parse: couldn't create function: invalid truncation marker for truncate_all function, length of marker 4 "
       "cannot be greater than limit 3",
       kMixedShown},
  });
}

// Checks that the keys of cut values are reported at debug level, and that the cutting itself does
// not depend on the log level.
TEST_F(MapEditorsTest, TruncateAllLogsTruncatedKeysAtDebugLevel) {
  // With limit 3, a (six bytes) and c (four) are cut, and b (two) is not. The entry must therefore
  // count 2 and name a and c in map order.
  constexpr char kThree[] = R"({"a": "abcdef", "b": "ab", "c": "abcd"})";
  auto logs = ObserveLogs(log::Level::kDebug);
  Init(kThree);
  ASSERT_EQ(Exec(R"(truncate_all(attributes, 3))"), "");
  ASSERT_EQ(Exec(R"(truncate_all(attributes, 3))"), "");  // nothing left to cut: nothing logged
  // Exactly one entry is expected from two runs: after the first, no text is longer than three
  // bytes.
  EXPECT_EQ(Entries(*logs, "truncated"), std::vector<std::string>{"debug truncated 2 values keys=[a c]"});

  // This replaces the parser, so the statements below use a logger that drops debug entries. The
  // map is filled again because the first half has already shortened its values.
  logs = ObserveLogs(log::Level::kInfo);
  Init(kThree);
  ASSERT_EQ(Exec(R"(truncate_all(attributes, 3))"), "");
  EXPECT_EQ(testutil::Snapshot(Attributes()), "pcommon.Map {a:abc b:ab c:abc}");
  // The length counts entries of every kind, not just those with the truncated prefix, so nothing
  // at all may be logged at info level or above.
  EXPECT_EQ(logs->Len(), 0u);
}

// Lists and maps become JSON with sorted keys, so m turns into {"a":[true],"z":1} although z was
// written first. A text inside a list gets quotes, while the top-level s stays as it is. Bytes
// become base64: 00 ff 10 gives AP8Q.
TEST_F(MapEditorsTest, StringifyAll) {
  Run({
      {R"({"i": 42, "t": true, "f": 1.5, "s": "x", "l": [1, "a"], "m": {"z": 1, "a": [true]}, "b": 0x00ff10})",
       R"(stringify_all(attributes))", "",
       R"(pcommon.Map {i:42 t:true f:1.5 s:x l:[1,"a"] m:{"a":[true],"z":1} b:AP8Q})"},
      {"{}", R"(stringify_all(attributes))", "", "pcommon.Map {}"},
      {R"({"i": 1})", R"(stringify_all(attributes["nope"]))", "error: expected pcommon.Map but got nil",
       "pcommon.Map {i:1}"},
      {R"({"m": {"inner": {"x": 1}}})", R"(stringify_all(attributes["m"]["inner"]))", kNestedRefused,
       "pcommon.Map {m:map[inner:map[x:1]]}"},
  });
}

// An empty value becomes the empty text (KTL cannot write one, so it is put in directly).
TEST_F(MapEditorsTest, StringifyAllEmptyValue) {
  // The map is filled directly instead of through Init, so leftovers must be cleared here.
  Attributes().Clear();
  Attributes().PutEmpty("e");
  Attributes().PutStr("s", "<&>");
  ASSERT_EQ(Exec(R"(stringify_all(attributes))"), "");
  // The snapshot prints nothing after e:, which does not tell what kind of value is there. The
  // type check proves that it became a text.
  EXPECT_EQ(Attributes().Get("e").first.Type(), pcommon::ValueType::Str);
  EXPECT_EQ(testutil::Snapshot(Attributes()), "pcommon.Map {e: s:<&>}");
}

// Depth counts the levels that are opened: for a, b, c nested in turn, depth 1 gives a.b holding a
// map and depth 2 gives a.b.c. What lies deeper is kept whole under the last key.
TEST_F(MapEditorsTest, Flatten) {
  constexpr char kPerson[] =
      R"({"name": "n", "address": {"street": "s", "house": 1}, "occupants": ["a", "b"]})";
  // The snapshot sorts the keys of nested maps, hence house before street. The flattened result
  // below lists street first, because it follows the stored order.
  constexpr char kPersonShown[] = "pcommon.Map {name:n address:map[house:1 street:s] occupants:[a b]}";
  // Both entries lead to the key address.street. By default the later value replaces the earlier
  // one; with resolve_conflicts the first keeps the key and the second moves to address.street.0.
  constexpr char kConflict[] = R"({"address": {"street": "first"}, "address.street": "second"})";
  // With resolve_conflicts, list elements first try the list's own key instead of their position.
  // For a: [1, 2] and "a.0": 3, the 1 takes a, the 2 finds it used and takes a.0, and the 3 then
  // has to go to a.0.0.
  Run({
      {kPerson, R"(flatten(attributes))", "",
       "pcommon.Map {name:n address.street:s address.house:1 occupants.0:a occupants.1:b}"},
      {kPerson, R"(flatten(attributes, "app"))", "",
       "pcommon.Map {app.name:n app.address.street:s app.address.house:1 app.occupants.0:a app.occupants.1:b}"},
      {R"({"a": {"b": {"c": 1}}, "x": 2})", R"(flatten(attributes, depth = 1))", "",
       "pcommon.Map {a.b:map[c:1] x:2}"},
      {R"({"a": {"b": {"c": 1}}})", R"(flatten(attributes, depth = 2))", "", "pcommon.Map {a.b.c:1}"},
      {R"({"m": [["x", "y"]]})", R"(flatten(attributes))", "", "pcommon.Map {m.0.0:x m.0.1:y}"},
      {R"({"l": [{"a": 1}, {"b": [2]}]})", R"(flatten(attributes))", "", "pcommon.Map {l.0.a:1 l.1.b.0:2}"},
      // A list at the last level keeps its elements under their positions; maps in it stay whole.
      {R"({"l": [{"a": 1}, 2]})", R"(flatten(attributes, depth = 1))", "", "pcommon.Map {l.0:map[a:1] l.1:2}"},
      {R"({"m": {"l": [[1]]}})", R"(flatten(attributes, depth = 2))", "", "pcommon.Map {m.l.0:[1]}"},
      {kConflict, R"(flatten(attributes))", "", "pcommon.Map {address.street:second}"},
      {kConflict, R"(flatten(attributes, resolve_conflicts = true))", "",
       "pcommon.Map {address.street:first address.street.0:second}"},
      {R"({"occupants": ["user 1", "user 2"], "x": {"occupants": "user 3"}})",
       R"(flatten(attributes, "", 1, true))", "",
       "pcommon.Map {occupants:user 1 occupants.0:user 2 x.occupants:user 3}"},
      {R"({"a": [1, 2], "a.0": 3})", R"(flatten(attributes, resolve_conflicts = true))", "",
       "pcommon.Map {a:1 a.0:2 a.0.0:3}"},
      {"{}", R"(flatten(attributes))", "", "pcommon.Map {}"},
      {R"({"a": 1})", R"(flatten(attributes["nope"]))", "error: expected pcommon.Map but got nil",
       "pcommon.Map {a:1}"},
      {kNested, R"(flatten(attributes["m"]["inner"]))", kNestedRefused, kNestedShown},
      {kPerson, R"(flatten(attributes, depth = 0))",
       "parse: couldn't create function: invalid depth '0' for flatten function, must be greater than 0",
       kPersonShown},
      {kPerson, R"(flatten())",
       "parse: error while parsing arguments for call to \"flatten\": incorrect number of arguments. Expected: 4 "
       "Received: 0",
       kPersonShown},
  });
}

// A negative number is an expression, not an int literal: the check is reached through a record.
TEST(MapEditorsRecordTest, TruncateAllRefusesANegativeLimit) {
  // CreateWith leaves the target null and fills the parameters from the second on, so -1 is the
  // limit. Creation must refuse it before anything uses the target.
  EXPECT_EQ(testutil::CreateWith(NewTruncateAllFactory(), {int64_t{-1}}).Message(),
            "invalid limit for truncate_all function, -1 cannot be negative");
  // The marker is longer than the limit here as well. The message shows that the sign of the limit
  // is checked before the marker's length.
  EXPECT_EQ(testutil::CreateWith(NewTruncateAllFactory(), {int64_t{-1}, true, std::string("...")}).Message(),
            "invalid limit for truncate_all function, -1 cannot be negative");
  // The depth is flatten's third parameter, so a prefix has to be given before it.
  EXPECT_EQ(testutil::CreateWith(NewFlattenFactory(), {std::string(), int64_t{-2}}).Message(),
            "invalid depth '-2' for flatten function, must be greater than 0");
}

}  // namespace
}  // namespace kes::ktl::ktlfuncs
