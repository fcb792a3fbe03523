/*
 * Runs the text converters over tables of expression, input and expected result, then compares the
 * JSON reader with an independent one on random documents. The table tests share one fixture that
 * evaluates an expression with the inputs set as attributes and gives back either a dump of the
 * value or "error: " and the message, so successes and failures are compared as plain strings. The
 * dump lists map keys sorted, so the order in which a parsed map stores its entries is checked
 * separately by walking the map. The nesting limit is tested from both ends, in the parser and in
 * the request decoder. The differential test hands seeded documents to a Python script through
 * files and matches its output lines to the documents by position.
 */
#include "collection/pkg/ktl/ktlfuncs/text_parsing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "collection/pkg/ktl/ktlfuncs/text_parsing_testutil.h"
#include "core/pdata/pcommon/value.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/xpdata/request/request.h"
#include "tools/testmain/peer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktl::ktlfuncs {
namespace {

using testutil::ConverterFixture;
using testutil::EvalCase;
using testutil::ExpectCases;

class TextParsingTest : public ::testing::Test {
 protected:
  // GoogleTest constructs the test class anew for each TEST_F, so every test starts with its own
  // fixture, set up with the five converters.
  ConverterFixture f_{TextParsingConverters()};
};

// Repeats the opening text, then the inner text, then the closing text: Nested(2, "[", "1", "]")
// gives [[1]]. The inner text may itself be a container and then adds a level of its own, which
// callers must count.
std::string Nested(int levels, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += inner;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// Depth counts containers, not scalars. With max as the limit, max lists around the number 1 pass,
// and so do max - 1 maps around {}, which make max maps. Max maps around [] make max + 1
// containers and fail. The text of 100000 open brackets must end in the same error, not in an
// exhausted stack.
TEST_F(TextParsingTest, ParseJSON) {
  // The fixture puts "error: " before a message, so the prefix is added here to compare the whole
  // string.
  const std::string too_deep = "error: " + ValueNestingTooDeep().Message();
  const int max = pcommon::kMaxValueNestingDepth;
  // A row is the expression, the text for attributes["in"] and the expected dump. Integers dump as
  // int(...) and doubles bare, which is how the rows tell 9007199254740992 (2^53, a double) from
  // 9007199254740993 (2^53 + 1, kept as an integer). 9223372036854775808 is one past the signed
  // 64-bit range and so becomes a double again. Minus zero keeps its sign whether written -0 or
  // -0.0.
  ExpectCases(
      f_,
      {
          {"ParseJSON(attributes[\"in\"])", R"({"a":1,"b":[true,null,"s"]})", R"({"a":1,"b":[true,null,"s"]})"},
          {"ParseJSON(attributes[\"in\"])", "[1,2]", "[1,2]"},
          {"ParseJSON(attributes[\"in\"])", " {\"x\" : {\"y\": [ ] , \"z\":{}}}\n", R"({"x":{"y":[],"z":{}}})"},
          {"ParseJSON(attributes[\"in\"])", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
          {"ParseJSON(attributes[\"in\"])", R"({"k":"\u00e9\n\"\ud83d\ude00"})", "{\"k\":\"é\\n\\\"😀\"}"},
          // Numbers: doubles, except integers beyond 2^53 that fit 64 signed bits.
          {"ParseJSON(attributes[\"in\"])",
           "[9007199254740992,-9007199254740992,9007199254740993,-9223372036854775808]",
           "[9007199254740992,-9007199254740992,int(9007199254740993),int(-9223372036854775808)]"},
          {"ParseJSON(attributes[\"in\"])", "[9223372036854775808,18446744073709551616,123456789012345678901234567890]",
           "[9.2233720368547758e+18,1.8446744073709552e+19,1.2345678901234568e+29]"},
          {"ParseJSON(attributes[\"in\"])", "[-99999999999999999999,1.5,-2e-3,1E2]", "[-1e+20,1.5,-0.002,100]"},
          {"ParseJSON(attributes[\"in\"])", R"({"date":"2024-01-02","z":-0,"f":-0.0,"n":[-0, 0]})",
           R"({"date":"2024-01-02","f":-0,"n":[-0,0],"z":-0})"},
          {"ParseJSON(attributes[\"in\"])", "[0, 1e-400]", "[0,0]"},
          // Not a map or a list.
          {"ParseJSON(attributes[\"in\"])", "\"s\"",
           "error: could not convert parsed value of type string to JSON object"},
          {"ParseJSON(attributes[\"in\"])", "42",
           "error: could not convert parsed value of type float64 to JSON object"},
          {"ParseJSON(attributes[\"in\"])", "true",
           "error: could not convert parsed value of type bool to JSON object"},
          {"ParseJSON(attributes[\"in\"])", "null",
           "error: could not convert parsed value of type <nil> to JSON object"},
          // The reader's errors.
          {"ParseJSON(attributes[\"in\"])", "", "error: Empty: no JSON found"},
          {"ParseJSON(attributes[\"in\"])", "{} {}",
           "error: The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, "
           "etc."},
          {"ParseJSON(attributes[\"in\"])", "[1e400]", "error: Problem while parsing a number"},
          {"ParseJSON(attributes[\"in\"])", "[01]", "error: Problem while parsing a number"},
          {"ParseJSON(attributes[\"in\"])", "[-00]", "error: Problem while parsing a number"},
          {"ParseJSON(attributes[\"in\"])", "[\"a\x01\"]",
           "error: Within strings, some characters must be escaped, we found unescaped characters"},
          {"ParseJSON(attributes[\"in\"])", "[\"\xff\"]", "error: The input is not valid UTF-8"},
          {"ParseJSON(attributes[\"in\"])", "{\"a\":1,}",
           "error: The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, "
           "etc."},
          // Nesting: as deep as the data model decodes, and no deeper.
          {"ParseJSON(attributes[\"in\"])", Nested(max, "[", "1", "]"), Nested(max, "[", "1", "]")},
          {"ParseJSON(attributes[\"in\"])", Nested(max - 1, "{\"a\":", "{}", "}"),
           Nested(max - 1, "{\"a\":", "{}", "}")},
          {"ParseJSON(attributes[\"in\"])", Nested(max + 1, "[", "", "]"), too_deep},
          {"ParseJSON(attributes[\"in\"])", Nested(max, "{\"a\":", "[]", "}"), too_deep},
          {"ParseJSON(attributes[\"in\"])", Nested(100000, "[", "", "]"), too_deep},
          // Getter errors pass unchanged.
          {"ParseJSON(attributes[\"missing\"])", "", "error: expected string but got nil"},
          // An entry of the parsed map outlives the map, which only the call held.
          {"ParseJSON(attributes[\"in\"])[\"k\"]", R"({"k":"a text longer than any short-string buffer"})",
           "\"a text longer than any short-string buffer\""},
          {"ParseJSON(attributes[\"in\"])[\"l\"][1]", R"({"l":["x","a second text longer than a short buffer"]})",
           "\"a second text longer than a short buffer\""},
      });
}

// The entries of a parsed map in their stored order, nested maps too: "k=v,..." with the test
// dump of each scalar.
std::string StoredOrder(pcommon::Map m) {
  // Nested maps are walked by recursion and put in parentheses. A list goes to the sorted test
  // dump as a whole, so the stored order of maps inside a list does not show here.
  std::string out;
  for (auto [k, v] : m.All()) {
    // Testing the output rather than a counter works even for an empty key, because an entry adds
    // at least its "=": the keys "" and "abc" give "=2,abc=3".
    if (!out.empty()) out += ",";
    out += std::string(k) + "=" + (v.Type() == pcommon::ValueType::Map ? "(" + StoredOrder(v.Map()) + ")" : testutil::Dump(v));
  }
  return out;
}

// Of repeated keys the last value is kept, in the last one's place; a value that is dropped
// neither fails the parse (too deep) nor makes it read "-0" again.
TEST(ParseJSONTest, RepeatedKeysKeepTheLastInItsPlace) {
  // In the cases below, Nested(max, "[", "", "]") is within the limit by itself, but as the value
  // of "a" it sits inside the outer map and makes max + 1 levels, one too many.
  const int max = pcommon::kMaxValueNestingDepth;
  // Builds {"k0":0,...,"k19":19,"k5":"last"}. The comma left after k19 joins the repeated key, and
  // the repeat is of a key from the middle, so k5 has to leave its place between k4 and k6 and
  // reappear at the end.
  std::string twenty = "{";
  for (int i = 0; i < 20; ++i) twenty += fmt::format("\"k{}\":{},", i, i);
  twenty += "\"k5\":\"last\"}";
  // Input and expected stored order. In the row with [0,-0] the dropped value holds a minus zero
  // while the kept one holds a plain zero, so "b=0" shows that the sign does not leak from one to
  // the other.
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"a":1,"b":2,"a":3})", "b=2,a=3"},
      {R"({"a":1,"b":2,"c":3})", "a=1,b=2,c=3"},
      {R"({"":1,"":2,"abc":3,"axc":4,"ab":5})", "=2,abc=3,axc=4,ab=5"},
      {R"({"m":{"x":1,"y":2,"x":{"z":"s","z":"t"}},"n":0})", "m=(y=2,x=(z=\"t\")),n=0"},
      {twenty, "k0=0,k1=1,k2=2,k3=3,k4=4,k6=6,k7=7,k8=8,k9=9,k10=10,k11=11,k12=12,k13=13,k14=14,k15=15,k16=16,"
               "k17=17,k18=18,k19=19,k5=\"last\""},
      {"{\"a\":" + Nested(max, "[", "", "]") + ",\"b\":1,\"a\":2}", "b=1,a=2"},
      {"{\"a\":" + Nested(max, "[", "", "]") + ",\"a\":2}", "a=2"},
      {R"({"a":-0,"a":1})", "a=1"},
      {R"({"a":1,"a":-0})", "a=-0"},
      {R"({"a":[0,-0],"a":{"b":0}})", "a=(b=0)"},
  };
  // These cases call the expression body directly, because they need the Map itself and not its
  // sorted dump.
  for (const auto& c : cases) {
    auto v = ParseJSONText(c.in);
    // Fatal checks, since the lines after them read the value and then take it as a map;
    // continuing after an error or with a list would have nothing valid to read.
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().Message();
    ASSERT_EQ(v->kind(), ktlcommon::Kind::kPMap) << c.in;
    EXPECT_EQ(StoredOrder(v->AsPMap()), c.want) << c.in;
  }
  // The kept value too deep still fails.
  auto deep = ParseJSONText("{\"a\":2,\"a\":" + Nested(max, "[", "", "]") + "}");
  // The reverse of the passing rows: the shallow value comes first and is dropped, the one that is
  // too deep is last and is kept, so the parse has to fail.
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Message(), ValueNestingTooDeep().Message());
}

// Quotes protect text only while the input is cut into pairs; they are gone before a pair is cut
// at its first delimiter. So "k=x"=v becomes k=x=v and then the key k with the value x=v, and
// b:2:3 gives the value 2:3. Empty pairs, from repeated or trailing pair delimiters, are skipped,
// and spaces around keys and values are trimmed.
TEST_F(TextParsingTest, ParseKeyValue) {
  // Pairs without a delimiter do not stop the parse at the first one: "x a=1 y" reports both x and
  // y in one message, joined by "; ". An unclosed quote fails earlier, while the pairs are being
  // split.
  ExpectCases(
      f_,
      {
          {"ParseKeyValue(attributes[\"in\"])", "a=1 b=2", R"({"a":"1","b":"2"})"},
          {"ParseKeyValue(attributes[\"in\"])", "   a=1   b=2  ", R"({"a":"1","b":"2"})"},
          {"ParseKeyValue(attributes[\"in\"])", "a=1 a=2", R"({"a":"2"})"},
          {"ParseKeyValue(attributes[\"in\"])", "a=\"x y\" b='p=q'", R"({"a":"x y","b":"p=q"})"},
          {"ParseKeyValue(attributes[\"in\"])", "\"k=x\"=v", R"({"k":"x=v"})"},
          {"ParseKeyValue(attributes[\"in\"], \"=\", \"|\")", " a = 1 |b=2", R"({"a":"1","b":"2"})"},
          {"ParseKeyValue(attributes[\"in\"], \":\", \"|\")", "a:1|b:2:3||", R"({"a":"1","b":"2:3"})"},
          {"ParseKeyValue(attributes[\"in\"], pair_delimiter=\"&&\")", "a=1&&b=2", R"({"a":"1","b":"2"})"},
          {"ParseKeyValue(attributes[\"in\"])", "a=1 b",
           "error: failed to split pairs into key-values: cannot split \"b\" into 2 items, got 1 item(s)"},
          {"ParseKeyValue(attributes[\"in\"])", "x a=1 y",
           "error: failed to split pairs into key-values: cannot split \"x\" into 2 items, got 1 item(s); cannot split "
           "\"y\" into 2 items, got 1 item(s)"},
          {"ParseKeyValue(attributes[\"in\"])", "a=\"open",
           "error: splitting source \"a=\\\"open\" into pairs failed: never reached the end of a quoted value"},
          {"ParseKeyValue(attributes[\"in\"])", "", "error: cannot parse from empty target"},
          {"ParseKeyValue(attributes[\"missing\"])", "", "error: expected string but got nil"},
      });
}

// A newline does not end the row: "a,b\nc,d" is three fields, the second one holding the newline.
// Spaces around fields are kept, and under a repeated header the last field wins.
TEST_F(TextParsingTest, ParseCSV) {
  // ParseCSV reads two texts, so its cases carry a row and a header, where the tables of the other
  // tests carry a single input.
  struct CSVCase {
    std::string expr, row, header, want;
  };
  // The same row 1,"x,y" shows how the modes differ: strict and lazy quotes read two fields,
  // ignoreQuotes splits at both commas and reads three with the quote characters left in. In
  // strict mode 1,x"y fails at column 4, the 1-based place of the quote. When no header delimiter
  // is given, the header is split with the row's delimiter, as in the row with "|" and a|b. The
  // two-byte § counts as one character, while a quote or a newline is refused as a delimiter at
  // evaluation.
  const CSVCase cases[] = {
      {"ParseCSV(attributes[\"in\"], attributes[\"in2\"])", "1,2,3", "a,b,c", R"({"a":"1","b":"2","c":"3"})"},
      {"ParseCSV(attributes[\"in\"], attributes[\"in2\"])", "1,2,3", "a,b",
       "error: map csv headers: wrong number of fields: expected 2, found 3"},
      {"ParseCSV(attributes[\"in\"], attributes[\"in2\"])", "1,2", "", "error: headers must not be an empty string"},
      {"ParseCSV(attributes[\"in\"], attributes[\"in2\"])", "1,\"x,y\"", "a,b", R"({"a":"1","b":"x,y"})"},
      {"ParseCSV(attributes[\"in\"], attributes[\"in2\"], mode=\"lazyQuotes\")", "1,\"x,y\"", "a,b",
       R"({"a":"1","b":"x,y"})"},
      {"ParseCSV(attributes[\"in\"], attributes[\"in2\"], mode=\"ignoreQuotes\")", "1,\"x,y\"", "a,b,c",
       R"({"a":"1","b":"\"x","c":"y\""})"},
      {"ParseCSV(attributes[\"in\"], attributes[\"in2\"], mode=\"lazyQuotes\")", "1,x\"y", "a,b",
       R"({"a":"1","b":"x\"y"})"},
      {"ParseCSV(attributes[\"in\"], attributes[\"in2\"])", "1,x\"y", "a,b",
       "error: read csv line: parse error on line 1, column 4: bare \" in non-quoted-field"},
      {"ParseCSV(attributes[\"in\"], attributes[\"in2\"])", "a,b\nc,d", "x,y,z", R"({"x":"a","y":"b\nc","z":"d"})"},
      {"ParseCSV(attributes[\"in\"], attributes[\"in2\"])", "a,,\"\"", "x,y,z", R"({"x":"a","y":"","z":""})"},
      {"ParseCSV(attributes[\"in\"], attributes[\"in2\"])", " a , b ", "x,y", R"({"x":" a ","y":" b "})"},
      {"ParseCSV(attributes[\"in\"], attributes[\"in2\"])", "", "x", "error: no csv lines found"},
      {"ParseCSV(attributes[\"in\"], attributes[\"in2\"])", "1,2", "a,a", R"({"a":"2"})"},
      {"ParseCSV(attributes[\"in\"], attributes[\"in2\"], \"|\", \";\")", "1|2", "a;b", R"({"a":"1","b":"2"})"},
      {"ParseCSV(attributes[\"in\"], attributes[\"in2\"], \"|\")", "1|2", "a|b", R"({"a":"1","b":"2"})"},
      {"ParseCSV(attributes[\"in\"], attributes[\"in2\"], \"§\")", "1§\"2§3\"§\x01", "a§b§c",
       "{\"a\":\"1\",\"b\":\"2§3\",\"c\":\"\\x01\"}"},
      {"ParseCSV(attributes[\"in\"], attributes[\"in2\"], \"§\", mode=\"ignoreQuotes\")", "1§\"2§3\"", "a§b§c",
       R"({"a":"1","b":"\"2","c":"3\""})"},
      {"ParseCSV(attributes[\"in\"], attributes[\"in2\"], \"\\\"\")", "1\"2", "a\"b",
       "error: read csv line: invalid field or comment delimiter"},
      {"ParseCSV(attributes[\"in\"], attributes[\"in2\"], \"\\n\")", "1", "a",
       "error: read csv line: invalid field or comment delimiter"},
      {"ParseCSV(attributes[\"missing\"], attributes[\"in2\"])", "", "a",
       "error: error getting value for target in ParseCSV: expected string but got nil"},
      {"ParseCSV(attributes[\"in\"], attributes[\"missing\"])", "1", "a",
       "error: error getting value for header in ParseCSV: expected string but got nil"},
  };
  // The row becomes attributes["in"] and the header attributes["in2"]. The check is not fatal, so
  // one wrong case does not hide the ones after it.
  for (const auto& c : cases) EXPECT_EQ(f_.Eval(c.expr, c.row, c.header), c.want) << c.expr << " of " << c.row;
}

// Only base 0 reads prefixes and underscores, which is why 0x1F fails in base 16 and 1_000 in base
// 10. There a leading 0 means octal: 017 is 1*8 + 7 = 15 and 09 is a syntax error. An underscore
// may follow a prefix or stand between digits, but may not be doubled, lead or trail.
TEST_F(TextParsingTest, ParseInt) {
  // The range is not symmetric: -0x8000000000000000 is the smallest 64-bit integer and passes, the
  // same digits without the sign are out of range. In base 36, zZ is 35*36 + 35 = 1295, so letter
  // case does not matter. The last rows fix the order of the checks: an empty target is reported
  // even when the base is negative or missing, and a negative base has its own message, unlike
  // bases 1 and 37.
  ExpectCases(f_,
              {
                  {"ParseInt(attributes[\"in\"], 0)", "0x1F", "int(31)"},
                  {"ParseInt(attributes[\"in\"], 16)", "0x1F", "error: parsing \"0x1F\": invalid syntax"},
                  {"ParseInt(attributes[\"in\"], 16)", "1f", "int(31)"},
                  {"ParseInt(attributes[\"in\"], 2)", "-101", "int(-5)"},
                  {"ParseInt(attributes[\"in\"], 0)", "017", "int(15)"},
                  {"ParseInt(attributes[\"in\"], 0)", "0o17", "int(15)"},
                  {"ParseInt(attributes[\"in\"], 0)", "-0B101", "int(-5)"},
                  {"ParseInt(attributes[\"in\"], 0)", "+0", "int(0)"},
                  {"ParseInt(attributes[\"in\"], 0)", "1_000", "int(1000)"},
                  {"ParseInt(attributes[\"in\"], 0)", "0x_1F", "int(31)"},
                  {"ParseInt(attributes[\"in\"], 0)", "0_17", "int(15)"},
                  {"ParseInt(attributes[\"in\"], 0)", "1__0", "error: parsing \"1__0\": invalid syntax"},
                  {"ParseInt(attributes[\"in\"], 0)", "_1", "error: parsing \"_1\": invalid syntax"},
                  {"ParseInt(attributes[\"in\"], 0)", "1_", "error: parsing \"1_\": invalid syntax"},
                  {"ParseInt(attributes[\"in\"], 0)", "0x", "error: parsing \"0x\": invalid syntax"},
                  {"ParseInt(attributes[\"in\"], 0)", "0x-1", "error: parsing \"0x-1\": invalid syntax"},
                  {"ParseInt(attributes[\"in\"], 0)", "09", "error: parsing \"09\": invalid syntax"},
                  {"ParseInt(attributes[\"in\"], 10)", "1_000", "error: parsing \"1_000\": invalid syntax"},
                  {"ParseInt(attributes[\"in\"], 10)", "+-1", "error: parsing \"+-1\": invalid syntax"},
                  {"ParseInt(attributes[\"in\"], 10)", "-", "error: parsing \"-\": invalid syntax"},
                  {"ParseInt(attributes[\"in\"], 10)", "9223372036854775807", "int(9223372036854775807)"},
                  {"ParseInt(attributes[\"in\"], 10)", "-9223372036854775808", "int(-9223372036854775808)"},
                  {"ParseInt(attributes[\"in\"], 10)", "9223372036854775808",
                   "error: parsing \"9223372036854775808\": value out of range"},
                  {"ParseInt(attributes[\"in\"], 0)", "0x8000000000000000",
                   "error: parsing \"0x8000000000000000\": value out of range"},
                  {"ParseInt(attributes[\"in\"], 0)", "-0x8000000000000000", "int(-9223372036854775808)"},
                  {"ParseInt(attributes[\"in\"], 36)", "zZ", "int(1295)"},
                  {"ParseInt(attributes[\"in\"], 37)", "1", "error: parsing \"1\": invalid base 37"},
                  {"ParseInt(attributes[\"in\"], 1)", "1", "error: parsing \"1\": invalid base 1"},
                  {"ParseInt(attributes[\"in\"], -1)", "1",
                   "error: invalid base value: -1 for ParseInt function, base cannot be negative"},
                  {"ParseInt(attributes[\"in\"], -1)", "",
                   "error: invalid target value for ParseInt function, target cannot be empty"},
                  {"ParseInt(attributes[\"in\"], attributes[\"missing\"])", "",
                   "error: invalid target value for ParseInt function, target cannot be empty"},
                  {"ParseInt(attributes[\"in\"], attributes[\"missing\"])", "1", "error: expected int64 but got nil"},
              });
}

// The maps come from ParseJSON of the input (numbers are doubles, which print like integers).
TEST_F(TextParsingTest, ToKeyValueString) {
  // The expected text is a dump of a string and so carries one more layer of escapes than the
  // output. A key or value is put in quotes when it holds a space or a delimiter, as in "k=1"= or
  // a:"x:y"; a quote character alone is only escaped, so a"b becomes a\"b without quotes around
  // it. An empty string and null both leave nothing after the delimiter. Sorting puts upper case
  // first (C, a, b) and goes by the bare key, since the quoted "k=1" stays between d and l.
  ExpectCases(
      f_, {
              {"ToKeyValueString(ParseJSON(attributes[\"in\"]), sort_output=true)", R"({"b":1,"a":2,"C":3})",
               R"("C=3 a=2 b=1")"},
              {"ToKeyValueString(ParseJSON(attributes[\"in\"]))", R"({"k1":"v 1","k2":2})", R"("k1=\"v 1\" k2=2")"},
              {"ToKeyValueString(ParseJSON(attributes[\"in\"]))", R"({"k":"say \"hi\""})", R"("k=\"say \\\"hi\\\"\"")"},
              {"ToKeyValueString(ParseJSON(attributes[\"in\"]))", R"({"k":"a\"b"})", R"("k=a\\\"b")"},
              {"ToKeyValueString(ParseJSON(attributes[\"in\"]), sort_output=true)",
               R"({"k=1":"","d":1.5,"t":true,"l":[1,"x"],"n":null})", R"("d=1.5 \"k=1\"= l=[1,\\\"x\\\"] n= t=true")"},
              {"ToKeyValueString(ParseJSON(attributes[\"in\"]), \":\", \"|\", true)", R"({"b":"p","a":"x:y"})",
               R"("a:\"x:y\"|b:p")"},
              {"ToKeyValueString(ParseJSON(attributes[\"in\"]))", "{}", R"("")"},
              {"ToKeyValueString(attributes[\"in\"])", "text", "error: expected pcommon.Map but got string"},
          });
}

// These arguments are literals, so they can be rejected while the expression is parsed, before
// there is any input. The pair delimiter must differ from the delimiter, otherwise a pair could
// not be told from a key and its value. Mode names are case-sensitive: "Strict" is unknown.
TEST_F(TextParsingTest, CreateTimeErrors) {
  testutil::ExpectParseErrors(
      f_,
      {
          {"ParseKeyValue(\"a\", \"\")", "delimiter cannot be set to an empty string"},
          {"ParseKeyValue(\"a\", \"=\", \"\")", "pair delimiter cannot be set to an empty string"},
          {"ParseKeyValue(\"a\", \":\", \":\")", "pair delimiter \":\" cannot be equal to delimiter \":\""},
          {"ToKeyValueString({}, \":\", \":\")", "pair delimiter \":\" cannot be equal to delimiter \":\""},
          {"ToKeyValueString({}, pair_delimiter=\"\")", "pair delimiter cannot be set to an empty string"},
          {"ParseCSV(\"a\", \"b\", \"ab\")", "invalid arguments: delimiter must be a single character"},
          {"ParseCSV(\"a\", \"b\", \"\")", "invalid arguments: delimiter must be a single character"},
          {"ParseCSV(\"a\", \"b\", \",\", \";;\")", "invalid arguments: header_delimiter must be a single character"},
          {"ParseCSV(\"a\", \"b\", mode=\"Strict\")", "unknown mode: Strict"},
      });
  // Counterpart to the refused "ab": é is two bytes in UTF-8 but a single character, so the length
  // check has to count characters.
  EXPECT_EQ(f_.Eval("ParseCSV(attributes[\"in\"], \"x\", \"é\")", "1"), R"({"x":"1"})");
  testutil::ExpectRecordChecks({
      {NewParseJSONFactory(), "ParseJSONFactory args must be of type *ParseJSONArguments[K]"},
      {NewParseKeyValueFactory(), "ParseKeyValueFactory args must be of type *ParseKeyValueArguments[K]"},
      {NewParseCSVFactory(), "ParseCSVFactory args must be of type *ParseCSVArguments[K]"},
      {NewParseIntFactory(), "ParseIntFactory args must be of type *ParseIntArguments[K]"},
      {NewToKeyValueStringFactory(), "ToKeyValueStringFactory args must be of type *ToKeyValueStringArguments[K]"},
  });
}

// The bound that the parsers keep is the data model's: maps nested that deep in the deepest place an
// attribute value can sit (an exemplar's filtered attribute in a queued metrics request) still
// decode, one level more does not.
TEST(ValueNestingBoundTest, IsWhatTheDecodersAccept) {
  // Both sides of the limit are needed: the first pass shows that the parsers do not admit too
  // much, the second that they do not refuse values which the decoder would still take.
  for (const int levels : {pcommon::kMaxValueNestingDepth, pcommon::kMaxValueNestingDepth + 1}) {
    pmetric::Metrics md = pmetric::NewMetrics();
    // The map put under "v" is already the first of the nested levels. The messages around it,
    // from the resource down to the exemplar, use up nesting of their own in the encoded request,
    // which makes this the demanding place to test.
    pcommon::Map m = md.ResourceMetrics()
                         .AppendEmpty()
                         .ScopeMetrics()
                         .AppendEmpty()
                         .Metrics()
                         .AppendEmpty()
                         .SetEmptySum()
                         .DataPoints()
                         .AppendEmpty()
                         .Exemplars()
                         .AppendEmpty()
                         .FilteredAttributes()
                         .PutEmptyMap("v");
    // Starts at 1 because "v" counts as the first level. Each step moves m to the map just added,
    // so the maps nest instead of becoming siblings.
    for (int i = 1; i < levels; ++i) m = m.PutEmptyMap("a");
    // The scalar adds no level; it gives the innermost map an entry.
    m.PutStr("leaf", "x");
    // Marshalling is expected to work at either depth; the limit is looked for in the result of
    // the decoding.
    auto back = xpdata::request::UnmarshalMetrics(xpdata::request::MarshalMetrics(Context(), md));
    EXPECT_EQ(back.ok(), levels == pcommon::kMaxValueNestingDepth) << levels;
  }
}

// Random JSON documents, some broken, read by this converter and by Python's json module.
class JSONGenerator {
 public:
  // A fixed seed makes a run repeatable, so a document that fails can be produced again with the
  // same build.
  explicit JSONGenerator(uint32_t seed) : rng_(seed) {}

  // Five of the eight choices leave the document as generated, apart from added spaces in none of
  // them. The generated text ends in its outermost closing bracket and is at least two characters
  // long.
  std::string Document() {
    std::string s = Pick(2) == 0 ? Object(0) : Array(0);
    switch (Pick(8)) {
      // Keeps between 0 and size - 1 characters, so the outermost closing bracket is lost and the
      // result is invalid JSON, possibly an empty text.
      case 0: s = s.substr(0, Pick(static_cast<int>(s.size()))); break;                // cut short
      // The position is before some existing character, never after the last one. A token that
      // lands inside a string leaves the document valid, so this choice gives both outcomes.
      case 1: s.insert(Pick(static_cast<int>(s.size())), Pick(2) ? "," : "]"); break;  // a stray token
      case 2: s = Space() + s + Space(); break;
      default: break;
    }
    return s;
  }

 private:
  // A number from 0 to n - 1. The guard matters because the distribution requires its lower bound
  // not to exceed its upper one, which n = 0 would break.
  int Pick(int n) { return n <= 0 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // One choice is the empty string, so tokens also stand directly next to each other.
  std::string Space() {
    static const char* kSpaces[] = {"", " ", "\n", "\t ", "\r\n"};
    return kSpaces[Pick(5)];
  }
  std::string Value(int depth) {
    // From depth 5 on, the two container choices fall outside the range, which ends the recursion:
    // containers occur at depths 0 to 5, at most six inside one another. Strings and numbers have
    // two choices each and so come up more often than literals.
    switch (Pick(depth >= 5 ? 6 : 8)) {
      case 0: return String();
      case 1:
      case 2: return Number();
      case 3: return Pick(2) ? "true" : "false";
      case 4: return "null";
      case 5: return String();
      case 6: return Object(depth + 1);
      default: return Array(depth + 1);
    }
  }
  // Zero to four members with keys drawn from a list of eight, so repeated keys occur and both
  // readers must keep the last value.
  std::string Object(int depth) {
    // The keys are already in JSON escaped form and go between the quotes as they are. The index
    // below has to match the number of entries.
    static const char* kKeys[] = {"a", "b", "key", "", "\\u00e9", "k\\\"q", "\\ud83d\\ude00", "x y"};
    std::string s = "{" + Space();
    const int n = Pick(5);
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += "," + Space();
      // The depth is passed on unchanged; Value adds one when it opens a container.
      s += "\"" + std::string(kKeys[Pick(8)]) + "\"" + Space() + ":" + Space() + Value(depth);
    }
    return s + Space() + "}";
  }
  std::string Array(int depth) {
    std::string s = "[" + Space();
    const int n = Pick(5);
    for (int i = 0; i < n; ++i) s += (i > 0 ? "," : "") + Value(depth) + Space();
    return s + "]";
  }
  // Joins zero to three fragments, each valid inside a JSON string on its own, including a
  // complete surrogate pair and an escaped NUL. The fragments that look like a number or a date
  // must come back as plain text.
  std::string String() {
    static const char* kParts[] = {"a",       "xyz",     "\\n",     "\\\\", "\\\"",           "\\/",
                                   "\\u0041", "\\u00e9", "é",       "日本", "\\ud83d\\ude00", "😀",
                                   " ",       "\\t",     "\\u0000", "-0",   "2024-01-02"};
    std::string s = "\"";
    const int n = Pick(4);
    for (int i = 0; i < n; ++i) s += kParts[Pick(17)];
    return s + "\"";
  }
  // The literals lie on both sides of 2^53 and of the signed 64-bit limits, where the converter
  // changes between integer and double. 1e-400 underflows to zero in both readers. An overflowing
  // literal such as 1e400 is left out because Python reads it as infinity, while the converter
  // refuses it.
  std::string Number() {
    static const char* kNumbers[] = {"0",
                                     "-0",
                                     "1",
                                     "-1",
                                     "42",
                                     "9007199254740992",
                                     "9007199254740993",
                                     "-9007199254740993",
                                     "9223372036854775807",
                                     "-9223372036854775808",
                                     "9223372036854775808",
                                     "18446744073709551615",
                                     "18446744073709551616",
                                     "123456789012345678901234567890",
                                     "-0.0",
                                     "0.5",
                                     "1.5e10",
                                     "-2.25E-5",
                                     "1e308",
                                     "4.9e-324",
                                     "1e-400",
                                     "3.141592653589793",
                                     "0.1",
                                     "1E+2"};
    return kNumbers[Pick(24)];
  }

  // All choices draw from this one generator, so an added or removed draw changes every document
  // after it.
  std::mt19937 rng_;
};

// Writes a text as the hexadecimal of its bytes, é as "c3a9", to match q() in the Python script.
// Neither side then needs to agree on escapes, and a NUL or newline cannot disturb the output
// lines. The unsigned type keeps bytes above 0x7f from being formatted as negative numbers.
std::string HexQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out + "\"";
}

// The Python side prints, per document, what the converter should yield: numbers as doubles except
// integer literals beyond 2^53 that fit 64 signed bits, texts as UTF-8 hex; "error" when the text
// is no JSON, no UTF-8, holds a lone surrogate escape or only a scalar.
constexpr std::string_view kPythonOracle = R"PY(
import json, sys
def num_int(t):
    v = int(t)
    if abs(v) > 2**53 and -2**63 <= v < 2**63:
        return ('I', v)
    return float(t)
def q(s):
    # A lone surrogate escape is no text: the converter refuses it.
    if any(0xD800 <= ord(c) <= 0xDFFF for c in s):
        raise ValueError('lone surrogate')
    return '"' + s.encode('utf-8').hex() + '"'
def dump(x):
    if isinstance(x, tuple): return 'int(%d)' % x[1]
    if x is None: return 'null'
    if x is True: return 'true'
    if x is False: return 'false'
    if isinstance(x, float): return '%.17g' % x
    if isinstance(x, str): return q(x)
    if isinstance(x, list): return '[' + ','.join(dump(e) for e in x) + ']'
    items = sorted(x.items(), key=lambda kv: kv[0].encode('utf-8', 'surrogatepass'))
    return '{' + ','.join(q(k) + ':' + dump(v) for k, v in items) + '}'
for line in sys.stdin:
    try:
        doc = bytes.fromhex(line.strip()).decode('utf-8')
        v = json.loads(doc, parse_int=num_int)
        print(dump(v) if isinstance(v, (list, dict)) else 'error')
    except ValueError:
        print('error')
)PY";

TEST(ParseJSONDifferentialTest, AgreesWithPythonJSON) {
  KES_REQUIRE_PEER("/usr/bin/python3");
  JSONGenerator gen(20261218);
  std::vector<std::string> docs;
  for (int i = 0; i < 3000; ++i) docs.push_back(gen.Document());
  const std::string dir = ::testing::TempDir();
  const std::string script = dir + "/json_oracle.py", input = dir + "/json_docs.txt", output = dir + "/json_out.txt";
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // Python opens it.
  std::ofstream(script) << kPythonOracle;
  {
    // Each document in hexadecimal on its own line.
    std::ofstream in(input);
    // Documents may contain line breaks, so hexadecimal is what keeps them to one line each. An
    // empty document gives an empty line, for which the script still prints "error". The enclosing
    // block closes the file before the command reads it.
    for (const auto& d : docs) {
      for (unsigned char c : d) in << fmt::format("{:02x}", c);
      in << "\n";
    }
  }
  // Fatal, because without a complete run of the script there is nothing to compare with.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " < " + input + " > " + output).c_str()), 0);
  std::ifstream out(output);
  size_t agreed = 0, failed_both = 0;
  for (const auto& d : docs) {
    std::string want;
    // The script prints one line per input line, errors included, so reading in step pairs each
    // result with its document. A missing line would leave nothing to compare, hence the fatal
    // check.
    ASSERT_TRUE(std::getline(out, want)) << "the oracle printed too few lines";
    auto v = ParseJSONText(d);
    // Error texts are not compared, only the fact that both readers refuse the document.
    const std::string got = v.ok() ? testutil::Dump(*v, &HexQuote) : "error";
    EXPECT_EQ(got, want) << d << (v.ok() ? "" : " : " + v.error().Message());
    // The comparison adds 0 or 1. A shared failure counts in both totals, so failed_both cannot
    // exceed agreed and the unsigned subtraction below cannot wrap.
    agreed += got == want;
    failed_both += got == want && got == "error";
  }
  // The generated documents exercise both outcomes.
  EXPECT_GT(failed_both, 100u);
  // Guards against a generator that drifts to one side, for example one that produces mostly
  // broken texts and would still agree everywhere. About one document in eight, some 375 of 3000,
  // is cut short and so invalid, well above the lower bound for shared failures.
  EXPECT_GT(agreed - failed_both, 1500u);
}

// One statement per converter, evaluated from many threads at once.
TEST_F(TextParsingTest, ConcurrentEvaluation) {
  // The inputs reach the less simple paths: minus zero and a number too large for an integer in
  // JSON, quoted text in pairs, a two-byte delimiter inside quotes with a different one for the
  // header, a prefix followed by an underscore, and sorted output.
  testutil::ExpectConcurrentEvaluation(
      f_, {
              {"ParseJSON(attributes[\"in\"])", R"({"a":[1,-0,123456789012345678901234567890],"b":{"c":"d"}})"},
              {"ParseKeyValue(attributes[\"in\"])", "a=1 b=\"x y\""},
              {"ParseCSV(attributes[\"in\"], \"a,b,c\", \"§\", \",\")", "1§\"2§3\"§4"},
              {"ParseInt(attributes[\"in\"], 0)", "0x_7f"},
              {"ToKeyValueString(ParseJSON(attributes[\"in\"]), sort_output=true)", R"({"k":"v w","a":1})"},
          });
}

}  // namespace
}  // namespace kes::ktl::ktlfuncs
