// replace_pattern, replace_all_patterns, replace_match, replace_all_matches and IsMatch through
// parsed statements; templates, the format step and globs as tables.
#include "collection/pkg/ktl/ktlfuncs/pattern.h"

#include "collection/pkg/ktl/ktlfuncs/glob.h"
#include "collection/pkg/ktl/ktlfuncs/pattern_testutil.h"

namespace kes::ktl::ktlfuncs {
namespace {

// Runs the pattern functions at two levels: plain tests hand tables straight to ReplaceAllTemplate
// and Glob, while tests on this fixture parse whole statements with the pattern factories
// installed. A fixture test puts attributes on the span, calls Run for an editor or Eval for an
// expression, and compares the returned text. The span lasts for one test, so what one statement
// leaves behind is the input of the next unless the test writes the attribute again. The prefix of
// a returned error tells the stage: "parse:" while the statement is built, "error:" while it runs.
class PatternTest : public FuncsTest {
 protected:
  // Editors and converters go into one list because Build makes a new parser from the list it is
  // given and would replace an earlier one. Build also brings in Upper, AsMap and Fail, which the
  // cases use as replacement functions.
  void SetUp() override {
    std::vector<dyn::FactoryPtr> fs = PatternEditors();
    for (auto& f : PatternConverters()) fs.push_back(f);
    Build(fs);
  }
};

// Templates reach the function exactly as written here, with no statement parser to unescape them.
// For "a*" on "baaac": the empty match at 0 gives "-", b is copied, "aaa" gives "-", the empty
// match right after it is skipped, c is copied, and the empty match at the end gives the last "-",
// so "-b-c-". Without the multi-line flag '$' holds just at the end of the text, so in "ab\nb" the
// first b stays.
TEST(TemplateTest, ExpandsLikeGlobalReplace) {
  struct Case {
    std::string_view pattern, text, tmpl, want;
  } cases[] = {
      {"/user/([0-9]+)", "/api/user/42/x", "/user/{id}", "/api/user/{id}/x"},
      {"/user/([0-9]+)", "/api/user/42/x", "/user/$1-$1", "/api/user/42-42/x"},
      {"(a)(b)", "ab", "$1x|${1}x|$$1|$2", "|ax|$1|b"},       // $1x is group "1x": nothing
      {"(?P<w>[a-z]+)", "hi there", "<${w}>", "<hi> <there>"},  // named group
      {"(?<w>[a-z]+)", "hi", "$w$0", "hihi"},                   // both group syntaxes; $0 whole match
      {"(a)", "a", "$10|$01|$9|$nope", "|||"},                  // beyond groups, leading zero, unknown name
      {"(a)|(b)", "b", "[$1]", "[]"},                           // group that took no part
      {"a", "a", "$ x ${ ${1 $", "$ x ${ ${1 $"},               // '$' starting no form is kept
      {"x*", "abc", "-", "-a-b-c-"},                             // empty matches between characters
      {"a*", "baaac", "-", "-b-c-"},                             // no empty match right after a match
      {"", "é", "-", "-é-"},                                     // empty matches step by code point
      {"^", "ab", "-", "-ab"},
      {"b$", "ab\nb", "X", "ab\nX"},
      {"é", "aéb", "E", "aEb"},
  };
  for (const auto& c : cases) {
    auto re = regex::Compile(c.pattern);
    // Stops the whole table when a pattern does not compile, because the next line dereferences
    // the result and then the pointer in it.
    ASSERT_OK(re);
    EXPECT_EQ(ReplaceAllTemplate(**re, c.text, c.tmpl), c.want) << c.pattern << " / " << c.tmpl;
  }
}

TEST(GlobTest, MatchesWholeTexts) {
  struct Case {
    std::string_view pattern, text;
    bool want;
  } cases[] = {
      {"/api/*", "/api/users/7", true},   {"api", "/api/users", false},     {"*", "", true},
      {"**", "a/b/c", true},              {"a*c", "a\nbc", true},           {"?", "é", true},
      {"?", "ab", false},                 {"??", "é", false},               {"[abc]x", "bx", true},
      {"[abc]x", "dx", false},            {"[a-z]9", "q9", true},           {"[a-z]9", "Q9", false},
      {"[!a-z]", "Q", true},              {"[!a-z]", "q", false},           {"[!abc]", "d", true},
      {"[a-]", "-", true},                {"[-]", "-", true},               {"[é-ü]", "ö", true},
      {"{foo,ba?}", "bar", true},         {"{foo,ba?}", "fo", false},       {"x{a,{b,c}d}", "xcd", true},
      {"x{,y}", "x", true},               {"\\*", "*", true},               {"\\*", "a", false},
      {"a.b(c)+", "a.b(c)+", true},       {"a.b", "axb", false},            {"^$", "^$", true},
      {"[.]", ".", true},                 {"[\\]]", "]", true},             {"[^]", "^", true},
      {"a,b}", "a,b}", true},             {"[a-z", "x", false},
      {"a*b", "a\xff" "b", true},          {"a?b", "a\xff" "b", true},       {"a??b", "a\xff\xfe" "b", true},
      {"a?b", "a\xff\xfe" "b", false},
  };
  for (const auto& c : cases) {
    auto g = Glob::Compile(c.pattern);
    // A pattern that fails to compile passes when the row wants no match, and fails with the
    // compile message when the row wants one. The exact error texts are checked in CompileErrors.
    if (!g.ok()) {
      EXPECT_FALSE(c.want) << c.pattern << ": " << g.error().Message();
      continue;
    }
    EXPECT_EQ((*g)->Match(c.text), c.want) << c.pattern << " on " << c.text;
  }
}

// With '.' as separator, '*', '?' and a negated class stop at a dot, while '**' and a class that
// names the dot take it. "http.*" on "http.request.method" fails because '*' can take "request"
// but not the dot after it.
TEST(GlobTest, Separator) {
  struct Case {
    std::string_view pattern, text;
    bool want;
  } cases[] = {
      {"http.*", "http.method", true},      {"http.*", "http.request.method", false},
      {"http.**", "http.request.method", true}, {"*.method", "http.method", true},
      {"*", "a.b", false},                  {"**", "a.b", true},
      {"a?b", "a.b", false},                {"a?b", "axb", true},
      {"a[!x]b", "a.b", false},             {"a[!x]b", "ayb", true},
      {"a[!x-z]b", "a.b", false},           {"a[.]b", "a.b", true},
  };
  for (const auto& c : cases) {
    auto g = Glob::CompileSeparated(c.pattern, '.');
    // Here each pattern must compile, so a row that wants false stands for a real mismatch.
    ASSERT_TRUE(g.ok()) << c.pattern << ": " << g.error().Message();
    EXPECT_EQ((*g)->Match(c.text), c.want) << c.pattern << " on " << c.text;
  }
}

// Bad globs are refused by Compile, before any text is matched. These messages are also the causes
// that replace_match puts at the end of its invalid-pattern error. In "[!]" the '!' is read as the
// negation, which leaves the class empty just as in "[]".
TEST(GlobTest, CompileErrors) {
  struct Case {
    std::string_view pattern, error;
  } cases[] = {
      {"[a-", "unexpected end of pattern in character class"},
      {"[]", "empty character class"},
      {"[!]", "empty character class"},
      {"[z-a]", "invalid character class range: z-a"},
      {"{a,b", "unclosed alternative group: missing '}'"},
      {"ab\\", "unexpected end of pattern after escape character '\\'"},
  };
  for (const auto& c : cases) {
    auto g = Glob::Compile(c.pattern);
    // Ends the test on an unexpected success, since the next line reads the error of a failed
    // result.
    ASSERT_FALSE(g.ok()) << c.pattern;
    EXPECT_EQ(g.error().Message(), c.error);
  }
}

// With a function, each match goes through three steps: the template is expanded, the function
// gets the expansion, and the format wraps the function's result. For "/([a-z]+)" with "/$1",
// Upper and "[%s]", the match "/api" becomes "/api", then "/API", then "[/API]"; "/42" holds no
// letters and is copied as it is. A second %s has no argument left and prints the Go-style MISSING
// mark.
TEST_F(PatternTest, ReplacePattern) {
  struct Case {
    std::string statement;
    std::string want;  // the attribute "msg" afterwards, or the run's result
  } cases[] = {
      {R"k(replace_pattern(attributes["msg"], "/user/([0-9]+)", "/user/{id}"))k", "/api/user/{id}/x"},
      {R"k(replace_pattern(attributes["msg"], "/user/([0-9]+)", "/user/$1-$1"))k", "/api/user/42-42/x"},
      {R"k(replace_pattern(attributes["msg"], "nomatch", "x"))k", "/api/user/42/x"},
      {R"k(replace_pattern(attributes["msg"], "(?<n>[0-9]+)", "<${n}>"))k", "/api/user/<42>/x"},
      {R"k(replace_pattern(attributes["msg"], "/([a-z]+)", "/$1", Upper, "[%s]"))k", "[/API][/USER]/42[/X]"},
      {R"k(replace_pattern(attributes["msg"], "[0-9]+", "$0", Upper, "%s-%s"))k", "/api/user/42-%!s(MISSING)/x"},
      // A format without a function plays no part.
      {R"k(replace_pattern(attributes["msg"], "42", "7", replacement_format = "%d"))k", "/api/user/7/x"},
  };
  for (const auto& c : cases) {
    // Written again for each row, because the editor changes the attribute in place.
    Attrs().PutStr("msg", "/api/user/42/x");
    // A failed run leaves the old text in place, so the table stops here instead of comparing a
    // value that was not replaced.
    ASSERT_EQ(Run(c.statement), "") << c.statement;
    EXPECT_EQ(Eval(R"k(attributes["msg"])k"), "string " + c.want) << c.statement;
  }
}

// The integer 12 is not turned into text even though "1" would match its digits, and an absent
// attribute is not created. "([a-z]+)$" finds "abc", so that is what Fail receives and reports.
// The Bad() row uses the pattern "x", which does not occur in the text: the replacement is read
// even when nothing matches, and its error is returned.
TEST_F(PatternTest, ReplacePatternLeavesOtherValuesAndFailuresUnchanged) {
  Attrs().PutInt("n", 12);
  Attrs().PutStr("msg", "token - abc");
  // Taken once for the whole table, since no row may change an attribute. A row that did would
  // also upset the comparisons of the rows after it.
  const std::string before = AttrsText();
  struct Case {
    std::string statement, result;
  } cases[] = {
      {R"k(replace_pattern(attributes["n"], "1", "x"))k", ""},
      {R"k(replace_pattern(attributes["absent"], "1", "x"))k", ""},
      {R"k(replace_pattern(attributes["msg"], "([a-z]+)$", "$1", Fail))k", "error: fail: abc"},
      {R"k(replace_pattern(attributes["msg"], "([a-z]+)$", "$1", AsMap))k", "error: the replacement value must be a string"},
      {R"k(replace_pattern(attributes["msg"], "([a-z]+)$", "$1", Upper, "%d"))k",
       "error: replacementFormat must be format string containing a single %s and no other format specifiers"},
      {R"k(replace_pattern(attributes["msg"], "x", Bad()))k",
       "error: error getting value in ktl.StandardStringGetter[ktltest.TransformContext]: bad function"},
      {R"k(replace_pattern(attributes["msg"], attributes["absent"], "x"))k",
       "error: the regex pattern supplied to replace_pattern '\"\"' is not a valid pattern: expected string but got "
       "nil"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.statement), c.result) << c.statement;
    EXPECT_EQ(AttrsText(), before) << c.statement;
  }
}

// The pattern covers the whole value, so the attribute ends up as the formatted replacement alone:
// "abc" becomes "ABC", and "hash:%s" makes "hash:ABC". "%s%s" passes the check, while an escaped
// percent sign next to a valid %s is refused.
TEST_F(PatternTest, ReplacementFormatCheck) {
  struct Case {
    std::string format;
    // The attribute afterwards with its type in front; empty when the format must be refused.
    std::string want;
  } cases[] = {
      {"hash:%s", "string hash:ABC"},
      {"%s%s", "string ABC%!s(MISSING)"},
      {"%d", ""},
      {"%s %d", ""},
      {"100%% %s", ""},
      {"nothing", ""},
      {"a\\n%s", ""},
  };
  for (const auto& c : cases) {
    Attrs().PutStr("msg", "abc");
    // The format is placed between the statement's quotes as it stands, so a row must already be
    // valid inside a statement string.
    std::string got = Run(R"(replace_pattern(attributes["msg"], "abc", "abc", Upper, ")" + c.format + R"("))");
    if (c.want.empty()) {
      EXPECT_EQ(got,
                "error: replacementFormat must be format string containing a single %s and no other format specifiers")
          << c.format;
      // A refused format leaves the attribute as it was.
      EXPECT_EQ(Eval(R"k(attributes["msg"])k"), "string abc");
    } else {
      EXPECT_EQ(got, "") << c.format;
      EXPECT_EQ(Eval(R"k(attributes["msg"])k"), c.want) << c.format;
    }
  }
}

// Literal patterns and modes are checked while the statement is parsed, so these errors come
// before anything runs. The row with both the mode "keys" and the pattern "(" reports the pattern,
// which shows that the pattern is compiled before the mode is checked. RE2 has no lookbehind,
// hence the error for "(?<=b)".
TEST_F(PatternTest, CreationErrors) {
  struct Case {
    std::string statement, error;
  } cases[] = {
      {R"k(replace_pattern(attributes["msg"], "(", "x"))k",
       "the regex pattern supplied to replace_pattern '\"(\"' is not a valid pattern: error parsing regexp: missing ): ("},
      {R"k(replace_all_patterns(attributes, "keys", "a", "b"))k", "invalid mode keys, must be either 'key' or 'value'"},
      {R"k(replace_all_patterns(attributes, "keys", "(", "b"))k",
       "the regex pattern supplied to replace_all_patterns '\"(\"' is not a valid pattern: error parsing regexp: "
       "missing ): ("},
      {R"k(replace_match(attributes["msg"], "[a-", "x"))k",
       "the regex pattern supplied to replace_match '\"[a-\"' is not a valid pattern: unexpected end of pattern in "
       "character class"},
      {R"k(replace_all_matches(attributes, "{a", "x"))k",
       "the regex pattern supplied to replace_all_matches '\"{a\"' is not a valid pattern: unclosed alternative "
       "group: missing '}'"},
      {R"k(IsMatch(name, "a(?<=b)"))k",
       "the regex pattern supplied to IsMatch '\"a(?<=b)\"' is not a valid pattern: error parsing regexp: invalid "
       "perl operator: (?<"},
  };
  for (const auto& c : cases) {
    // IsMatch gives a value and is parsed as an expression; the editors are parsed as statements.
    // rfind with position 0 tests for a prefix.
    std::string got = c.statement.rfind("IsMatch", 0) == 0 ? Eval(c.statement) : Run(c.statement);
    // Searches within the text because the parser and Run put their own words before the message.
    EXPECT_NE(got.find("couldn't create function: " + c.error), std::string::npos) << got;
  }
}

// A null argument record must give an error, not a crash. For the editors just the common part of
// the message is checked, for IsMatch the whole text.
TEST_F(PatternTest, RecordCheck) {
  for (const auto& f : PatternEditors()) {
    auto fn = f->CreateFunction(dyn::FunctionContext{}, nullptr);
    ASSERT_FALSE(fn.ok());
    EXPECT_NE(fn.error().Message().find("Factory args must be of type *"), std::string::npos);
  }
  auto fn = NewIsMatchFactory()->CreateFunction(dyn::FunctionContext{}, nullptr);
  EXPECT_EQ(fn.error().Message(), "IsMatchFactory args must be of type *IsMatchArguments[K]");
}

TEST_F(PatternTest, ReplaceAllPatterns) {
  // Clears first so that the keys come back in this order; the key tests below compare the order
  // as well as the names.
  auto reset = [&] {
    Attrs().Clear();
    Attrs().PutStr("old.a", "12");
    Attrs().PutInt("old.n", 12);
    Attrs().PutStr("keep", "1x");
    Attrs().PutStr("other", "z");
  };
  reset();
  // Value mode replaces inside strings, "12" to "one2" and "1x" to "onex"; the integer 12 keeps
  // its type and value.
  ASSERT_EQ(Run(R"k(replace_all_patterns(attributes, "value", "^1", "one"))k"), "");
  EXPECT_EQ(Eval(R"k(attributes["old.a"])k"), "string one2");
  EXPECT_EQ(Eval(R"k(attributes["old.n"])k"), "int64 12");
  EXPECT_EQ(Eval(R"k(attributes["keep"])k"), "string onex");

  reset();
  // Key mode rewrites names whatever the type of the value, and keeps entries that do not match.
  // Renamed entries stay at their old places.
  ASSERT_EQ(Run(R"k(replace_all_patterns(attributes, "key", "^old", "new"))k"), "");
  std::vector<std::string> keys;
  for (auto [k, v] : Attrs().All()) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"new.a", "new.n", "keep", "other"}));
  EXPECT_EQ(Eval(R"k(attributes["new.n"])k"), "int64 12");

  // Two keys renamed to one: one entry at the first one's place, with the later value.
  reset();
  // The two backslashes are still in the statement, whose parser makes them one, so the regex sees
  // an escaped dot and matches both "old.a" and "old.n".
  ASSERT_EQ(Run(R"k(replace_all_patterns(attributes, "key", "^old\\.[an]$", "x"))k"), "");
  keys.clear();
  for (auto [k, v] : Attrs().All()) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "keep", "other"}));
  EXPECT_EQ(Eval(R"k(attributes["x"])k"), "int64 12");

  // Function route: a failing value stays, a failing key is left out; neither is reported.
  reset();
  ASSERT_EQ(Run(R"k(replace_all_patterns(attributes, "value", "^[0-9]+$", "$0", Fail))k"), "");
  EXPECT_EQ(Eval(R"k(attributes["old.a"])k"), "string 12");
  // Goes on from the map of the step before, where the failing function changed nothing. In "1x"
  // the match is "x", which turns into "X" and then "<X>"; the "1" before it stays.
  ASSERT_EQ(Run(R"k(replace_all_patterns(attributes, "value", "x", "$0", Upper, "<%s>"))k"), "");
  EXPECT_EQ(Eval(R"k(attributes["keep"])k"), "string 1<X>");
  ASSERT_EQ(Run(R"k(replace_all_patterns(attributes, "key", "^old.n$", "$0", Fail))k"), "");
  // An absent attribute evaluates to nil, which Eval prints this way.
  EXPECT_EQ(Eval(R"k(attributes["old.n"])k"), "<nil> <nil>");
  EXPECT_EQ(Eval(R"k(attributes["old.a"])k"), "string 12");
  ASSERT_EQ(Run(R"k(replace_all_patterns(attributes, "key", "^k", "$0", Upper))k"), "");
  // Checks the type prefix alone, because the aim is that the key "keep" is now "Keep"; its value
  // was already changed above.
  EXPECT_EQ(Eval(R"k(attributes["Keep"])k").rfind("string", 0), 0u);
}

TEST_F(PatternTest, ReplaceMatchAndReplaceAllMatches) {
  Attrs().PutStr("route", "/api/users/7");
  Attrs().PutStr("r2", "/api/x");
  Attrs().PutStr("other", "/web/x");
  Attrs().PutInt("n", 1);
  // A glob must cover the whole value, so "api" leaves the route alone, while the regex of IsMatch
  // on the same value finds "api" inside it.
  ASSERT_EQ(Run(R"k(replace_match(attributes["route"], "api", "no"))k"), "");
  EXPECT_EQ(Eval(R"k(attributes["route"])k"), "string /api/users/7");
  EXPECT_EQ(Eval(R"k(IsMatch(attributes["route"], "api"))k"), "bool true");
  // A match replaces the whole value, not the part that '*' took.
  ASSERT_EQ(Run(R"k(replace_match(attributes["route"], "/api/*", "/api/..."))k"), "");
  EXPECT_EQ(Eval(R"k(attributes["route"])k"), "string /api/...");
  // '*' matches any text, yet the integer stays: values that are not strings are passed over.
  ASSERT_EQ(Run(R"k(replace_match(attributes["n"], "*", "x"))k"), "");
  EXPECT_EQ(Eval(R"k(attributes["n"])k"), "int64 1");
  // The replacement text goes to Upper first and into the format after that: "secret", "SECRET",
  // "h:SECRET".
  ASSERT_EQ(Run(R"k(replace_match(attributes["r2"], "/api/*", "secret", Upper, "h:%s"))k"), "");
  EXPECT_EQ(Eval(R"k(attributes["r2"])k"), "string h:SECRET");
  // The replacement is computed even when nothing matches, so its failures are reported.
  EXPECT_EQ(Run(R"k(replace_match(attributes["other"], "/api/*", "x", AsMap))k"),
            "error: replacement value is not a string");
  EXPECT_EQ(Run(R"k(replace_match(attributes["other"], "/api/*", "x", Fail))k"), "error: fail: x");

  Attrs().PutStr("r2", "/api/x");
  ASSERT_EQ(Run(R"k(replace_all_matches(attributes, "/api/*", "hidden"))k"), "");
  EXPECT_EQ(Eval(R"k(attributes["r2"])k"), "string hidden");
  EXPECT_EQ(Eval(R"k(attributes["route"])k"), "string hidden");
  EXPECT_EQ(Eval(R"k(attributes["other"])k"), "string /web/x");
  EXPECT_EQ(Eval(R"k(attributes["n"])k"), "int64 1");
}

// Patterns read from attributes are unknown at parse time, so a bad one gives an "error:" from the
// run instead of a "parse:". replace_match wraps a compile failure with the function name and the
// quoted pattern, whereas IsMatch returns the regex engine's message by itself.
TEST_F(PatternTest, DynamicPatterns) {
  Attrs().PutStr("route", "/api/users/7");
  Attrs().PutStr("glob", "/api/*");
  Attrs().PutStr("bad_glob", "[a-");
  Attrs().PutStr("re", "^/api/(\\w+)");
  Attrs().PutStr("bad_re", "(");
  for (int i = 0; i < 3; ++i) {  // the second and third runs come from the call site's cache
    EXPECT_EQ(Eval(R"k(IsMatch(attributes["route"], attributes["re"]))k"), "bool true");
    EXPECT_EQ(Run(R"k(replace_match(attributes["route"], attributes["bad_glob"], "x"))k"),
              "error: the regex pattern supplied to replace_match '\"[a-\"' is not a valid pattern: unexpected end of "
              "pattern in character class");
    EXPECT_EQ(Eval(R"k(IsMatch(attributes["route"], attributes["bad_re"]))k"), "error: error parsing regexp: missing ): (");
  }
  // The match is "/api/users" with group 1 "users", so the result is "<users>" followed by the
  // "/7" that was not matched.
  ASSERT_EQ(Run(R"k(replace_pattern(attributes["route"], attributes["re"], "<$1>"))k"), "");
  EXPECT_EQ(Eval(R"k(attributes["route"])k"), "string <users>/7");
  ASSERT_EQ(Run(R"k(replace_all_matches(attributes, attributes["glob"], "g"))k"), "");
  EXPECT_EQ(Eval(R"k(attributes["glob"])k"), "string g");  // matches itself
  // A pattern getter that fails: the glob family returns the getter's error unchanged.
  EXPECT_EQ(Run(R"k(replace_match(attributes["route"], attributes["absent"], "x"))k"),
            "error: expected string but got nil");
}

// An absent target is no match rather than an error. Other values are matched as text, so 200
// matches "^2". The dot takes "é" as one character, and (?i) folds case beyond ASCII.
TEST_F(PatternTest, IsMatch) {
  Attrs().PutInt("code", 200);
  Attrs().PutStr("s", "héllo");
  struct Case {
    std::string expression, want;
  } cases[] = {
      {R"k(IsMatch(attributes["absent"], "x"))k", "bool false"},
      {R"k(IsMatch(attributes["code"], "^2"))k", "bool true"},
      {R"k(IsMatch(attributes["code"], "^3"))k", "bool false"},
      {R"k(IsMatch(attributes["s"], "^h.llo$"))k", "bool true"},
      {R"k(IsMatch(attributes["s"], "(?i)HÉLLO"))k", "bool true"},
      {R"k(IsMatch(attributes, "\"s\""))k", "bool true"},  // a map is matched as its JSON text
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expression), c.want) << c.expression;
  // Unlike an absent target, an absent pattern is an error, reported in the invalid-pattern
  // message with an empty pattern.
  EXPECT_EQ(Eval(R"k(IsMatch(name, attributes["absent"]))k"),
            "error: the regex pattern supplied to IsMatch '\"\"' is not a valid pattern: expected string but got nil");
}

}  // namespace
}  // namespace kes::ktl::ktlfuncs
