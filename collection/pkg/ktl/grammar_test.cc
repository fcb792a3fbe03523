/*
 * Parses short texts of the language and pins the tree, error, position or path list that comes
 * back. The P overloads flatten a tree into one string, each handling one node type and calling
 * the overloads for its children, so whole structures are compared by string equality. Error cases
 * go through ParseError, which joins parsing with the check that runs on a finished tree. The
 * later tests cover limits, positions, path collection, lambda scopes and operator names.
 */
#include "collection/pkg/ktl/grammar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/testmain/status_matchers.h"

namespace kes::ktl::grammar {
namespace {

// A compact written form of a tree, so that tests compare whole structures in one line.
std::string P(const ValueNode& v);
// The printers are mutually recursive: a lambda inside a value can have a boolean expression as
// its body, which holds values again.
std::string P(const BooleanExpression& e);
std::string P(const MathExpression& m);

std::string P(const Call& c) {
  std::string s = c.function + "(";
  for (size_t i = 0; i < c.arguments.size(); ++i) {
    if (i > 0) s += ", ";
    const auto& a = c.arguments[i];
    if (!a.name.empty()) s += a.name + "=";
    // An argument without a value must carry function_name, which is dereferenced unchecked. In
    // f(Sha256, SHA256) the first prints as fn:Sha256, the second has a value and prints as
    // enum:SHA256.
    s += a.value ? P(*a.value) : "fn:" + *a.function_name;
  }
  s += ")";
  for (const auto& k : c.keys) s += "[" + (k->string_value ? "s:" + *k->string_value : k->int_value ? "i:" + std::to_string(*k->int_value) : "m:" + P(*k->math_expression)) + "]";
  return s;
}

// The bar shows that the first name was taken as the context and not as a field: "resource .
// attributes" gives path(resource|attributes).
std::string P(const PathNode& p) {
  std::string s = "path(";
  if (!p.context.empty()) s += p.context + "|";
  for (size_t i = 0; i < p.fields.size(); ++i) {
    if (i > 0) s += ".";
    s += p.fields[i].name;
    for (const auto& k : p.fields[i].keys) {
      s += "[" + (k->string_value ? "s:" + *k->string_value : k->int_value ? "i:" + std::to_string(*k->int_value) : "m:" + P(*k->math_expression)) + "]";
    }
  }
  return s + ")";
}

std::string P(const MathExprLiteral& l) {
  if (l.editor) return "ed:" + P(*l.editor);
  if (l.converter) return "cv:" + P(*l.converter);
  if (l.float_value) return "f:" + std::to_string(*l.float_value);
  if (l.int_value) return "i:" + std::to_string(*l.int_value);
  return P(*l.path);
}

std::string P(const MathValue& v) {
  std::string s = v.unary_op ? std::string(MathOpString(*v.unary_op)) : "";
  return s + (v.literal ? P(*v.literal) : "(" + P(*v.sub_expression) + ")");
}

// An AddSubTerm is a chain of products and the expression is a chain of sums over such terms. For
// 1 + 2 * 3 the left term is i:1 and the right side holds + with the term i:2 * i:3. A sum inside
// a product needs its own parentheses, so the flat text stays unambiguous.
std::string P(const MathExpression& m) {
  auto term = [](const AddSubTerm& t) {
    std::string s = P(*t.left);
    for (const auto& [op, v] : t.right) s += " " + std::string(MathOpString(op)) + " " + P(*v);
    return s;
  };
  std::string s = "math(" + term(*m.left);
  for (const auto& [op, t] : m.right) s += " " + std::string(MathOpString(op)) + " " + term(*t);
  return s + ")";
}

// Forms are tested in turn and the list is the fallback, so a new form of ValueNode needs its own
// test before the last lines.
std::string P(const ValueNode& v) {
  if (v.is_nil) return "nil";
  if (v.literal) return P(*v.literal);
  if (v.lambda) {
    std::string s = "lambda(";
    for (size_t i = 0; i < v.lambda->params.size(); ++i) s += (i > 0 ? "," : "") + v.lambda->params[i];
    s += ")=>";
    return s + (v.lambda->body.value ? P(*v.lambda->body.value) : "{" + P(*v.lambda->body.expr) + "}");
  }
  if (v.math_expression) return P(*v.math_expression);
  if (v.bytes) {
    std::string s = "bytes:";
    // Reading through unsigned char keeps bytes above 127 positive, so 0x0aFF prints as 10,255, in
    // the expected tree.
    for (unsigned char c : *v.bytes) s += std::to_string(c) + ",";
    return s;
  }
  if (v.string_value) return "\"" + *v.string_value + "\"";
  if (v.bool_value) return *v.bool_value ? "true" : "false";
  if (v.enum_symbol) return "enum:" + *v.enum_symbol;
  if (v.map) {
    std::string s = "{";
    for (const auto& i : *v.map) s += i.key + ":" + P(*i.value) + ";";
    return s + "}";
  }
  std::string s = "[";
  for (const auto& e : *v.list) s += P(*e) + ";";
  return s + "]";
}

std::string P(const BooleanValue& b) {
  std::string s = b.negation ? "not " : "";
  if (b.comparison) {
    return s + "(" + P(*b.comparison->left) + " " + std::string(CompareOpString(b.comparison->op)) + " " +
           P(*b.comparison->right) + ")";
  }
  // The converter goes straight to the Call overload, so IsString(x) as a condition prints without
  // the cv: mark it has as a value.
  if (b.const_expr) return s + (b.const_expr->boolean ? (*b.const_expr->boolean ? "true" : "false") : P(*b.const_expr->converter));
  return s + "{" + P(*b.sub_expr) + "}";
}

// "and" binds tighter than "or": a == 1 or b == 2 and c == 3 has a == 1 as its left term and one
// right term holding both other comparisons. Braces appear where a sub-expression was
// parenthesised.
std::string P(const BooleanExpression& e) {
  auto term = [](const Term& t) {
    std::string s = P(*t.left);
    for (const auto& r : t.right) s += " and " + P(*r);
    return s;
  };
  std::string s = term(*e.left);
  for (const auto& r : e.right) s += " or " + term(*r);
  return s;
}

std::string P(const ParsedStatement& s) {
  std::string out = s.editor ? P(*s.editor) : "cv:" + P(*s.converter);
  if (s.where_clause) out += " where " + P(*s.where_clause);
  return out;
}

struct TreeCase {
  std::string text;
  std::string tree;
};

// The cases also pin that spaces inside a converter name or around a dot are dropped, and that nil
// is a keyword while nil_value is an ordinary path.
TEST(GrammarTest, StatementTrees) {
  const TreeCase cases[] = {
      {R"(set(attributes["k"], "v") where name == "x")", R"(set(path(attributes[s:k]), "v") where (path(name) eq "x"))"},
      {"set(x, 1)", "set(path(x), i:1)"},
      {"set(y, Is Match(x, \"a\"))", R"(set(path(y), cv:IsMatch(path(x), "a")))"},
      {"set(resource . attributes, nil)", "set(path(resource|attributes), nil)"},
      {"set(x, Split(a, \",\")[1])", R"(set(path(x), cv:Split(path(a), ",")[i:1]))"},
      {"set(x, a[Len(a) - 1])", "set(path(x), path(a[m:math(cv:Len(path(a)) - i:1)]))"},
      {"replace(max_len=5, x)", "replace(max_len=i:5, path(x))"},
      {"f(Sha256, SHA256)", "f(fn:Sha256, enum:SHA256)"},
      {"set(notes, nil_value)", "set(path(notes), path(nil_value))"},
      {"set(x, -1.5)", "set(path(x), math(-f:1.500000))"},
  };
  for (const auto& c : cases) {
    auto r = ParseStatementText(c.text);
    ASSERT_OK(r) << c.text;
    EXPECT_EQ(P(**r), c.tree) << c.text;
    EXPECT_OK(CheckForCustomError(**r)) << c.text;
  }
}

// An opening parenthesis is ambiguous: (x) => x must become a lambda and (x) * 2 a grouped
// sub-expression. Other cases pin loose commas in lists and maps, a leading zero meaning octal
// (010 is 8), and upper-case TRUE being an enum symbol rather than a boolean.
TEST(GrammarTest, ValueAndConditionTrees) {
  const TreeCase values[] = {
      {"x", "path(x)"},
      {"Concat(a, b)", "cv:Concat(path(a), path(b))"},
      {"x + 1", "math(path(x) + i:1)"},
      {"1 + 2 * 3", "math(i:1 + i:2 * i:3)"},
      {"-(a + b) / 3", "math(-(math(path(a) + path(b))) / i:3)"},
      {"(x) => x", "lambda(x)=>path(x)"},
      {"(x) * 2", "math((math(path(x))) * i:2)"},
      {"(a, _) => a > 1", "lambda(a,_)=>{(path(a) gt i:1)}"},
      {"[1 2]", "[i:1;i:2;]"},
      {"[, 1]", "[i:1;]"},
      {R"({"a": 1 "b": 2,})", "{a:i:1;b:i:2;}"},
      {"010", "i:8"},
      {"1.", "f:1.000000"},
      {".5e1", "f:5.000000"},
      {"0x0aFF", "bytes:10,255,"},
      {R"("a\"b\x41\u00e9")", "\"a\"bA\xc3\xa9\""},
      {"TRUE", "enum:TRUE"},
      {"SPAN_KIND_SERVER", "enum:SPAN_KIND_SERVER"},
  };
  for (const auto& c : values) {
    auto r = ParseValueText(c.text);
    ASSERT_OK(r) << c.text;
    EXPECT_EQ(P(**r), c.tree) << c.text;
  }
  // A "not" covers the single value after it, so it negates true and leaves false alone in the
  // first case.
  const TreeCase conditions[] = {
      {"not true and false", "not true and false"},
      {"a == 1 or b == 2 and c == 3", "(path(a) eq i:1) or (path(b) eq i:2) and (path(c) eq i:3)"},
      {"attributes[\"a\"] == true", "(path(attributes[s:a]) eq true)"},
      {"not (a == 1 or b != 2)", "not {(path(a) eq i:1) or (path(b) ne i:2)}"},
      {"IsString(x)", "IsString(path(x))"},
      {"x >= 1 and x > 2 and x <= 3 and x < 4", "(path(x) gte i:1) and (path(x) gt i:2) and (path(x) lte i:3) and (path(x) lt i:4)"},
  };
  for (const auto& c : conditions) {
    auto r = ParseConditionText(c.text);
    ASSERT_OK(r) << c.text;
    EXPECT_EQ(P(**r), c.tree) << c.text;
  }
}

// The message is compared in full, so a line:column prefix is part of what a case pins.
struct ErrCase {
  int root;  // 0 statement, 1 condition, 2 value
  std::string text;
  std::string message;
};

// A parse error is returned first, because the tree can be dereferenced only after a successful
// parse. If the later check accepts the tree too, the returned Error tests false and the caller's
// ASSERT_TRUE reports the case.
Error ParseError(int root, const std::string& text) {
  if (root == 0) {
    auto r = ParseStatementText(text);
    if (!r.ok()) return r.error();
    return CheckForCustomError(**r);
  }
  if (root == 1) {
    auto r = ParseConditionText(text);
    if (!r.ok()) return r.error();
    return CheckForCustomError(**r);
  }
  auto r = ParseValueText(text);
  if (!r.ok()) return r.error();
  return CheckForCustomError(**r);
}

// Columns start at 1, and an error at the end of the text points one past its last character:
// "bad(" has four, so <EOF> is at 1:5. Lexer errors quote 16 characters of the rest and then add
// dots. Keywords are case-sensitive, so WHERE is unexpected. Two complaints about one tree are
// joined by a semicolon.
TEST(GrammarTest, ExactErrors) {
  const ErrCase cases[] = {
      {0, "bad(", R"(1:5: unexpected token "<EOF>" (expected <lowercase>))"},
      {0, R"(Concat(["a", "b"], "-"))", "editor names must start with a lowercase letter but got 'Concat'"},
      {0, "set(x, concat(a))", "converter names must start with an uppercase letter but got 'concat'"},
      {0, R"(set(x, foo()["a"]))",
       "converter names must start with an uppercase letter but got 'foo'; only paths and converters may be indexed, "
       "not editors, but got foo[a]"},
      {0, R"(set(x, 1)["a"])", "only paths and converters may be indexed, not editors, but got set[a]"},
      {2, "Filter(l, (v) => (w) => w)", "lambda body cannot result into another lambda expression"},
      {1, R"(attributes["a"])", R"(1:16: unexpected token "<EOF>" (expected "["))"},
      {1, "x == 08", R"(1:6: parsing "08": invalid syntax)"},
      {1, "x == 0x0a1", R"(1:6: invalid byte literal "0x0a1": odd number of hexadecimal digits)"},
      {1, "x == 99999999999999999999", R"(1:6: parsing "99999999999999999999": value out of range)"},
      {2, R"("a\qb")", R"(1:1: invalid quoted string "\"a\\qb\"": invalid syntax)"},
      {2, "'a'", R"(1:1: lexer: invalid input text "'a'")"},
      {2, "x ! 1234567890123456789", R"(1:3: lexer: invalid input text "! 12345678901234...")"},
      {1, "attributes.or == 1", R"(1:12: unexpected token "or" (expected <lowercase>))"},
      {0, "", R"(1:1: unexpected token "<EOF>" (expected <lowercase>))"},
      {1, "  \n ", R"(2:2: unexpected token "<EOF>" (expected <lowercase>))"},
      {2, "", R"(1:1: unexpected token "<EOF>" (expected <lowercase>))"},
      {0, "set(x, 1) WHERE y == 1", R"(1:11: unexpected token "WHERE")"},
      {2, "[1, 2 3]", R"(1:7: unexpected token "3" (expected "]"))"},
      {2, R"("a" + 1)", R"(1:5: unexpected token "+")"},
      {0, "set(x, 1) where", R"(1:16: unexpected token "<EOF>" (expected <lowercase>))"},
      {2, "IsMatch", R"(1:8: unexpected token "<EOF>" (expected "("))"},
  };
  for (const auto& c : cases) {
    Error err = ParseError(c.root, c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.message) << c.text;
  }
}

// One hundred levels are accepted; with 101 the error points at column 101, the parenthesis that
// goes one too deep. Nested lists are held to 100 levels here as well.
TEST(GrammarTest, NestingAndLengthLimits) {
  auto nested = [](int depth) { return std::string(depth, '(') + "1" + std::string(depth, ')'); };
  EXPECT_OK(ParseValueText(nested(100)));
  auto deep = ParseValueText(nested(101));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Message(), "1:101: nesting deeper than the limit of 100 levels");
  std::string list = std::string(100, '[') + std::string(100, ']');
  EXPECT_OK(ParseValueText(list));
  // The two quotes count towards the size, so kMaxTextBytes letters make a text of 65538 bytes.
  std::string big = "\"" + std::string(kMaxTextBytes, 'a') + "\"";
  auto r = ParseValueText(big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "1:1: text of 65538 bytes is longer than the limit of 65536 bytes");
}

TEST(GrammarTest, PositionsCountCharactersPerLine) {
  auto r = ParseConditionText("name == \"é\" and\n  kind == 1 and !");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), R"(2:17: lexer: invalid input text "!")");
  auto p = ParseStatementText("set(x, \"é\") where  y == 1");
  ASSERT_OK(p);
  auto paths = GetParsedStatementPaths(**p);
  ASSERT_EQ(paths.size(), 2u);
  // Both numbers are 20 for different reasons. The offset starts at 0: 19 characters precede y and
  // one of them takes an extra byte. The column starts at 1 and counts that character once.
  EXPECT_EQ(paths[1].pos.offset, 20);  // bytes: é takes two
  EXPECT_EQ(paths[1].pos.column, 20);  // characters
}

TEST(GrammarTest, PathCollectionSkipsLambdaParameters) {
  // The parameter a is left out, while b is free in the lambda body and is collected like a path
  // outside it.
  auto v = ParseValueText("Fold(list, 0, (a, _) => a + b)");
  ASSERT_OK(v);
  std::vector<std::string> names;
  for (const auto& p : GetValuePaths(**v)) names.push_back(BuildOriginalText(p));
  EXPECT_THAT(names, testing::ElementsAre("list", "b"));
  auto s = ParseStatementText(R"(set(resource.attributes["host"][0], x) where Len(y) > 0)");
  ASSERT_OK(s);
  names.clear();
  for (const auto& p : GetParsedStatementPaths(**s)) names.push_back(BuildOriginalText(p));
  EXPECT_THAT(names, testing::ElementsAre("resource.attributes[host][0]", "x", "y"));
}

// A parameter is local inside its own lambda's body only, nested lambdas add theirs.
TEST(GrammarTest, ScopedVisitorTellsLambdaParameters) {
  struct Recorder : ScopedVisitor {
    void VisitPath(const PathNode& p) override {
      seen.push_back(BuildOriginalText(p) + (IsLocal(p) ? ":local" : ""));
    }
    std::vector<std::string> seen;
  };
  // The first x stands outside the lambda. Inside it x is local, and it stays local in the nested
  // lambda, which adds y. The last y comes after that lambda has ended, so it is a plain path
  // again.
  auto v = ParseValueText("Fold(x, 0, (x, _) => Apply(x, (y) => y + x)) + Len(y)");
  ASSERT_OK(v);
  Recorder r;
  Accept(**v, r);
  EXPECT_THAT(r.seen, testing::ElementsAre("x", "x:local", "y:local", "x:local", "y"));
}

TEST(GrammarTest, KeysTextOfExpressionLiterals) {
  auto k = std::make_shared<KeyNode>();
  auto lit = std::make_shared<MathExprLiteral>();
  // A float in a key is written with ten decimals, unlike the six that P prints.
  lit->float_value = 1.5;
  k->expression = lit;
  EXPECT_EQ(BuildOriginalKeysText({k}), "[1.5000000000]");
  // A key that is a math expression leaves its brackets empty in the rebuilt text, so that text
  // cannot tell such keys apart.
  auto m = ParseValueText("a[Len(b) - 1]");
  ASSERT_OK(m);
  EXPECT_EQ(BuildOriginalText(*(*m)->literal->path), "a[]");
}

// The numbers of kGte and kGt are pinned, so reordering the enumerators fails here. Values without
// a name, such as 9 and 7, must give the fallback text.
TEST(GrammarTest, OperatorTables) {
  EXPECT_EQ(CompareOpString(CompareOp::kGte), "gte");
  EXPECT_EQ(static_cast<int>(CompareOp::kGte), 4);
  EXPECT_EQ(static_cast<int>(CompareOp::kGt), 5);
  EXPECT_EQ(CompareOpString(static_cast<CompareOp>(9)), "UNKNOWN OP!");
  EXPECT_EQ(MathOpString(MathOp::kDiv), "/");
  EXPECT_EQ(MathOpString(static_cast<MathOp>(7)), "UNKNOWN OP!");
}

}  // namespace
}  // namespace kes::ktl::grammar
