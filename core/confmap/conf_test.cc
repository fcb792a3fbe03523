/*
 * Exercises Conf on small trees written as YAML text: C builds a tree, an operation runs on it,
 * and the outcome is compared with a value that Y parses from the wanted text. Y never splits keys
 * at "::", so wanted values spell out the exact nesting. Merging depends on a process-wide feature
 * gate, so the test of appending holds a MergeAppendGate for its whole scope, and the other merge
 * tests rely on the gate being off again afterwards.
 */
#include "core/confmap/conf.h"

#include <gtest/gtest.h>

#include "core/confmap/yaml.h"
#include "core/featuregate/gate.h"
#include "core/featuregate/registry.h"
#include "tools/testmain/status_matchers.h"

namespace kes::confmap {
namespace {

// A parse failure is recorded as a test failure and yields null, so the test runs on without
// reading a value out of a failed result.
Value Y(std::string_view text) {
  auto v = ParseYAML(text);
  EXPECT_OK(v) << v.error().Message();
  return v.ok() ? *v : Value();
}

Conf C(std::string_view text) { return Conf::NewFromStringMap(Y(text)); }

// Holds the merge gate in a chosen state for one scope. The destructor switches it off rather than
// restoring the earlier state, so an inner instance would end the effect of an outer one.
class MergeAppendGate {
 public:
  explicit MergeAppendGate(bool on) {
    // Set finds the gate by name, and the gate is registered by the first call here, so this has
    // to come first.
    EnableMergeAppendOption();
    // An Error converts to true when it holds a failure, so EXPECT_FALSE demands success.
    EXPECT_FALSE(featuregate::GlobalRegistry().Set("confmap.enableMergeAppendOption", on));
  }
  ~MergeAppendGate() { featuregate::GlobalRegistry().Set("confmap.enableMergeAppendOption", false).IgnoreError(); }
};

TEST(ConfTest, NullAndEmpty) {
  Conf null_tree = Conf::NewFromStringMap(Value());
  EXPECT_TRUE(null_tree.IsNil());
  EXPECT_TRUE(null_tree.ToStringMap().IsNull());
  Conf empty = Conf::NewFromStringMap(Map());
  EXPECT_FALSE(empty.IsNil());
  EXPECT_EQ(empty.ToStringMap(), Value(Map()));
}

TEST(ConfTest, TopLevelKeysAreSplit) {
  Conf c = C("a::b: 1\n");
  EXPECT_TRUE(c.IsSet("a"));
  EXPECT_TRUE(c.IsSet("a::b"));
  EXPECT_EQ(c.Get("a"), Y("b: 1"));
  // Keys below the top level stay as they are.
  Conf nested = C("x:\n  y::z: 1\n");
  // Splitting below the top level would have given y: {z: 1} instead of one key holding the
  // delimiter.
  EXPECT_EQ(nested.UnsanitizedGet("x"), Y("'y::z': 1"));
}

TEST(ConfTest, KeysAndLeaves) {
  Conf c = C("a: {b: 1, c: {}}\nd: []\na-x: 2\n");
  // Byte order puts "a-x" first because '-' (0x2D) sorts before ':' (0x3A). The empty map at a::c
  // and the empty list at d count as leaves, while a has children and is not listed.
  EXPECT_EQ(c.AllKeys(), (std::vector<std::string>{"a-x", "a::b", "a::c", "d"}));
  EXPECT_TRUE(c.IsSet("a"));
  EXPECT_TRUE(c.IsSet("a::c"));
  // a::b holds a scalar, so the path cannot go further: it is unset, and Get answers null instead
  // of failing.
  EXPECT_FALSE(c.IsSet("a::b::x"));
  EXPECT_TRUE(c.Get("a::b::x").IsNull());
  EXPECT_FALSE(c.IsSet(""));
  Conf with_null = C("a: null\n");
  EXPECT_TRUE(with_null.IsSet("a"));
}

TEST(ConfTest, ExpandedValues) {
  Map m;
  m["port"] = ExpandedValue{Value(8080), "8080"};
  Conf c = Conf::NewFromStringMap(m);
  EXPECT_EQ(c.Get("port"), Value(8080));
  EXPECT_TRUE(c.UnsanitizedGet("port").IsExpanded());
  EXPECT_TRUE(c.ToStringMapWithExpand().AsMap().at("port").IsExpanded());
  EXPECT_EQ(c.ToStringMap().AsMap().at("port"), Value(8080));
}

TEST(ConfTest, CopiesAreIndependent) {
  Conf c = C("a: {b: 1}\n");
  Value got = c.Get("a");
  // Both copies are changed, one by overwriting and one by clearing, and the tree must still hold
  // 1.
  got.AsMap()["b"] = 2;
  Value all = c.ToStringMap();
  all.AsMap().clear();
  EXPECT_EQ(c.Get("a::b"), Value(1));
}

TEST(ConfTest, Sub) {
  Conf c = C("a: {b: 1}\nn: null\nl: [1, 2]\ns: text\n");
  for (std::string_view path : {"missing", "n"}) {
    auto sub = c.Sub(path);
    ASSERT_OK(sub);
    EXPECT_TRUE(sub->IsNil()) << path;
  }
  auto a = c.Sub("a");
  ASSERT_OK(a);
  EXPECT_EQ(a->Get("b"), Value(1));
  auto l = c.Sub("l");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Message(), "unexpected sub-config value kind for key:l value:[1 2] kind:slice");
  auto s = c.Sub("s");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "unexpected sub-config value kind for key:s value:text kind:string");

  Map m;
  // The expanded value's typed value decides the result, not its source text: null gives a null
  // tree and a map gives a tree of that map.
  m["e"] = ExpandedValue{Value(), ""};
  m["em"] = ExpandedValue{Y("x: 1"), "x: 1"};
  Conf ce = Conf::NewFromStringMap(m);
  EXPECT_TRUE(ce.Sub("e")->IsNil());
  EXPECT_EQ(ce.Sub("em")->Get("x"), Value(1));
}

TEST(ConfTest, OrdinaryMerge) {
  struct Case {
    const char* base;
    const char* incoming;
    const char* want;
  } cases[] = {
      {"a: [1, 2]", "a: [3]", "a: [3]"},
      {"a: {b: 1, c: 2}", "a: {b: 3}", "a: {b: 3, c: 2}"},
      {"a: {b: 1}", "a: null", "a: null"},
      {"a: 1", "a: {b: 2}", "a: {b: 2}"},
      {"a: 1", "b: 2", "{a: 1, b: 2}"},
      {"service: {extensions: [x, y]}", "service: {extensions: [y, z]}", "service: {extensions: [y, z]}"},
  };
  for (const auto& tc : cases) {
    Conf c = C(tc.base);
    ASSERT_OK(c.Merge(C(tc.incoming)));
    EXPECT_EQ(c.ToStringMap(), Y(tc.want)) << tc.base << " <- " << tc.incoming;
  }
  // A null merged over a map replaces it whole: the key stays set, but nothing below it survives.
  Conf c = C("a: {b: 1}");
  ASSERT_OK(c.Merge(C("a: null")));
  EXPECT_TRUE(c.IsSet("a"));
  EXPECT_FALSE(c.IsSet("a::b"));
}

TEST(ConfTest, MergeAppend) {
  MergeAppendGate gate(true);
  // Duplicates already in the base stay, and an incoming element is added only when no equal one
  // is present: [a, a] with [b, a] gives [a, a, b]. Equality respects type, so 1 and '1' are both
  // kept. Processors and lists outside service are still replaced, and so is a value when either
  // side is not a list.
  struct Case {
    const char* base;
    const char* incoming;
    const char* want;
  } cases[] = {
      {"service: {extensions: [x, y]}", "service: {extensions: [y, z]}", "service: {extensions: [x, y, z]}"},
      {"service: {pipelines: {traces/2: {exporters: [a, a]}}}", "service: {pipelines: {traces/2: {exporters: [b, a]}}}",
       "service: {pipelines: {traces/2: {exporters: [a, a, b]}}}"},
      {"service: {pipelines: {traces: {receivers: [{k: 1}]}}}", "service: {pipelines: {traces: {receivers: [{k: 1}, {k: 2}]}}}",
       "service: {pipelines: {traces: {receivers: [{k: 1}, {k: 2}]}}}"},
      {"service: {pipelines: {traces: {processors: [a]}}}", "service: {pipelines: {traces: {processors: [b]}}}",
       "service: {pipelines: {traces: {processors: [b]}}}"},
      {"service: {extensions: [x]}", "service: {extensions: []}", "service: {extensions: [x]}"},
      {"service: {extensions: [x]}", "service: {extensions: null}", "service: {extensions: null}"},
      {"service: {extensions: x}", "service: {extensions: [y]}", "service: {extensions: [y]}"},
      {"receivers: [a]", "receivers: [b]", "receivers: [b]"},
      {"service: {extensions: [1]}", "service: {extensions: ['1']}", "service: {extensions: [1, '1']}"},
  };
  for (const auto& tc : cases) {
    Conf c = C(tc.base);
    ASSERT_OK(c.Merge(C(tc.incoming)));
    EXPECT_EQ(c.ToStringMap(), Y(tc.want)) << tc.base << " <- " << tc.incoming;
  }
}

TEST(ConfTest, NullTreesMerge) {
  Conf a = Conf::Nil();
  ASSERT_OK(a.Merge(Conf::Nil()));
  EXPECT_TRUE(a.IsNil());
  // Merging null into null keeps the tree null; merging real content makes it an ordinary tree.
  ASSERT_OK(a.Merge(C("x: 1")));
  EXPECT_FALSE(a.IsNil());
}

TEST(ConfTest, Delete) {
  Conf c = C("a: {b: 1}\nc: {d: {e: 1}, f: 2}\n");
  // Removing b leaves a empty, so a goes too, and the repeated call below finds nothing to remove.
  EXPECT_TRUE(c.Delete("a::b"));
  EXPECT_FALSE(c.IsSet("a"));
  EXPECT_FALSE(c.Delete("a::b"));
  // The emptied d is removed, but the pruning stops at c, which still holds f.
  EXPECT_TRUE(c.Delete("c::d::e"));
  EXPECT_EQ(c.ToStringMap(), Y("c: {f: 2}"));
  EXPECT_TRUE(c.Delete("c"));
  EXPECT_EQ(c.ToStringMap(), Value(Map()));
  Conf all = C("x: 1");
  all.Delete("");
  EXPECT_TRUE(all.AllKeys().empty());
}

}  // namespace
}  // namespace kes::confmap
