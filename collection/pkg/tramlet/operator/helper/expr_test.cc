/*
 * Tests template building and rendering, the expression environment, the attributer and
 * identifier, and the parsing of byte sizes. Table cases carry either a wanted result or an
 * expected error, and errors are compared by prefix so that the evaluator's own wording does not
 * matter. Entries live on the stack and outlast the environments borrowed for them.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "collection/pkg/tramlet/entry/field.h"
#include "collection/pkg/tramlet/operator/helper/bytesize.h"
#include "collection/pkg/tramlet/operator/helper/expr.h"
#include "tools/testmain/status_matchers.h"

namespace kes::tramlet::helper {
namespace {

// Reports build and render errors through the same result, so one table covers both stages. The
// environment is returned before the result is looked at, whether rendering worked or not.
Result<std::string> RenderFor(std::string_view tmpl, const entry::Entry& e) {
  auto t = ExprStringConfig{std::string(tmpl)}.Build();
  if (!t.ok()) return t.error();
  ExprEnv* env = GetExprEnv(&e);
  auto r = t.value().Render(*env);
  PutExprEnv(env);
  return r;
}

TEST(ExprTemplates, Rendering) {
  setenv("KES_TRAMLET_TEST_HOST", "box1", 1);
  // Guards against a variable of that name inherited from the shell; the case expects an unset one
  // to render as nothing.
  unsetenv("KES_TRAMLET_TEST_UNSET");
  entry::Entry e;
  e.Body = entry::Value::OfMap({{"level", entry::Value::Int64(3)}, {"name", entry::Value::String("MiX")}});
  e.AddAttribute("a", "x");
  struct Case {
    std::string tmpl;
    std::string want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"host-EXPR(env('KES_TRAMLET_TEST_HOST'))", "host-box1", ""},
      {"host-EXPR(env('KES_TRAMLET_TEST_UNSET'))", "host-", ""},
      {"plain text", "plain text", ""},
      {"", "", ""},
      {"EXPR(lower(body.name))!", "mix!", ""},
      {"EXPR(attributes.a)-EXPR(body.name)", "x-MiX", ""},
      {"EXPR(attributes.a", "EXPR(attributes.a", ""},  // no closing parenthesis: literal
      {"EXPR(body.level)", "", "embedded expression returned non-string 3"},
      {"EXPR(attributes.missing)", "", "embedded expression returned non-string <nil>"},
      {"EXPR(1 % 0)", "", "render embedded expression: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    auto got = RenderFor(c.tmpl, e);
    // An empty err marks a case that must succeed, so want is ignored for the failing ones.
    if (c.err.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(got.value(), c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message().rfind(c.err, 0), 0u) << got.error().Message();
    }
  }
  // A ')' in the text after the last expression belongs to it.
  auto bad = ExprStringConfig{"EXPR(body.a) x)"}.Build();
  // The expression reaches up to the last parenthesis, so the compiler gets `body.a) x` and
  // rejects it.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("compile embedded expression: ", 0), 0u);
  // An EXPR( without a ')' before the next one ends the parsing: the rest stays literal.
  auto lit = ExprStringConfig{"a EXPR(b EXPR(body.name)"}.Build();
  ASSERT_OK(lit);
  // The window after the first EXPR( is just `b `, without a parenthesis. Parsing stops there, and
  // even the well-formed second expression is kept as text.
  EXPECT_TRUE(lit.value().SubExprs.empty());
}

TEST(ExprCompile, EnvRewriteAndBoolean) {
  // Uses env in both roles: the call is redirected to the environment lookup, while the bare name
  // is left alone and evaluates to nil.
  auto p = ExprCompileBool("env('KES_TRAMLET_TEST_HOST') == 'box1' && env == nil");
  ASSERT_OK(p);
  entry::Entry e;
  ExprEnv* env = GetExprEnv(&e);
  auto v = p.value().Run(*env);
  PutExprEnv(env);
  ASSERT_OK(v);
  EXPECT_TRUE(v.value().AsBool());
  // A constant text cannot be a boolean, so this already fails at compile time.
  EXPECT_FALSE(ExprCompileBool("'text'").ok());
  EXPECT_OK(ExprCompile("undefined_name"));
}

// Reads the values of one entry first, so that they are cached, then borrows again for an empty
// entry. The pool may hand out the same object, and stale flags or values would show up here.
TEST(ExprEnvironment, NamesAndReuse) {
  entry::Entry a;
  a.Body = entry::Value::String("first");
  a.AddAttribute("k", "v");
  ExprEnv* env = GetExprEnv(&a);
  EXPECT_EQ(env->Get("$"), exprlang::Value::String("first"));
  EXPECT_EQ(env->Get("attributes").AsMap().at("k"), exprlang::Value::String("v"));
  EXPECT_TRUE(env->Get("resource").AsMap().empty());
  PutExprEnv(env);
  entry::Entry b;
  env = GetExprEnv(&b);  // nothing of the earlier entry remains visible
  EXPECT_TRUE(env->Get("body").IsNil());
  EXPECT_TRUE(env->Get("attributes").AsMap().empty());
  PutExprEnv(env);
}

// The attribute template is split into `h-` and one expression and gives `h-n`; the resource
// template has no expression and is copied as it is.
TEST(Attributer, StampsRenderedTemplates) {
  AttributerConfig ac;
  ac.Attributes["host"] = ExprStringConfig{"h-EXPR(body.name)"};
  auto a = ac.Build();
  ASSERT_OK(a);
  IdentifierConfig ic;
  ic.Resource["svc"] = ExprStringConfig{"s"};
  auto id = ic.Build();
  ASSERT_OK(id);
  entry::Entry e;
  e.Body = entry::Value::OfMap({{"name", entry::Value::String("n")}});
  ASSERT_OK(a.value().Attribute(&e));
  ASSERT_OK(id.value().Identify(&e));
  EXPECT_EQ(e.Attributes->at("host"), entry::Value::String("h-n"));
  EXPECT_EQ(e.Resource->at("svc"), entry::Value::String("s"));
  // One template that does not compile fails the whole build, although the `host` template beside
  // it is still good.
  ac.Attributes["bad"] = ExprStringConfig{"EXPR(1 +)"};
  EXPECT_FALSE(ac.Build().ok());
}

// Units ignore case; KB counts in thousands and KiB in 1024s, so 1.5 MiB is 1.5 times 1048576, or
// 1572864. Fractions of a byte are cut off: 1.5 gives 1. The input 16777217 is 2^24 + 1, which
// single precision cannot represent, and the expected value is the neighbouring 16777216.
TEST(ByteSize, Table) {
  struct Case {
    std::string text;
    int64_t want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"1024", 1024, ""}, {"1KB", 1000, ""}, {"1KiB", 1024, ""}, {"1kib", 1024, ""},
      {"1.5 MiB", 1572864, ""}, {"5mb", 5000000, ""}, {"1 PiB", 1125899906842624, ""},
      {"16777217", 16777216, ""}, {"1.5", 1, ""}, {"2GB", 2000000000, ""},
      {"10XB", 0, "invalid byte size '10XB'"},
      {"-5", 0, "invalid byte size '-5'"},
      {".5kb", 0, "invalid byte size '.5kb'"},
      {" 1", 0, "invalid byte size ' 1'"},
      {"1e3", 0, "invalid byte size '1e3'"},
      {"\\", 0, "failed to unmarshal to int64, float64, or string: "},
      {"9999999999999999999999999999999999999999", 0, "invalid numeric base '9999999999999999999999999999999999999999'"},
      {"99999999999PiB", 0, "invalid byte size '99999999999PiB'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ByteSize b;
    Error err = b.UnmarshalText(c.text);
    if (c.err.empty()) {
      ASSERT_OK(err);
      EXPECT_EQ(b.value, c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << err.Message();
    }
  }
  ByteSize n;
  // A scalar that is already an integer is accepted as a plain number of bytes, without going
  // through a text.
  ASSERT_OK(n.UnmarshalScalar(confmap::ScalarValue(confmap::Value(int64_t{77}))));
  EXPECT_EQ(n.value, 77);
}

}  // namespace
}  // namespace kes::tramlet::helper
