/*
 * Checks the expression language from source text to result, mostly through tables of expressions
 * with the value or the exact error message they must give. Sources go through Compile and then,
 * where that is meant to succeed, through Run on an environment holding variables and functions.
 * Errors are tested by stage, since some mistakes must be caught when compiling and others only
 * when running. The later tests cover tree rewriting, size bounds, value formatting and reuse of
 * one machine over many runs.
 */
#include "collection/pkg/exprlang/exprlang.h"

#include <atomic>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::exprlang {
namespace {

using ::testing::HasSubstr;

// The environment most cases run on: a log-like record with nested maps and a list, a
// function that doubles, one that fails and one that counts its calls (to see short-circuits).
class ExprTest : public ::testing::Test {
 protected:
  ExprTest() {
    Map nested{{"x", Value::OfMap(Map{{"y", Value::String("z")}})}};
    // The table tests depend on this content: len(attributes) must be 7, one for each key here.
    // The list ends in nil so that nil in attributes.list is true, and so that index 2, which
    // exists, reads the same as index 3, which does not.
    Map attrs{{"logtag", Value::String("F")},
              {"n", Value::Int(3)},
              {"f", Value::Float(1.5)},
              {"list", Value::OfList(List{Value::Int(1), Value::String("a"), Value()})},
              {"nested", Value::OfMap(std::move(nested))},
              {"pattern", Value::String("^he")},
              {"badpattern", Value::String("(")}};
    env_.vars()["attributes"] = Value::OfMap(std::move(attrs));
    env_.vars()["$"] = Value::String("body");
    env_.vars()["name"] = Value::String("hello");
    // Checks its own arguments, because compilation counts arguments for the builtins alone; what
    // a call to an environment function passes is first seen here.
    env_.vars()["twice"] = Value::OfFunction([](std::span<const Value> a) -> Result<Value> {
      if (a.size() != 1 || a[0].kind() != Value::Kind::kInt) return NewError("twice wants one integer");
      return Value::Int(a[0].AsInt() * 2);
    });
    env_.vars()["fail"] = Value::OfFunction([](std::span<const Value>) -> Result<Value> { return NewError("boom"); });
    // Returns true and counts, so a test can see whether an operand ran even when the result would
    // be the same either way. It writes through the fixture and must not be called after the
    // fixture is gone.
    env_.vars()["hit"] = Value::OfFunction([this](std::span<const Value>) -> Result<Value> {
      ++hits_;
      return Value::Bool(true);
    });
  }

  // A compile error and a run error come back alike from here. Tests that must know which stage
  // failed call Compile and Run themselves.
  Result<Value> Eval(std::string_view src, std::initializer_list<Option> opts = {}) {
    auto p = Compile(src, opts);
    if (!p.ok()) return p.error();
    return p->Run(env_);
  }

  MapEnvironment env_;
  int hits_ = 0;
};

// The kind of want matters as well as its value: 7 / 2 expects a float, 1 + 2 * 3 an integer.
struct ValueCase {
  const char* src;
  Value want;
};

// Several cases are chosen so that another grouping would give another answer. 1 - 2 - 3 is -4
// from the left but 2 from the right; 2 * 3 % 4 is 2 from the left but 6 from the right; true ||
// false && false is true only if && binds tighter.
TEST_F(ExprTest, ValuesOperatorsAndPrecedence) {
  // Sources pass through two layers of escapes. Four backslashes in a plain C++ literal are two in
  // the expression and one in the pattern that RE2 sees. Some literals are split in two, as in
  // "\xc3\xa0" "b", because a C++ hex escape takes in each hex digit that follows and would
  // swallow the b. Text length is in bytes, so the accented letter in the len case counts twice: 1
  // + 2 + 3 = 6.
  const std::vector<ValueCase> cases = {
      // literals
      {"1", Value::Int(1)},
      {"1.5", Value::Float(1.5)},
      {"2e3", Value::Float(2000)},
      {"1.5e-1", Value::Float(0.15)},
      {"9223372036854775807", Value::Int(INT64_MAX)},
      {"'single'", Value::String("single")},
      {"\"double\"", Value::String("double")},
      {R"('it\'s')", Value::String("it's")},
      {R"("a\"b\\c\n")", Value::String("a\"b\\c\n")},
      {R"('\x41\u00e9')", Value::String("A\xc3\xa9")},
      {"'dé'", Value::String("d\xc3\xa9")},
      {"true", Value::Bool(true)},
      {"false", Value::Bool(false)},
      {"nil", Value()},
      // arithmetic and precedence
      {"1 + 2 * 3", Value::Int(7)},
      {"(1 + 2) * 3", Value::Int(9)},
      {"1 - 2 - 3", Value::Int(-4)},
      {"2 * 3 % 4", Value::Int(2)},
      {"7 % 3", Value::Int(1)},
      {"-7 % 3", Value::Int(-1)},
      {"7 % -1", Value::Int(0)},
      {"7 / 2", Value::Float(3.5)},
      {"1 / 0", Value::Float(std::numeric_limits<double>::infinity())},
      {"-2 * 3", Value::Int(-6)},
      {"- -2", Value::Int(2)},
      {"-1.5", Value::Float(-1.5)},
      {"1 + 1.5", Value::Float(2.5)},
      {"'a' + 'b' + 'c'", Value::String("abc")},
      // comparisons
      {"1 == 1.0", Value::Bool(true)},
      {"1 == '1'", Value::Bool(false)},
      {"nil == nil", Value::Bool(true)},
      {"nil == 0", Value::Bool(false)},
      {"'a' != 'b'", Value::Bool(true)},
      {"'a' < 'b'", Value::Bool(true)},
      {"'b' <= 'a'", Value::Bool(false)},
      {"2 >= 2", Value::Bool(true)},
      {"2 > 1.5", Value::Bool(true)},
      {"1 < 2 == true", Value::Bool(true)},
      {"1 + 1 == 2", Value::Bool(true)},
      // logic: && binds tighter than ||, words and symbols alike, ! before ==
      {"true || false && false", Value::Bool(true)},
      {"(true || false) && false", Value::Bool(false)},
      {"true or false and false", Value::Bool(true)},
      {"not true or true", Value::Bool(true)},
      {"!true == false", Value::Bool(true)},
      {"!!true", Value::Bool(true)},
      // ?: groups to the right and binds loosest
      {"true ? 1 : 2", Value::Int(1)},
      {"false ? 1 : true ? 2 : 3", Value::Int(2)},
      {"1 > 2 || false ? 'y' : 'n'", Value::String("n")},
      // names, fields, indexes; missing gives nil
      {"$", Value::String("body")},
      {"attributes.logtag == 'F'", Value::Bool(true)},
      {"attributes['logtag']", Value::String("F")},
      {"attributes['log' + 'tag']", Value::String("F")},
      {"attributes.nested.x.y", Value::String("z")},
      {"attributes.nested['x'].y", Value::String("z")},
      {"attributes.missing", Value()},
      {"attributes.missing.deeper[3]", Value()},
      {"missing", Value()},
      {"missing == nil", Value::Bool(true)},
      {"attributes.list[1]", Value::String("a")},
      {"attributes.list[2]", Value()},
      {"attributes.list[3]", Value()},
      {"attributes.list[-1]", Value()},
      {"attributes.in", Value()},  // reserved words may name fields
      // in
      {"'logtag' in attributes", Value::Bool(true)},
      {"'zz' in attributes", Value::Bool(false)},
      {"nil in attributes", Value::Bool(false)},
      {"1 in attributes.list", Value::Bool(true)},
      {"1.0 in attributes.list", Value::Bool(true)},
      {"nil in attributes.list", Value::Bool(true)},
      {"'b' in attributes.list", Value::Bool(false)},
      {"'q' in missing", Value::Bool(false)},
      // text operators; nil on the left is false
      {"'hello' contains 'ell'", Value::Bool(true)},
      {"'hello' contains 'xyz'", Value::Bool(false)},
      {"name startsWith 'he'", Value::Bool(true)},
      {"name endsWith 'lo'", Value::Bool(true)},
      {"name endsWith 'he'", Value::Bool(false)},
      {"missing contains 'a'", Value::Bool(false)},
      {"missing startsWith 'a'", Value::Bool(false)},
      {"'abc' matches '^a'", Value::Bool(true)},
      {"'abc' matches 'b'", Value::Bool(true)},
      {"'abc' matches '^b'", Value::Bool(false)},
      {"missing matches 'a'", Value::Bool(false)},
      {"name matches attributes.pattern", Value::Bool(true)},
      {"'she' matches attributes.pattern", Value::Bool(false)},
      {"'x1' matches '(?<d>\\\\d)'", Value::Bool(true)},
      // builtins and environment functions
      {"len('h\xc3\xa9llo')", Value::Int(6)},
      {"len(attributes.list)", Value::Int(3)},
      {"len(attributes)", Value::Int(7)},
      {"len(nil)", Value::Int(0)},
      {"lower('\xc3\x80' + 'B')", Value::String("\xc3\xa0" "b")},
      {"upper('stra\xc3\x9f" "e')", Value::String("STRA\xc3\x9f" "E")},
      {"lower(name) == 'hello'", Value::Bool(true)},
      {"twice(21)", Value::Int(42)},
      {"twice(attributes.n) + 1", Value::Int(7)},
  };
  for (const auto& c : cases) {
    auto got = Eval(c.src);
    // Leaves the test at the first expression that fails, because the checks below read *got. A
    // wrong value, in contrast, is reported and the loop goes on.
    ASSERT_OK(got) << c.src;
    EXPECT_TRUE(*got == c.want) << c.src << ": got " << FormatValue(*got) << " (" << TypeName(*got) << "), want "
                                << FormatValue(c.want) << " (" << TypeName(c.want) << ")";
    EXPECT_EQ(got->kind(), c.want.kind()) << c.src;  // 1 == 1.0, but the kind must be the one expected
  }
}

// want is the complete message, column included, so a change of wording or position shows up here.
struct ErrorCase {
  const char* src;
  const char* want;
};

// Columns count from 1 and point at the trouble: "1 +" is three characters long, so the missing
// operand is reported at column 4. An unterminated string is reported at its opening quote, a bad
// escape at its backslash. The integer 9223372036854775808 is one above the int64 maximum. For a
// literal pattern the column is that of the pattern, 11 in x matches '(', not that of the
// operator.
TEST_F(ExprTest, CompileErrors) {
  const std::vector<ErrorCase> cases = {
      {"", "empty expression"},
      {"   ", "empty expression"},
      {"1 +", "unexpected end of expression at column 4"},
      {"(1", "expected ')' but found end of expression at column 3"},
      {"a[1", "expected ']' but found end of expression at column 4"},
      {"f(1 2)", "expected ')' but found '2' at column 5"},
      {"1 2", "unexpected '2' at column 3"},
      {")", "unexpected ')' at column 1"},
      {"in", "unexpected 'in' at column 1"},
      {"a = 1", "unexpected character '=' at column 3"},
      {"a & b", "unexpected character '&' at column 3"},
      {"a @ b", "unexpected character '@' at column 3"},
      {"a \x01", "unexpected byte 0x01 at column 3"},
      {"'abc", "unterminated string at column 1"},
      {"'abc\\", "unterminated string at column 1"},
      {R"('\q')", R"(invalid escape '\q' in string at column 2)"},
      {R"('\x4')", R"(invalid escape '\x' in string at column 2)"},
      {R"('\ud800')", R"(invalid escape '\u' in string: surrogate half at column 2)"},
      {"9223372036854775808", "integer literal 9223372036854775808 out of range at column 1"},
      {"1e", "invalid number '1e' at column 1"},
      {"12abc", "invalid number '12a' at column 1"},
      {"a.1", "expected a name after '.' but found '1' at column 3"},
      {"a.b(1)", "unexpected '(' at column 4"},
      {"true ? 1", "expected ':' but found end of expression at column 9"},
      {"len(1, 2)", "len expects 1 argument, got 2 at column 1"},
      {"lower()", "lower expects 1 argument, got 0 at column 1"},
      {"x matches 1", "matches: pattern must be a string, got int64 at column 11"},
      {"x matches '('", "invalid pattern in matches at column 11: error parsing regexp: missing ): ("},
  };
  for (const auto& c : cases) {
    // Nothing is run here, so the mistake has to be found from the source alone, without knowing
    // the variables.
    auto p = Compile(c.src);
    ASSERT_FALSE(p.ok()) << c.src;
    EXPECT_EQ(p.error().Message(), c.want) << c.src;
  }
}

// The column is that of the operator, bracket, dot or call that failed, not of the operand: 1 +
// 'a' fails at column 3. A word operator is reported under its symbol, so "true and 1" complains
// about &&. A pattern computed at run time is reported at the matches operator, column 6, unlike a
// literal one. An error from an environment function keeps its own text and gains the column of
// the call.
TEST_F(ExprTest, RunErrors) {
  // The overflow cases sit just past the int64 range: 4611686018427387904 * 2 is one above the
  // maximum, and -9223372036854775807 - 2 is one below the minimum. The minimum has to be computed
  // as -9223372036854775807 - 1, because the minus sign is an operator and the digits after it
  // must fit on their own. Negating that result overflows again.
  const std::vector<ErrorCase> cases = {
      {"1 + 'a'", "invalid operation: int64 + string at column 3"},
      {"'a' - 'b'", "invalid operation: string - string at column 5"},
      {"nil + 1", "invalid operation: nil + int64 at column 5"},
      {"'a' < 1", "invalid operation: string < int64 at column 5"},
      {"missing > 1", "invalid operation: nil > int64 at column 9"},
      {"1 && true", "operand of && must be bool, got int64 at column 3"},
      {"true and 1", "operand of && must be bool, got int64 at column 6"},
      {"false || 'x'", "operand of || must be bool, got string at column 7"},
      {"missing || true", "operand of || must be bool, got nil at column 9"},
      {"!1", "operand of ! must be bool, got int64 at column 1"},
      {"not missing", "operand of ! must be bool, got nil at column 1"},
      {"-'a'", "invalid operation: -string at column 1"},
      {"1 ? 2 : 3", "condition of ?: must be bool, got int64 at column 3"},
      {"1 % 0", "integer modulo by zero at column 3"},
      {"1.5 % 1", "invalid operation: float64 % int64 at column 5"},
      {"9223372036854775807 + 1", "integer overflow in + at column 21"},
      {"-9223372036854775807 - 2", "integer overflow in - at column 22"},
      {"4611686018427387904 * 2", "integer overflow in * at column 21"},
      {"-(-9223372036854775807 - 1)", "integer overflow in - at column 1"},
      {"attributes.n.x", "cannot read field 'x' of int64 at column 13"},
      {"name[0]", "cannot index string at column 5"},
      {"attributes[1]", "map key must be a string, got int64 at column 11"},
      {"attributes.list['a']", "list index must be an integer, got string at column 16"},
      {"1 in 'abc'", "invalid operation: int64 in string at column 3"},
      {"1 in attributes", "invalid operation: int64 in map at column 3"},
      {"1 matches 'a'", "matches: left operand must be a string, got int64 at column 3"},
      {"name matches attributes.n", "matches: pattern must be a string, got int64 at column 6"},
      {"name matches attributes.badpattern",
       "invalid pattern in matches at column 6: error parsing regexp: missing ): ("},
      {"1 contains 'a'", "contains: left operand must be a string, got int64 at column 3"},
      {"'a' startsWith 1", "startsWith: right operand must be a string, got int64 at column 5"},
      {"lower(1)", "lower: argument must be a string, got int64 at column 1"},
      {"upper(missing)", "upper: argument must be a string, got nil at column 1"},
      {"len(1)", "len: invalid argument of type int64 at column 1"},
      {"nofunc(1)", "unknown function nofunc at column 1"},
      {"name(1)", "unknown function name at column 1"},
      {"fail()", "boom at column 1"},
      {"1 + twice('a')", "twice wants one integer at column 5"},
  };
  for (const auto& c : cases) {
    auto p = Compile(c.src);
    // Each source must compile, even 1 + 'a' with its two constants: a type mismatch is left to
    // the run, so it fails only if it is evaluated.
    ASSERT_OK(p) << c.src;
    auto got = p->Run(env_);
    ASSERT_FALSE(got.ok()) << c.src << " gave " << FormatValue(*got);
    EXPECT_EQ(got.error().Message(), c.want) << c.src;
  }
}

// The value alone cannot prove that an operand was skipped, so the number of hit() calls is
// checked too. hit() || hit() is true after one call or two; a count of 1 shows that the second
// did not run.
TEST_F(ExprTest, ShortCircuitEvaluatesOnlyWhatDecides) {
  struct Case {
    const char* src;
    Value want;
    // How often hit() must have run by the end of the evaluation.
    int hits;
  };
  const std::vector<Case> cases = {
      {"false && hit()", Value::Bool(false), 0},
      {"true || hit()", Value::Bool(true), 0},
      {"true && hit()", Value::Bool(true), 1},
      {"false || hit()", Value::Bool(true), 1},
      {"hit() || hit()", Value::Bool(true), 1},
      {"false ? hit() : 1", Value::Int(1), 0},
      {"true ? 1 : hit()", Value::Int(1), 0},
      // the operand that is not evaluated cannot fail
      {"false && 1 + 'a'", Value::Bool(false), 0},
      {"true || fail()", Value::Bool(true), 0},
      {"false and missing.x", Value::Bool(false), 0},
      {"true ? 'ok' : fail()", Value::String("ok"), 0},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so the count would otherwise carry over from the case before.
    hits_ = 0;
    auto got = Eval(c.src);
    ASSERT_OK(got) << c.src;
    EXPECT_TRUE(*got == c.want) << c.src << ": " << FormatValue(*got);
    EXPECT_EQ(hits_, c.hits) << c.src;
  }
}

// Covers both places where the boolean option acts. When the operators show that no boolean can
// come out, compilation fails; when one might, the check waits for the result. x + 1 is described
// as a number or string because + also joins texts. x ? 1 : 'a' is refused since neither branch is
// a boolean, while x ? true : 1 is accepted and fails only when x is false and the result is 1.
TEST_F(ExprTest, BooleanOption) {
  // Provably not a boolean: refused when compiling.
  const std::vector<ErrorCase> refused = {
      {"1", "expected bool, but expression returns int64"},
      {"nil", "expected bool, but expression returns nil"},
      {"'a' + 'b'", "expected bool, but expression returns string"},
      {"x / 2", "expected bool, but expression returns float64"},
      {"x % 2", "expected bool, but expression returns int64"},
      {"x + 1", "expected bool, but expression returns a number or string"},
      {"-x", "expected bool, but expression returns a number"},
      {"len(x)", "expected bool, but expression returns int64"},
      {"upper(x)", "expected bool, but expression returns string"},
      {"x ? 1 : 'a'", "expected bool, but expression returns a non-boolean value"},
      {"(((2.5)))", "expected bool, but expression returns float64"},
  };
  // x is not defined anywhere in this half, which is fine because nothing is run.
  for (const auto& c : refused) {
    auto p = Compile(c.src, {AsBool()});
    ASSERT_FALSE(p.ok()) << c.src;
    EXPECT_EQ(p.error().Message(), c.want) << c.src;
    EXPECT_OK(Compile(c.src)) << c.src;  // fine without the option
  }
  // Possibly a boolean: compiled, and the result checked when run.
  struct RunCase {
    const char* src;
    // Bound to x before the run; the case that reads missing leaves it unused.
    Value x;
    const char* err;  // nullptr: the result is x == 1 or the value of the expression
  };
  const std::vector<RunCase> runs = {
      {"x", Value::Bool(true), nullptr},
      {"x", Value::Int(1), "expected bool, but got int64"},
      {"x", Value(), "expected bool, but got nil"},
      {"missing", Value(), "expected bool, but got nil"},
      {"f(x)", Value::String("s"), "expected bool, but got string"},
      {"x ? true : 1", Value::Bool(true), nullptr},
      {"x ? true : 1", Value::Bool(false), "expected bool, but got int64"},
      {"x == 1", Value::Int(1), nullptr},
      {"x.y", Value::OfMap(Map{{"y", Value::Bool(false)}}), nullptr},
  };
  for (const auto& c : runs) {
    auto p = Compile(c.src, {AsBool()});
    ASSERT_OK(p) << c.src;
    // A new environment for each case keeps x from leaking into the next. The variable missing is
    // left undefined and so reads as nil.
    MapEnvironment env;
    env.vars()["x"] = c.x;
    // Hands its argument back, so the compiler cannot tell what f(x) returns and has to leave the
    // check to the run. Cases must pass it an argument.
    env.vars()["f"] = Value::OfFunction([](std::span<const Value> a) -> Result<Value> { return a[0]; });
    auto got = p->Run(env);
    if (c.err == nullptr) {
      ASSERT_OK(got) << c.src;
      // The kind is what counts, not the truth value: x.y yields false here and still passes.
      EXPECT_TRUE(got->IsBool()) << c.src;
    } else {
      ASSERT_FALSE(got.ok()) << c.src;
      EXPECT_EQ(got.error().Message(), c.err) << c.src;
    }
  }
}

// The rewrite the log pipeline applies: calls of env(...) go to os_env_func; a plain name env stays.
TEST_F(ExprTest, PatchRewritesTheTreeBeforeCompiling) {
  // The test on kind matters because the source also uses env as a plain variable, which carries
  // the same name and would be renamed too. Only the name changes; the children stay, as Walk
  // requires.
  auto rewrite = Patch([](Node& n) {
    if (n.kind == NodeKind::kCall && n.name == "env") n.name = "os_env_func";
  });
  auto p = Compile("env('HOME') + '-' + env", {rewrite});
  ASSERT_OK(p);
  MapEnvironment env;
  // A text, not a function, so a call to env that escaped the rewrite would fail instead of
  // passing unnoticed.
  env.vars()["env"] = Value::String("plain");
  env.vars()["os_env_func"] = Value::OfFunction([](std::span<const Value> a) -> Result<Value> {
    return Value::String("v:" + a[0].AsString());
  });
  auto got = p->Run(env);
  ASSERT_OK(got);
  EXPECT_EQ(got->AsString(), "v:HOME-plain");
  // The source text stays as written; the rewrite shows in the tree alone.
  EXPECT_EQ(p->Source(), "env('HOME') + '-' + env");
  // The kept tree shows the rewrite: (os_env_func('HOME') + '-') + env.
  const Node& root = p->Ast();
  ASSERT_EQ(root.kind, NodeKind::kBinary);
  EXPECT_EQ(root.op, Op::kAdd);
  const Node& call = *root.children[0]->children[0];
  EXPECT_EQ(call.kind, NodeKind::kCall);
  EXPECT_EQ(call.name, "os_env_func");
  ASSERT_EQ(call.children.size(), 1u);
  EXPECT_EQ(call.children[0]->literal.AsString(), "HOME");
  EXPECT_EQ(root.children[1]->kind, NodeKind::kIdentifier);
  EXPECT_EQ(root.children[1]->name, "env");
  // pos counts bytes from 0, so the last env, the 21st character of the source, is at 20. Error
  // messages count from 1.
  EXPECT_EQ(root.children[1]->pos, 20u);
}

// Tries both sides of each depth limit, so that moving it by a single level in either direction
// breaks a case.
TEST(ExprBoundsTest, LengthAndDepthAreBounded) {
  // Spaces alone would otherwise give "empty expression", so the message below also shows that the
  // length is checked before the content.
  const std::string too_long(kMaxSourceLength + 1, ' ');
  auto p = Compile(too_long);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "expression too long: 16385 bytes (limit 16384)");

  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string src;
    bool ok;
  };
  // Compared as a part of the message, because the full text goes on with a column that differs
  // from case to case.
  const std::string deep = "nested too deeply (limit 100 levels)";
  // The innermost operand is a level of its own: 99 parentheses around 1 make 100 levels and pass,
  // 100 make 101 and fail. An empty call is itself the innermost level, so 100 nested f() still
  // pass and 101 do not. The last four sources have at most 16001 bytes, below the length limit,
  // so depth is what refuses them. Three of them are also incomplete, which means the depth error
  // has to come before any complaint about their missing end.
  const std::vector<Case> cases = {
      // parentheses: the whole expression is one level, each pair adds one
      {repeat("(", 99) + "1" + repeat(")", 99), true},
      {repeat("(", 100) + "1" + repeat(")", 100), false},
      // a left-leaning chain of 100 operands is 100 levels high
      {"1" + repeat("+1", 99), true},
      {"1" + repeat("+1", 100), false},
      {"true" + repeat(" && true", 100), false},
      {repeat("!", 99) + "true", true},
      {repeat("!", 100) + "true", false},
      {repeat("-", 100) + "1", false},
      {"a" + repeat(".b", 99), true},
      {"a" + repeat(".b", 100), false},
      {"a" + repeat("[0]", 100), false},
      {repeat("true ? 1 : ", 100) + "2", false},
      {repeat("f(", 100) + repeat(")", 100), true},
      {repeat("f(", 101) + repeat(")", 101), false},
      // far past the bound: refused without exhausting the stack
      {repeat("(", 8000), false},
      {repeat("-", 16000), false},
      {repeat("a[", 5000), false},
      {"1" + repeat("*1", 8000), false},
  };
  for (const auto& c : cases) {
    auto r = Compile(c.src);
    // The printed source is cut to 40 characters, as some run to thousands of bytes.
    EXPECT_EQ(r.ok(), c.ok) << c.src.substr(0, 40) << "... (" << c.src.size() << " bytes)";
    if (!r.ok()) {
      EXPECT_THAT(r.error().Message(), HasSubstr(deep)) << c.src.substr(0, 40);
    }
  }
  // Wide but shallow: many arguments at one level is fine.
  std::string wide = "f(" + repeat("1,", 4000) + "1)";
  // The source is 8004 bytes long, below the length limit, and its 4001 arguments are all children
  // of one call, so the tree has two levels.
  auto w = Compile(wide);
  ASSERT_OK(w);
  MapEnvironment env;
  env.vars()["f"] = Value::OfFunction([](std::span<const Value> a) -> Result<Value> {
    return Value::Int(static_cast<int64_t>(a.size()));
  });
  auto got = w->Run(env);
  ASSERT_OK(got);
  EXPECT_EQ(got->AsInt(), 4001);
}

// Checks the text form, the type names and the equality that the tables above rely on for
// comparing and reporting.
TEST(ExprValueTest, FormatAndTypeNames) {
  // Keys are given in the order b, a, c but must be printed as a, b, c, so the output does not
  // depend on how the map was written.
  const Value m = Value::OfMap(Map{{"b", Value::OfList(List{Value::String("x"), Value::Float(1.5), Value()})},
                                   {"a", Value::Int(-1)},
                                   {"c", Value::Bool(true)}});
  EXPECT_EQ(FormatValue(m), "map[a:-1 b:[x 1.5 <nil>] c:true]");
  EXPECT_EQ(FormatValue(Value::Float(1e21)), "1e+21");
  EXPECT_EQ(FormatValue(Value::Float(std::nan(""))), "NaN");
  // An empty function is enough, since formatting does not call it.
  EXPECT_EQ(FormatValue(Value::OfFunction({})), "func");
  EXPECT_EQ(TypeName(m), "map");
  // A list made from a null pointer keeps the kind list and reads as having no elements, so
  // callers need no null check.
  EXPECT_EQ(TypeName(Value::OfList(nullptr)), "list");
  EXPECT_EQ(Value::OfList(nullptr).AsList().size(), 0u);
  // Deep equality of lists and maps; 1 == 1.0 inside them too; NaN never equals itself.
  EXPECT_TRUE(Value::OfList(List{Value::Int(1)}) == Value::OfList(List{Value::Float(1)}));
  EXPECT_FALSE(Value::OfMap(Map{{"a", Value::Int(1)}}) == Value::OfMap(Map{{"a", Value::Int(2)}}));
  EXPECT_FALSE(Value::Float(std::nan("")) == Value::Float(std::nan("")));
}

// The machine's stack is private, so the test judges it by results: anything left over from one
// run could show up as a wrong value or an error in the next.
TEST(ExprMachineTest, OneMachineServesManyRunsAndIsEmptiedAfterEach) {
  auto p = Compile("x.y + 1");
  ASSERT_OK(p);
  // Held for the whole test and given back to the pool at its end, so the runs below share one
  // stack.
  PooledMachine m;
  for (int i = 0; i < 100; ++i) {
    MapEnvironment env;
    env.vars()["x"] = Value::OfMap(Map{{"y", Value::Int(i)}});
    // The environment changes on each turn while program and machine stay, so the result must
    // follow i: 1 on the first run, 100 on the last.
    auto got = p->Run(*m, env);
    ASSERT_OK(got);
    EXPECT_EQ(got->AsInt(), i + 1);
  }
  // A failed run leaves the machine usable.
  MapEnvironment bad;
  // Without x, x.y is nil and nil + 1 fails partway through the program, when operands have
  // already been worked out. The next run uses the same machine and must still give 41 + 1 = 42.
  EXPECT_FALSE(p->Run(*m, bad).ok());
  MapEnvironment good;
  good.vars()["x"] = Value::OfMap(Map{{"y", Value::Int(41)}});
  auto got = p->Run(*m, good);
  ASSERT_OK(got);
  EXPECT_EQ(got->AsInt(), 42);
}

}  // namespace
}  // namespace kes::exprlang
