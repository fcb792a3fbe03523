// set, delete_key, delete_matching_keys, keep_matching_keys, keep_keys and limit, parsed and run
// on the test context. Every failing run must leave the attributes as they were (Exec checks).
#include "collection/pkg/ktl/ktlfuncs/map_key_editors.h"

#include <gtest/gtest.h>

#include "collection/pkg/ktl/ktlfuncs/map_editors_test_util.h"

namespace kes::ktl::ktlfuncs {
namespace {

using MapKeyEditorsTest = testutil::MapFunctionTest;

// The snapshots list entries in stored order, so a case built on these four shows which entry
// moved as well as which one went.
constexpr char kABCD[] = R"({"a": 1, "b": 2, "c": 3, "d": 4})";
constexpr char kABCDShown[] = "pcommon.Map {a:1 b:2 c:3 d:4}";
// A map two levels down: readable, but the test context refuses to write nested attributes.
constexpr char kNested[] = R"({"m": {"inner": {"x": 1, "y": 2}}})";
constexpr char kNestedShown[] = "pcommon.Map {m:map[inner:map[x:1 y:2]]}";
// A case expecting this text got past parsing and reading its arguments and failed at the write;
// the unchanged snapshot beside it shows that no edit reached the attributes earlier.
constexpr char kNestedRefused[] = "error: setting nested attributes is not supported";

// A missing attribute reads as nothing, so b is not created, while an empty string is a value and
// creates b. Named arguments may come in either order. A failing value stops the run before the
// write, and a path's own setter may refuse a type, as name does for the number 1.
TEST_F(MapKeyEditorsTest, Set) {
  // A row holds the starting attributes, the statement, the expected error (empty for success) and
  // the snapshot afterwards.
  Run({
      {R"({"a": "x"})", R"(set(attributes["b"], attributes["nope"]))", "", "pcommon.Map {a:x}"},
      {R"({"a": "x"})", R"(set(attributes["b"], ""))", "", "pcommon.Map {a:x b:}"},
      {R"({"a": "x"})", R"(set(attributes["a"], attributes["a"]))", "", "pcommon.Map {a:x}"},
      {R"({"a": "x"})", R"(set(value = [1, 2], target = attributes["b"]))", "", "pcommon.Map {a:x b:[1 2]}"},
      {R"({"a": "x"})", R"(set(attributes["b"], Bad()))", "error: bad function", "pcommon.Map {a:x}"},
      {R"({"a": "x"})", R"(set(name, 1))", "error: name must be a string", "pcommon.Map {a:x}"},
      {R"({"a": "x"})", R"(set(attributes["b"], 1, 2))",
       "parse: error while parsing arguments for call to \"set\": incorrect number of arguments. Expected: 2 "
       "Received: 3",
       "pcommon.Map {a:x}"},
      {R"({"a": "x"})", R"(set("b", 1))",
       "parse: error while parsing arguments for call to \"set\": invalid argument at position 0: must be a path",
       "pcommon.Map {a:x}"},
  });
}

// Removal swaps rather than shifts: taking b out of a, b, c, d moves d into the second place and
// gives a, d, c, while taking out d moves nothing. An absent key is no error. The map is written
// back through its path, so attributes["m"] works and attributes["m"]["inner"] is refused.
TEST_F(MapKeyEditorsTest, DeleteKey) {
  Run({
      // The last entry takes the removed one's place.
      {kABCD, R"(delete_key(attributes, "b"))", "", "pcommon.Map {a:1 d:4 c:3}"},
      {kABCD, R"(delete_key(attributes, "d"))", "", "pcommon.Map {a:1 b:2 c:3}"},
      {kABCD, R"(delete_key(attributes, "z"))", "", kABCDShown},
      {kABCD, R"(delete_key(target = attributes, key = "a"))", "", "pcommon.Map {d:4 b:2 c:3}"},
      {kNested, R"(delete_key(attributes["m"], "inner"))", "", "pcommon.Map {m:map[]}"},
      {kABCD, R"(delete_key(attributes, attributes["nope"]))", "error: expected string but got nil", kABCDShown},
      {kABCD, R"(delete_key(attributes["a"], "x"))", "error: expected pcommon.Map but got int64", kABCDShown},
      {kABCD, R"(delete_key(attributes["nope"], "x"))", "error: expected pcommon.Map but got nil", kABCDShown},
      {kNested, R"(delete_key(attributes["m"]["inner"], "x"))", kNestedRefused, kNestedShown},
      {kABCD, R"(delete_key(target = attributes, "a"))",
       "parse: error while parsing arguments for call to \"delete_key\": unnamed argument used after named argument",
       kABCDShown},
  });
}

// The pattern is searched for inside the key: db hits both db.name and mydb.name, ^db only the
// first. The dot stands for a character and not a byte, so ^.$ finds the two-byte é. Survivors
// keep their order here, unlike in delete_key, and an empty pattern matches every key.
TEST_F(MapKeyEditorsTest, MatchingKeys) {
  constexpr char kDB[] = R"({"db.name": 1, "mydb.name": 2, "host": 3, "é": 4})";
  constexpr char kDBShown[] = "pcommon.Map {db.name:1 mydb.name:2 host:3 é:4}";
  // p and bad supply patterns from the very map being edited. With ^d, keeping leaves db and d and
  // drops p itself. bad holds an unclosed group, which fails to compile at run time and not when
  // the statement is parsed.
  constexpr char kDynamic[] = R"({"p": "^d", "db": 1, "x": 2, "bad": "(", "d": 3})";
  constexpr char kDynamicShown[] = "pcommon.Map {p:^d db:1 x:2 bad:( d:3}";
  Run({
      {kDB, R"(delete_matching_keys(attributes, "^db"))", "", "pcommon.Map {mydb.name:2 host:3 é:4}"},
      {kDB, R"(delete_matching_keys(attributes, "db"))", "", "pcommon.Map {host:3 é:4}"},
      {kDB, R"(delete_matching_keys(attributes, "^.$"))", "", "pcommon.Map {db.name:1 mydb.name:2 host:3}"},
      {kDB, R"(delete_matching_keys(attributes, "zzz"))", "", kDBShown},
      {kDB, R"(keep_matching_keys(attributes, "name$"))", "", "pcommon.Map {db.name:1 mydb.name:2}"},
      {kDB, R"(keep_matching_keys(attributes, "zzz"))", "", "pcommon.Map {}"},
      {kDB, R"(keep_matching_keys(attributes, ""))", "", kDBShown},
      // Patterns read at run time.
      {kDynamic, R"(delete_matching_keys(attributes, attributes["p"]))", "", "pcommon.Map {p:^d x:2 bad:(}"},
      {kDynamic, R"(keep_matching_keys(attributes, attributes["p"]))", "", "pcommon.Map {db:1 d:3}"},
      {kDynamic, R"(delete_matching_keys(attributes, attributes["bad"]))", "error: error parsing regexp: missing ): (", kDynamicShown},
      {kDynamic, R"(keep_matching_keys(attributes, attributes["nope"]))",
       "error: the regex pattern supplied to keep_matching_keys '\"\"' is not a valid pattern: expected string but "
       "got nil",
       kDynamicShown},
      // The pattern is read before the target.
      {kDynamic, R"(delete_matching_keys(attributes["nope"], attributes["bad"]))", "error: error parsing regexp: missing ): (",
       kDynamicShown},
      {kDynamic, R"(delete_matching_keys(attributes["nope"], "x"))", "error: expected pcommon.Map but got nil",
       kDynamicShown},
      {kNested, R"(keep_matching_keys(attributes["m"]["inner"], "x"))", kNestedRefused, kNestedShown},
      {kDB, R"(delete_matching_keys(attributes, "(db"))",
       "parse: couldn't create function: the regex pattern supplied to delete_matching_keys '\"(db\"' is not a "
       "valid pattern: error parsing regexp: missing ): (db",
       kDBShown},
      {kDB, R"(keep_matching_keys(attributes, "[a-"))",
       "parse: couldn't create function: the regex pattern supplied to keep_matching_keys '\"[a-\"' is not a valid "
       "pattern: error parsing regexp: missing ]: [a-",
       kDBShown},
  });
}

// The list acts as a set: its order, the repeated c and the absent z change nothing, so c, a, c, z
// gives a:1 c:3 in map order. Its items are read at run time; with name holding b, the entry b
// stays and name itself goes. One unreadable item fails the run with nothing removed.
TEST_F(MapKeyEditorsTest, KeepKeys) {
  Run({
      {kABCD, R"(keep_keys(attributes, []))", "", "pcommon.Map {}"},
      {kABCD, R"(keep_keys(attributes, ["c", "a", "c", "z"]))", "", "pcommon.Map {a:1 c:3}"},
      {R"({"a": 1, "b": 2, "name": "b"})", R"(keep_keys(attributes, ["a", attributes["name"]]))", "",
       "pcommon.Map {a:1 b:2}"},
      {kABCD, R"(keep_keys(attributes, ["a", attributes["name"]]))", "error: expected string but got nil",
       kABCDShown},
      {kABCD, R"(keep_keys(attributes["nope"], ["a"]))", "error: expected pcommon.Map but got nil", kABCDShown},
      {kNested, R"(keep_keys(attributes["m"]["inner"], ["x"]))", kNestedRefused, kNestedShown},
      {kABCD, R"(keep_keys(attributes, "a"))",
       "parse: error while parsing arguments for call to \"keep_keys\": invalid argument at position 1: must be a "
       "list of type ktl.StringGetter",
       kABCDShown},
  });
}

// Priority keys present in the map reserve places, and the rest go to the earliest other entries.
// With limit 3 and d, a listed, one place is left and b takes it; the result keeps map order. An
// absent key such as x reserves nothing, so a and b both stay. A limit below the number of listed
// keys is refused when the statement is parsed.
TEST_F(MapKeyEditorsTest, Limit) {
  Run({
      {kABCD, R"(limit(attributes, 2, []))", "", "pcommon.Map {a:1 b:2}"},
      {kABCD, R"(limit(attributes, 2, ["d"]))", "", "pcommon.Map {a:1 d:4}"},
      {kABCD, R"(limit(attributes, 3, ["d", "a"]))", "", "pcommon.Map {a:1 b:2 d:4}"},
      {R"({"a": 1, "b": 2, "c": 3})", R"(limit(attributes, 2, ["x"]))", "", "pcommon.Map {a:1 b:2}"},
      // A priority key listed twice holds two places.
      {kABCD, R"(limit(attributes, 2, ["d", "d"]))", "", "pcommon.Map {d:4}"},
      {kABCD, R"(limit(attributes, 0, []))", "", "pcommon.Map {}"},
      {kABCD, R"(limit(attributes, 4, []))", "", kABCDShown},
      // Within the limit nothing is written, so the refusing path is never asked.
      {kNested, R"(limit(attributes["m"]["inner"], 2, []))", "", kNestedShown},
      {kNested, R"(limit(attributes["m"]["inner"], 1, []))", kNestedRefused, kNestedShown},
      {kABCD, R"(limit(attributes["nope"], 1, []))", "error: expected pcommon.Map but got nil", kABCDShown},
      // A negative number is an expression, not an int literal (see LimitRefusesANegativeLimit).
      {kABCD, R"(limit(attributes, -1, []))",
       "parse: error while parsing arguments for call to \"limit\": invalid argument at position 1: must be an int",
       kABCDShown},
      {kABCD, R"(limit(attributes, 1, ["a", "b"]))",
       "parse: couldn't create function: invalid limit for limit function, 1 cannot be less than number of priority "
       "attributes 2",
       kABCDShown},
      {kABCD, R"(limit(attributes, 2))",
       "parse: error while parsing arguments for call to \"limit\": incorrect number of arguments. Expected: 3 "
       "Received: 2",
       kABCDShown},
      {kABCD, R"(limit(attributes, attributes["n"], []))",
       "parse: error while parsing arguments for call to \"limit\": invalid argument at position 1: must be an int",
       kABCDShown},
  });
}

TEST_F(MapKeyEditorsTest, LimitLogsDiscardedKeysAtDebugLevel) {
  // The observer is in place before the first run. Of the three runs that follow, the first cuts c
  // and d and the other two start with two entries under a limit of 2.
  auto logs = ObserveLogs(log::Level::kDebug);
  Init(kABCD);
  ASSERT_EQ(Exec(R"(limit(attributes, 2, []))"), "");
  // Nothing discarded (within the limit, or only priority keys over it), nothing logged.
  ASSERT_EQ(Exec(R"(limit(attributes, 2, []))"), "");
  Init(R"({"a": 1, "b": 2})");
  ASSERT_EQ(Exec(R"(limit(attributes, 2, ["a", "b"]))"), "");
  // One entry after three runs shows both that the first run logged and that the other two stayed
  // silent.
  EXPECT_EQ(Entries(*logs, "discarded"), std::vector<std::string>{"debug discarded 2 values keys=[c d]"});

  logs = ObserveLogs(log::Level::kInfo);
  // The map is filled again so that this run does discard c and d; otherwise an empty log would
  // prove nothing about the level.
  Init(kABCD);
  ASSERT_EQ(Exec(R"(limit(attributes, 2, []))"), "");
  EXPECT_EQ(testutil::Snapshot(Attributes()), "pcommon.Map {a:1 b:2}");
  EXPECT_EQ(logs->Len(), 0u);
}

// The factory is called directly because a statement cannot bring a negative limit this far: the
// parser rejects -1 as an int argument.
TEST(MapKeyEditorsRecordTest, LimitRefusesANegativeLimit) {
  EXPECT_EQ(testutil::CreateWith(NewLimitFactory(), {int64_t{-1}, std::vector<std::string>{}}).Message(),
            "invalid limit for limit function, -1 cannot be negative");
  // -1 is also below the count of one priority key, so this shows that the sign is checked before
  // that comparison.
  EXPECT_EQ(testutil::CreateWith(NewLimitFactory(), {int64_t{-1}, std::vector<std::string>{"a"}}).Message(),
            "invalid limit for limit function, -1 cannot be negative");
  EXPECT_OK(testutil::CreateWith(NewLimitFactory(), {int64_t{0}, std::vector<std::string>{}}));
}

}  // namespace
}  // namespace kes::ktl::ktlfuncs
