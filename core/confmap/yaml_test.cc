/*
 * Feeds small YAML texts to ParseYAML and compares the resulting Value, or the error, with what
 * the header promises. The first test takes one scalar per row, the next looks at keys, nesting
 * and aliases, and the last three expect refusals: malformed text, aliases that expand too far,
 * and cycles or nesting that is too deep.
 */
#include "core/confmap/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include "tools/testmain/status_matchers.h"

namespace kes::confmap {
namespace {

// Rows sit where readings differ: 0123 is decimal 123, not octal 83, and 18446744073709551616 is
// 2^64, past the signed 64-bit range, so it must come back as a float.
TEST(YAMLTest, ScalarSchema) {
  struct Case {
    const char* text;
    Value want;
  } cases[] = {
      {"", Value()},
      {"~", Value()},
      {"null", Value()},
      {"NULL", Value()},
      {"true", Value(true)},
      {"False", Value(false)},
      {"yes", Value("yes")},
      {"on", Value("on")},
      {"42", Value(42)},
      {"-7", Value(-7)},
      {"+7", Value(7)},
      {"0123", Value(123)},
      {"0x1F", Value(31)},
      {"0o17", Value(15)},
      {"0b11", Value("0b11")},
      {"1.5", Value(1.5)},
      {"-.5", Value(-0.5)},
      {"1e3", Value(1000.0)},
      {"1.", Value(1.0)},
      {".inf", Value(INFINITY)},
      {"-.Inf", Value(-INFINITY)},
      {"9223372036854775807", Value(int64_t{9223372036854775807})},
      {"-9223372036854775808", Value(std::numeric_limits<int64_t>::min())},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"1_000", Value("1_000")},
      {"'42'", Value("42")},
      {"\"true\"", Value("true")},
      {"''", Value("")},
      {"!!str 42", Value("42")},
      {"!!int '42'", Value(42)},
      {"!!float 1", Value(1.0)},
      {"5s", Value("5s")},
      {"2001-12-14", Value("2001-12-14")},
      {"a: b", Value(Map{{"a", Value("b")}})},
      {"[1, x]", Value(List{Value(1), Value("x")})},
  };
  for (const auto& tc : cases) {
    auto got = ParseYAML(tc.text);
    ASSERT_OK(got) << tc.text << ": " << got.error().Message();
    EXPECT_EQ(*got, tc.want) << tc.text << " gave " << FormatValue(*got);
  }
  // NaN never equals itself, so it cannot be a row of the table, whose check is equality.
  auto nan = ParseYAML(".nan");
  ASSERT_OK(nan);
  EXPECT_TRUE(nan->IsFloat() && std::isnan(nan->AsFloat()));
}

TEST(YAMLTest, KeysAndStructure) {
  auto got = ParseYAML("1: a\ntrue: b\n~: c\nnested:\n  - {x: [1, 2]}\n# comment\n");
  ASSERT_OK(got) << got.error().Message();
  const Map& m = got->AsMap();
  EXPECT_EQ(m.at("1"), Value("a"));
  EXPECT_EQ(m.at("true"), Value("b"));
  // The key ~ resolves to null, and a null key takes the printed form of null, which is <nil>.
  EXPECT_EQ(m.at("<nil>"), Value("c"));
  EXPECT_EQ(m.at("nested").AsList()[0].AsMap().at("x"), Value(List{Value(1), Value(2)}));
  auto alias = ParseYAML("a: &x {k: v}\nb: *x\n");
  ASSERT_OK(alias);
  EXPECT_EQ(alias->AsMap().at("b"), alias->AsMap().at("a"));
  auto comments = ParseYAML("# only a comment\n");
  ASSERT_OK(comments);
  EXPECT_TRUE(comments->IsNull());
}

TEST(YAMLTest, Errors) {
  for (const char* text : {"a: [1, 2", "a: b: c", "a: 1\na: 2\n", "!!int abc", "{a: 1"}) {
    auto got = ParseYAML(text);
    EXPECT_FALSE(got.ok()) << text;
  }
  // The line in the message is that of the second a, not of the first.
  auto dup = ParseYAML("a: 1\na: 2\n");
  EXPECT_EQ(dup.error().Message(), "yaml: line 2: mapping key \"a\" already defined");
}

// Each level lists the one before ten times, so a0 holds 10 scalars, a1 stands for 100 and a5 for
// 1000000, well over the 200000 limit, although the text stays short.
TEST(YAMLTest, AliasBombIsRefused) {
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 8; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) doc += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
    doc += "]\n";
  }
  auto got = ParseYAML(doc);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "yaml: document expands to too many values");
}

TEST(YAMLTest, CyclesAndDeepNestingAreRefused) {
  // An anchor on a mapping whose own key aliases it makes a cycle.
  for (std::string doc : {std::string("&:\n::\n*:\n;:\n;\x02"), std::string("a: &x\n  b: *x\n"),
                          std::string(200, '[') + std::string(200, ']')}) {
    auto got = ParseYAML(doc);
    EXPECT_FALSE(got.ok()) << doc;
  }
  // Depth 100 must still parse while 200 above must not, so the nesting limit has to stay between
  // the two.
  std::string ok_depth = std::string(100, '[') + std::string(100, ']');
  EXPECT_OK(ParseYAML(ok_depth));
}

}  // namespace
}  // namespace kes::confmap
