// Test-only: runs converters through the parser of the language core's test context and prints
// their results with their types, for the tests of the text parsing and XML converters.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "collection/pkg/ktl/internal/ktlcommon/value_helpers.h"
#include "collection/pkg/ktl/ktl.h"
#include "collection/pkg/ktl/ktltest/ktltest.h"
#include "core/base/text.h"
#include "core/pdata/ptrace/generated_wrappers.h"

namespace kes::ktl::ktlfuncs::testutil {

using K = ktltest::TransformContext;

// A data-model value with its types: texts by quote (%q by default), doubles as %.17g, integers as
// int(N), maps with their keys sorted byte-wise.
using QuoteFunc = std::string (*)(std::string_view);
inline std::string Dump(pcommon::Value v, QuoteFunc quote = &text::Quote);
inline std::string DumpMap(pcommon::Map m, QuoteFunc quote = &text::Quote) {
  std::vector<std::pair<std::string_view, pcommon::Value>> entries;
  for (auto [k, e] : m.All()) entries.emplace_back(k, e);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ",";
    out += quote(entries[i].first) + ":" + Dump(entries[i].second, quote);
  }
  return out + "}";
}
inline std::string DumpSlice(pcommon::Slice s, QuoteFunc quote = &text::Quote) {
  std::string out = "[";
  for (auto [i, e] : s.All()) out += (i > 0 ? "," : "") + Dump(e, quote);
  return out + "]";
}
inline std::string Dump(pcommon::Value v, QuoteFunc quote) {
  switch (v.Type()) {
    case pcommon::ValueType::Str: return quote(v.Str());
    case pcommon::ValueType::Int: return fmt::format("int({})", v.Int());
    case pcommon::ValueType::Double: return fmt::format("{:.17g}", v.Double());
    case pcommon::ValueType::Bool: return v.Bool() ? "true" : "false";
    case pcommon::ValueType::Map: return DumpMap(v.Map(), quote);
    case pcommon::ValueType::Slice: return DumpSlice(v.Slice(), quote);
    case pcommon::ValueType::Empty: return "null";
    default: return "bytes";
  }
}
inline std::string Dump(const dyn::Value& v, QuoteFunc quote = &text::Quote) {
  switch (v.kind()) {
    case ktlcommon::Kind::kPMap: return DumpMap(v.AsPMap(), quote);
    case ktlcommon::Kind::kPSlice: return DumpSlice(v.AsPSlice(), quote);
    case ktlcommon::Kind::kString: return text::Quote(v.AsString());
    case ktlcommon::Kind::kInt: return fmt::format("int({})", v.AsInt());
    default: return ktlcommon::TypeName(v) + " " + ktlcommon::FormatValue(v);
  }
}

// A parser over the test context's functions and the given converters; the span's attributes
// "in" and "in2" hold the inputs.
class ConverterFixture {
 public:
  explicit ConverterFixture(const std::vector<dyn::FactoryPtr>& converters) {
    auto fs = ktltest::TestFunctions();
    for (const auto& f : converters) fs.insert_or_assign(f->Name(), ktl::FactoryOf<K>(f));
    auto p = ktltest::Parser::New(fs, &ktltest::ParsePath, ktltest::NopSettings(),
                                  {ktl::WithEnumParser<K>(&ktltest::ParseEnum)});
    if (!p.ok()) {
      ADD_FAILURE() << p.error().Message();
      return;
    }
    parser_.emplace(std::move(*p));
  }

  // The value of expr as Dump prints it, "error: <message>" for a failed evaluation or
  // "parse: <message>" for a refused statement. After a failed evaluation the statement
  // set(attributes["out"], expr) runs too and must leave every attribute as it was.
  std::string Eval(std::string_view expr, std::string_view in, std::optional<std::string_view> in2 = std::nullopt) {
    auto span = ptrace::NewSpan();
    span.view().Attributes().PutStr("in", in);
    if (in2) span.view().Attributes().PutStr("in2", *in2);
    auto e = parser_->ParseValueExpression(expr);
    if (!e.ok()) return "parse: " + e.error().Message();
    K k(span.view());
    auto v = e->Eval(Context(), k);
    if (v.ok()) return Dump(*v);
    const std::string before = DumpMap(span.view().Attributes());
    auto st = parser_->ParseStatement("set(attributes[\"out\"], " + std::string(expr) + ")");
    if (!st.ok()) return "parse: " + st.error().Message();
    const ktl::ExecuteResult r = st->Execute(Context(), k);
    EXPECT_TRUE(r.err) << expr;
    EXPECT_EQ(DumpMap(span.view().Attributes()), before) << expr << " changed the telemetry";
    return "error: " + v.error().Message();
  }

  const ktltest::Parser& parser() const { return *parser_; }

 private:
  std::optional<ktltest::Parser> parser_;
};

struct EvalCase {
  std::string expr;
  std::string in;
  std::string want;
};

// Every case of a table through the fixture.
inline void ExpectCases(ConverterFixture& f, const std::vector<EvalCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(f.Eval(c.expr, c.in), c.want) << c.expr << " of " << text::Quote(c.in);
}

// Each expression fails to parse with an error that holds the text given with it.
inline void ExpectParseErrors(ConverterFixture& f, const std::vector<std::pair<std::string, std::string>>& cases) {
  for (const auto& [expr, want] : cases) {
    auto e = f.parser().ParseValueExpression(expr);
    if (e.ok()) {
      ADD_FAILURE() << expr << " parsed";
      continue;
    }
    EXPECT_NE(e.error().Message().find(want), std::string::npos) << e.error().Message();
  }
}

// Each factory's create function refuses a record that is not its own, and a missing one, with its
// type-check text.
inline void ExpectRecordChecks(const std::vector<std::pair<dyn::FactoryPtr, std::string>>& cases) {
  const dyn::Arguments foreign(std::make_shared<const dyn::Params>(dyn::Params{{"Target", dyn::ParamKind::kGetter}}));
  for (const auto& [f, want] : cases) {
    for (const dyn::Arguments* args : {&foreign, static_cast<const dyn::Arguments*>(nullptr)}) {
      auto r = f->CreateFunction(dyn::FunctionContext{}, args);
      ASSERT_FALSE(r.ok()) << want;
      EXPECT_EQ(r.error().Message(), want);
    }
  }
}

// Each expression (with its input in attributes["in"]), compiled once and evaluated from 16 threads
// at once, yields what a single evaluation yields.
inline void ExpectConcurrentEvaluation(ConverterFixture& f,
                                       const std::vector<std::pair<std::string, std::string>>& statements) {
  std::vector<std::string> want;
  std::vector<ktl::ValueExpression<K>> compiled;
  for (const auto& [expr, in] : statements) {
    want.push_back(f.Eval(expr, in));
    ASSERT_FALSE(want.back().starts_with("error") || want.back().starts_with("parse")) << want.back();
    auto e = f.parser().ParseValueExpression(expr);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    compiled.push_back(std::move(*e));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 30; ++round) {
        for (size_t i = 0; i < statements.size(); ++i) {
          auto span = ptrace::NewSpan();
          span.view().Attributes().PutStr("in", statements[i].second);
          K k(span.view());
          auto v = compiled[i].Eval(Context(), k);
          if (!v.ok() || Dump(*v) != want[i]) ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace kes::ktl::ktlfuncs::testutil
