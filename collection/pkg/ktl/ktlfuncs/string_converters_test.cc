// String converters: a table per converter (the edge cases of joining, cutting, trimming and
// re-casing), the order in which arguments are read, Format's markers, the case rules on
// non-ASCII and malformed text, and failures that leave the telemetry as it was. Record checks
// are in registry_test.cc.
#include "collection/pkg/ktl/ktlfuncs/string_converters.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "collection/pkg/ktl/ktlfuncs/function_test_util.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktl::ktlfuncs {
namespace {

using dyn::Value;

// Runs statements against telemetry whose attributes cover the value kinds that the converters
// treat differently, so a table row can name an attribute where a literal would not show the case.
class StringConvertersTest : public testutil::FunctionTest {
 protected:
  void SetUp() override {
    // Runs first, because the attributes filled below come from the base fixture.
    FunctionTest::SetUp();
    auto a = Attributes();
    a.PutStr("s", "hello");
    // A leading tab and a trailing space: Trim's default set is the space alone, so the tab has to
    // survive.
    a.PutStr("tab", "\ta b ");
    a.PutStr("camel", "fooBar");
    // Doubles as the wrong-typed argument in the type error rows, where a string getter has to
    // refuse an integer.
    a.PutInt("i", 5);
    a.PutDouble("d", 1.5);
    // Large enough that %v prints it with an exponent, as 1e+21.
    a.PutDouble("big", 1e21);
    a.PutBool("t", true);
    // The first byte checks that hex output keeps its leading zero, 0aff; the second is not valid
    // UTF-8.
    const uint8_t bytes[] = {0x0A, 0xFF};
    a.PutEmptyBytes("b").FromRaw(bytes);
    auto m = a.PutEmptyMap("m");
    // Stored before "a" on purpose of order: the expected texts list "a" first, so they show that
    // keys are printed sorted.
    m.PutInt("b", 2);
    m.PutStr("a", "x");
    auto l = a.PutEmptySlice("l");
    l.AppendEmpty().SetInt(1);
    l.AppendEmpty().SetStr("x");
  }

  // Each expected text starts with the type of the result, or with "error:" for a failure during
  // evaluation, or "parse:" for one while the statement is parsed. The expression is streamed out
  // so that a failure names its row.
  void ExpectTable(const std::vector<std::pair<std::string, std::string>>& cases) {
    for (const auto& [expr, want] : cases) EXPECT_EQ(Eval(expr), want) << expr;
  }
};

// A nil literal and a missing attribute must print alike, as "<nil>", and maps, lists and bytes
// take their string form. Bad() is a getter that fails, which makes visible whether an argument
// was read.
TEST_F(StringConvertersTest, Concat) {
  ExpectTable({
      {R"(Concat([nil, "a", 1, true], "-"))", "string <nil>-a-1-true"},
      {R"(Concat([], "-"))", "string "},
      {R"(Concat(["a"], "-"))", "string a"},
      {R"(Concat(["a", "b"], ""))", "string ab"},
      {R"(Concat([attributes["s"], attributes["i"], attributes["d"], attributes["missing"]], " "))",
       "string hello 5 1.5 <nil>"},
      {R"(Concat([attributes["m"], attributes["l"], attributes["b"]], "|"))", R"(string {"a":"x","b":2}|[1,"x"]|0aff)"},
      {R"(Concat(["a", "b"], attributes["s"]))", "string ahellob"},
      // The delimiter is read first: its type error comes before any value is read.
      {R"(Concat([attributes[Bad()]], attributes["i"]))", "error: expected string but got int64"},
      {R"(Concat(["a", attributes[Bad()]], "-"))",
       "error: error getting value in ktl.StandardStringLikeGetter[ktltest.TransformContext]: bad function"},
  });
}

// The printed list cannot tell no piece from one empty piece, so Len rows go with those cases: an
// empty text cut by "," has length 1, cut by an empty delimiter it has length 0.
TEST_F(StringConvertersTest, Split) {
  ExpectTable({
      {R"(Split("a,b,,c", ","))", "[]string [a b  c]"},
      {R"(Len(Split("a,b,,c", ",")))", "int64 4"},
      {R"(Split("", ","))", "[]string []"},
      {R"(Len(Split("", ",")))", "int64 1"},
      {R"(Split("abc", ""))", "[]string [a b c]"},
      {R"(Split("héllo", ""))", "[]string [h é l l o]"},
      {R"(Len(Split("", "")))", "int64 0"},
      {R"(Split("a::b::", "::"))", "[]string [a b ]"},
      {R"(Split("aaa", "aa"))", "[]string [ a]"},
      {R"(Split(attributes["s"], "l"))", "[]string [he  o]"},
      {R"(Split("abc", "x"))", "[]string [abc]"},
      {R"(Split(attributes["i"], ","))", "error: expected string but got int64"},
      {R"(Split("a", attributes["i"]))", "error: expected string but got int64"},
  });
  // A byte that starts no character is a piece of its own.
  Attributes().PutStr("bad", "a\xFF\xC3\xA9\xC3");
  // C3 A9 is a whole é and stays together, while FF and the final lone C3 stand alone, which makes
  // four pieces. They keep their original bytes.
  EXPECT_EQ(Eval(R"(Split(attributes["bad"], ""))"), "[]string [a \xFF \xC3\xA9 \xC3]");
  EXPECT_EQ(Eval(R"(Len(Split(attributes["bad"], "")))"), "int64 4");
}

// The rows with a missing target prove the reading order: a bad start or length must win over the
// nil target's type error, which appears only once both bounds are good. In the utf8_safe rows
// "héllo" has 6 bytes; start 1 with length 1 ends inside é, so end falls back to 1 and the result
// is empty.
TEST_F(StringConvertersTest, Substring) {
  ExpectTable({
      {R"(Substring("hello", 1, 3))", "string ell"},
      {R"(Substring("hello", 0, 5))", "string hello"},
      {R"(Substring(attributes["s"], 4, 1))", "string o"},
      {R"(Substring("hello", 5, 1))", "error: invalid range for substring function, start(5)+length(1) cannot be "
                                      "greater than the length of target string(5)"},
      {R"(Substring("hello", 6, 1))", "error: invalid range for substring function, start(6)+length(1) cannot be "
                                      "greater than the length of target string(5)"},
      {R"(Substring("hello", 1, 9223372036854775807))",
       "error: invalid range for substring function, start(1)+length(9223372036854775807) cannot be greater than "
       "the length of target string(5)"},
      {R"(Substring("hello", 2, 0))", "error: invalid length for substring function, 0 cannot be negative or zero"},
      {R"(Substring("hello", 2, -1))", "error: invalid length for substring function, -1 cannot be negative or zero"},
      // The start is checked before the length and the target are read.
      {R"(Substring(attributes["missing"], -1, 1))",
       "error: invalid start for substring function, -1 cannot be negative"},
      {R"(Substring(attributes["missing"], 1, 0))",
       "error: invalid length for substring function, 0 cannot be negative or zero"},
      {R"(Substring(attributes["missing"], 1, 1))", "error: expected string but got nil"},
      {R"(Substring("hello", attributes["s"], 1))", "error: expected int64 but got string"},
      // Bytes, not characters: é is bytes 1 and 2 of héllo.
      {R"(Substring("héllo", 2, 2))", "string \xA9l"},
      {R"(Substring("héllo", 2, 2, true))", "string l"},
      {R"(Substring("héllo", 0, 2, true))", "string h"},
      {R"(Substring("héllo", 1, 2, true))", "string é"},
      {R"(Substring("héllo", 2, 1, true))", "string "},
      {R"(Substring("héllo", 0, 6, true))", "string héllo"},
      {R"(Substring("héllo", 1, 1, utf8_safe = true))", "string "},
      {R"(Substring("héllo", 2, 2, false))", "string \xA9l"},
  });
}

// The last three rows fail at parse time, so no target is read: two names outside the allowed
// four, one of them empty, and a getter where ToCase takes only a literal string. Argument
// positions in these messages count from 0.
TEST_F(StringConvertersTest, CaseConversions) {
  ExpectTable({
      {R"(ToLowerCase("ÀÉÎ ABC-xyz"))", "string àéî abc-xyz"},
      {R"(ToUpperCase("àéî abc-XYZ"))", "string ÀÉÎ ABC-XYZ"},
      // Simple one-to-one mappings only: ß has no single upper-case letter.
      {R"(ToUpperCase("straße"))", "string STRAßE"},
      {R"(ToLowerCase("İ"))", "string i"},
      {R"(ToUpperCase("ǆ"))", "string Ǆ"},
      {R"(ToLowerCase(""))", "string "},
      {R"(ToLowerCase(attributes["i"]))", "error: expected string but got int64"},
      {R"(ToUpperCase(attributes["missing"]))", "error: expected string but got nil"},
      {R"(ConvertCase("Hello World", "lower"))", "string hello world"},
      {R"(ConvertCase("Hello World", "upper"))", "string HELLO WORLD"},
      {R"(ConvertCase("Hello World", "snake"))", "string hello_world"},
      {R"(ConvertCase("hello world", "camel"))", "string HelloWorld"},
      {R"(ConvertCase("", "snake"))", "string "},
      {R"(ConvertCase(attributes["camel"], "snake"))", "string foo_bar"},
      {R"(ConvertCase("a", "Upper"))",
       "parse: couldn't create function: invalid case: Upper, allowed cases are: lower, upper, snake, camel"},
      {R"(ConvertCase("a", ""))",
       "parse: couldn't create function: invalid case: , allowed cases are: lower, upper, snake, camel"},
      {R"(ConvertCase("a", attributes["s"]))",
       "parse: error while parsing arguments for call to \"ConvertCase\": invalid argument at position 1: must be a "
       "string"},
  });
}

// The rules are called directly for the tables, so the inputs need no quoting inside a statement;
// a few statements at the end tie the converter names to the rules.
TEST_F(StringConvertersTest, SnakeAndCamelCase) {
  // The rows pair each boundary with its neighbour case: "ID" is a run of capitals that ends the
  // text and gets no underscore, while the run in "XMLParser" gives up its last capital to the
  // next word. "already_snake" must come back unchanged.
  const std::pair<std::string, std::string> snake[] = {
      {"fooBar", "foo_bar"},       {"JSONData", "json_data"},   {"XMLParser", "xml_parser"},
      {"Test123", "test_123"},     {"ID", "id"},                {" Foo-Bar.baz qux ", "foo_bar_baz_qux"},
      {"a  b", "a__b"},            {"a1B", "a_1_b"},            {"1a", "1_a"},
      {"already_snake", "already_snake"}, {"", ""},            {"héllo World", "héllo_world"},
      {"\t\u00a0x\u2003", "x"},    {"A", "a"},                  {"aB", "a_b"},
  };
  for (const auto& [in, want] : snake) EXPECT_EQ(ToSnakeText(in), want) << in;
  // Letters after a dropped byte are raised only if that byte was a separator: "a!b" gives "Ab",
  // "foo_bar" gives "FooBar". In "héllo" both bytes of é vanish and the l stays small. A text of
  // separators alone gives an empty string.
  const std::pair<std::string, std::string> camel[] = {
      {"foo_bar", "FooBar"}, {"foo-bar baz", "FooBarBaz"}, {"FOO_BAR", "FooBar"}, {"foo1bar", "Foo1Bar"},
      {"ABC", "Abc"},        {"héllo", "Hllo"},             {"_", ""},             {"", ""},
      {"  x.y  ", "XY"},     {"fooBar", "FooBar"},          {"a!b", "Ab"},         {"__a__b", "AB"},
  };
  for (const auto& [in, want] : camel) EXPECT_EQ(ToCamelText(in), want) << in;
  // The integer row shows that the target's type error passes through the text factory unchanged.
  ExpectTable({
      {R"(ToSnakeCase(attributes["camel"]))", "string foo_bar"},
      {R"(ToCamelCase("foo_bar"))", "string FooBar"},
      {R"(ToSnakeCase(attributes["i"]))", "error: expected string but got int64"},
  });
}

// Every byte that is not part of well-formed UTF-8 becomes U+FFFD, one per byte.
TEST(CaseMappingTest, MalformedTextAndRanges) {
  // The literals are split after a hex escape because a following B or A would otherwise be read
  // as one more hex digit. The cut-off sequence E2 82 gives two replacement characters, and the
  // three bytes of the encoded surrogate give three.
  const std::pair<std::string, std::string> lower[] = {
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82" "A", "\xEF\xBF\xBD\xEF\xBF\xBD" "a"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xF0\x9D\x90\x80", "\xF0\x9D\x90\x80"},  // mathematical bold A has no lower-case mapping
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret capital long I
      {"ΣΑΣ", "σασ"},                             // no final-sigma rule
  };
  for (const auto& [in, want] : lower) EXPECT_EQ(ToLowerText(in), want) << in;
  // The upper-case rule replaces malformed bytes in the same way, as both go through one mapping
  // loop.
  EXPECT_EQ(ToUpperText("a\xFF"), "A\xEF\xBF\xBD");
  EXPECT_EQ(ToUpperText("ﬀ"), "ﬀ");  // a ligature whose upper case is two letters stays
  EXPECT_EQ(ToUpperText("abc"), "ABC");
}

// The replacement is a set of characters and not a string: "ba" cuts both letters from either end
// of "abcba" and leaves "c". An empty set cuts nothing, unlike a missing one, which stands for a
// space. The affix converters match their argument whole and take it off once, and an affix longer
// than the target simply does not match.
TEST_F(StringConvertersTest, TrimAndAffixes) {
  ExpectTable({
      {R"(Trim("  a b  "))", "string a b"},
      {R"(Trim(attributes["tab"]))", "string \ta b"},
      {R"(Trim("xxaxx", "x"))", "string a"},
      {R"(Trim("xax", ""))", "string xax"},
      {R"(Trim("abcba", "ba"))", "string c"},
      {R"(Trim("éaé", "é"))", "string a"},
      {R"(Trim("xxxx", "x"))", "string "},
      {R"(Trim("", "x"))", "string "},
      {R"(Trim("a x a", replacement = "a"))", "string  x "},
      {R"(Trim(attributes["i"]))", "error: expected string but got int64"},
      {R"(TrimPrefix("aab", "a"))", "string ab"},
      {R"(TrimPrefix("aab", ""))", "string aab"},
      {R"(TrimPrefix("aab", "b"))", "string aab"},
      {R"(TrimPrefix("a", "ab"))", "string a"},
      {R"(TrimSuffix("abb", "b"))", "string ab"},
      {R"(TrimSuffix("abb", ""))", "string abb"},
      {R"(TrimSuffix(attributes["s"], "llo"))", "string he"},
      {R"(HasPrefix("Abc", "a"))", "bool false"},
      {R"(HasPrefix("Abc", "Ab"))", "bool true"},
      {R"(HasPrefix("Abc", ""))", "bool true"},
      {R"(HasPrefix("", ""))", "bool true"},
      {R"(HasPrefix("a", "ab"))", "bool false"},
      {R"(HasSuffix("abc", ""))", "bool true"},
      {R"(HasSuffix("abc", "bc"))", "bool true"},
      {R"(HasSuffix("abc", "BC"))", "bool false"},
      // The target is read before the prefix.
      {R"(HasPrefix(attributes["missing"], attributes["i"]))", "error: expected string but got nil"},
      {R"(HasSuffix("a", attributes["i"]))", "error: expected string but got int64"},
      {R"(TrimPrefix(attributes["i"], "a"))", "error: expected string but got int64"},
  });
}

// Integer literals arrive as int64, which is why the markers name that type. A missing value, a
// surplus value and a lone "%" each have their own marker. Only a failing getter gives an error,
// and a format that is not a literal is refused at parse time.
TEST_F(StringConvertersTest, Format) {
  ExpectTable({
      {R"(Format("%s=%d", ["a", 5]))", "string a=5"},
      {R"(Format("no verbs, 100%%", []))", "string no verbs, 100%"},
      {R"(Format("%v|%v|%v|%v|%v", [1.5, true, nil, attributes["big"], "s"]))", "string 1.5|true|<nil>|1e+21|s"},
      {R"(Format("%5.2f|%e|%g|%-4d|%04d", [3.14159, 1000.0, 0.0001, 7, 7]))",
       "string  3.14|1.000000e+03|0.0001|7   |0007"},
      {R"(Format("%q", ["a\"b"]))", R"(string "a\"b")"},
      {R"(Format("%x|%X|%x|%t", ["hi", 255, 0xff00, false]))", "string 6869|FF|ff00|false"},
      {R"(Format("%s and %d", [attributes["s"], attributes["i"]]))", "string hello and 5"},
      // Mismatches are markers in the text, never errors.
      {R"(Format("%d", ["x"]))", "string %!d(string=x)"},
      {R"(Format("%s %s", ["a"]))", "string a %!s(MISSING)"},
      {R"(Format("%s", ["a", "b", 1]))", "string a%!(EXTRA string=b, int64=1)"},
      {R"(Format("%t", [1]))", "string %!t(int64=1)"},
      {R"(Format("%d", [nil]))", "string %!d(<nil>)"},
      {R"(Format("%", []))", "string %!(NOVERB)"},
      // Maps, lists, times and durations print their %v text.
      {R"(Format("%v", [attributes["l"]]))", "string [1 x]"},
      {R"(Format("%v %T", [Duration("90s"), Duration("1s")]))", "string 1m30s time.Duration"},
      {R"(Format("%T %T %T", [attributes["m"], Split("a", ","), attributes["b"]]))",
       "string pcommon.Map []string []uint8"},
      {R"(Format("%d", [attributes["m"]]))", "string %!d(pcommon.Map=map[a:x b:2])"},
      {R"(Format("%s", [attributes[Bad()]]))", "error: bad function"},
      {R"(Format(attributes["s"], []))",
       "parse: error while parsing arguments for call to \"Format\": invalid argument at position 0: must be a "
       "string"},
  });
}

// Format's rendering of values only other functions hand over.
TEST(FormatValuesTest, OtherKinds) {
  // Must outlive the values below, since the attribute value taken from it refers to the map's
  // storage.
  auto holder = pcommon::NewMap();
  holder.view().PutStr("s", "attr");
  // One value of each kind with a special path: a wrapped attribute, the two integers that carry
  // their own type names, and null bytes.
  const Value values[] = {Value::PValue(holder.view().Get("s").first), Value::PlatformInt(3), Value::Uint8(9),
                          Value::NullBytes()};
  // The final bar makes the empty output of the null bytes visible: %x writes nothing between the
  // space and the bar.
  EXPECT_EQ(FormatValues("%s %d %d %x|", values), "attr 3 9 |");
  // The wrapped attribute reports the type of the value it holds, here string, because it is
  // unwrapped before formatting.
  EXPECT_EQ(FormatValues("%T %T %T %T", values), "string int uint8 []uint8");
  // With no values at all the verb still gives text, a marker, and not a failure.
  EXPECT_EQ(FormatValues("%s", {}), "%!s(MISSING)");
}

// A failing converter inside a statement leaves the telemetry as it was.
TEST_F(StringConvertersTest, FailuresChangeNothing) {
  // The rows fail in different places: a range check, a wrong target type, a value inside a list,
  // a missing target and a format value. In each case the failure comes while set's argument is
  // evaluated.
  for (const char* st : {R"(set(attributes["s"], Substring(attributes["s"], 9, 1)))",
                         R"(set(attributes["s"], ToUpperCase(attributes["i"])))",
                         R"(set(attributes["s"], Concat([attributes[Bad()]], "-")))",
                         R"(set(attributes["s"], Split(attributes["missing"], ",")))",
                         R"(set(attributes["s"], Format("%s", [attributes[Bad()]])))"}) {
    EXPECT_TRUE(Exec(st).starts_with("error: ")) << st;
    // The rows share one telemetry record, so this also catches a change left behind by an earlier
    // row.
    EXPECT_EQ(Attr("s"), "string hello");
  }
  // The counterpart to the loop: a converter that succeeds does change the attribute, so the
  // unchanged text above is not just a set that never writes. Success gives an empty text.
  EXPECT_EQ(Exec(R"(set(attributes["s"], ToUpperCase(attributes["s"])))"), "");
  EXPECT_EQ(Attr("s"), "string HELLO");
}

}  // namespace
}  // namespace kes::ktl::ktlfuncs
