// Test fixture of the pattern and extraction functions: a parser of the core's test context with
// the test functions (set, ...), the given factories and three replacement converters taking one
// string (Upper: the text in capitals; AsMap: a map; Fail: an error "fail: <text>").
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "collection/pkg/ktl/ktl.h"
#include "collection/pkg/ktl/ktltest/ktltest.h"
#include "core/log/core.h"
#include "core/pdata/ptrace/generated_wrappers.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktl::ktlfuncs {

using K = ktltest::TransformContext;

inline std::vector<dyn::FactoryPtr> ReplacementConverters() {
  auto params = std::make_shared<const dyn::Params>(dyn::Params{{"Input", dyn::ParamKind::kStringGetter}});
  auto make = [&](std::string name, std::function<Result<Value>(std::string)> body) {
    return dyn::NewFactory(name, params, [body](const dyn::FunctionContext&, const dyn::Arguments* a) -> Result<dyn::ExprFunc> {
      auto in = a->Get<dyn::TypedGetterPtr<std::string>>(0);
      return dyn::ExprFunc([in, body](const Context& ctx, dyn::TCtx t) -> Result<Value> {
        auto s = in->Get(ctx, t);
        if (!s.ok()) return s.error();
        return body(*s);
      });
    });
  };
  return {make("Upper",
               [](std::string s) -> Result<Value> {
                 std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
                 return Value::Str(s);
               }),
          make("AsMap",
               [](std::string s) -> Result<Value> {
                 auto m = std::make_shared<ktlcommon::PlainMap>();
                 m->emplace("v", Value::Str(s));
                 return Value::Map(m);
               }),
          make("Fail", [](std::string s) -> Result<Value> { return NewError("fail: " + s); })};
}

class FuncsTest : public testing::Test {
 protected:
  void Build(const std::vector<dyn::FactoryPtr>& factories) {
    auto fs = ktltest::TestFunctions();
    for (const auto& f : factories) fs.emplace(f->Name(), FactoryOf<K>(f));
    for (const auto& f : ReplacementConverters()) fs.emplace(f->Name(), FactoryOf<K>(f));
    auto p = ktltest::Parser::New(fs, &ktltest::ParsePath, ktltest::NopSettings(),
                                  {WithEnumParser<K>(&ktltest::ParseEnum)});
    ASSERT_OK(p);
    parser_.emplace(std::move(*p));
  }
  pcommon::Map Attrs() { return span_.view().Attributes(); }

  // "" on success, "parse: <message>" or "error: <message>".
  std::string Run(const std::string& statement) {
    auto s = parser_->ParseStatement(statement);
    if (!s.ok()) return "parse: " + s.error().Message();
    K k(span_.view());
    auto r = s->Execute(Context(), k);
    if (r.err) return "error: " + r.err.Message();
    return "";
  }
  // "<type> <value>", or "parse: ..." / "error: ...".
  std::string Eval(const std::string& expression) {
    auto e = parser_->ParseValueExpression(expression);
    if (!e.ok()) return "parse: " + e.error().Message();
    K k(span_.view());
    auto v = e->Eval(Context(), k);
    if (!v.ok()) return "error: " + v.error().Message();
    if (v->kind() == ktlcommon::Kind::kPMap || v->kind() == ktlcommon::Kind::kMap) {
      // Maps as JSON with sorted keys, which keeps the kinds of the values apart.
      auto json = dyn::ToJSON(*v);
      return ktlcommon::TypeName(*v) + " " + (json.ok() ? *json : "<" + json.error().Message() + ">");
    }
    return ktlcommon::TypeName(*v) + " " + ktlcommon::FormatValue(*v);
  }
  // The attributes as their JSON-like text, for before/after comparisons.
  std::string AttrsText() { return ktlcommon::FormatValue(Value::PMap(Attrs())); }

  ptrace::OwnedSpan span_ = ptrace::NewSpan();
  std::optional<ktltest::Parser> parser_;
};

}  // namespace kes::ktl::ktlfuncs
