// Test-only: parsing and running real statements with the standard functions on the core's test
// context (a span with attributes), for the tests of every family.
//
// FunctionTest::Eval and Exec also check that the telemetry is left as it was whenever a
// converter runs or a statement fails at run time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collection/pkg/ktl/internal/ktlcommon/value_helpers.h"
#include "collection/pkg/ktl/ktl.h"
#include "collection/pkg/ktl/ktlfuncs/registry.h"
#include "collection/pkg/ktl/ktltest/ktltest.h"
#include "core/featuregate/registry.h"
#include "core/pdata/ptrace/generated_wrappers.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktl::ktlfuncs::testutil {

using K = ktltest::TransformContext;

// The standard functions, and those of the test context whose names the standard tables lack
// (set, delete_key, ... until their families are built).
inline std::map<std::string, Factory<K>> Functions() {
  auto fs = StandardFuncs<K>();
  for (auto& [name, f] : ktltest::TestFunctions()) fs.emplace(name, f);
  return fs;
}

inline Result<ktltest::Parser> NewParser() {
  return ktltest::Parser::New(Functions(), &ktltest::ParsePath, ktltest::NopSettings(),
                              {WithEnumParser<K>(&ktltest::ParseEnum)});
}

// "%T %v" of a value, with a data-model map's entries in their stored order ("pcommon.Map
// {b:2 a:1}") since order is part of what the functions promise.
inline std::string Show(const dyn::Value& v) {
  if (v.kind() != ktlcommon::Kind::kPMap) return ktlcommon::TypeName(v) + " " + ktlcommon::FormatValue(v);
  std::string out = "pcommon.Map {";
  bool first = true;
  for (auto [k, e] : v.AsPMap().All()) {
    if (!first) out += ' ';
    first = false;
    out += std::string(k) + ":" + ktlcommon::FormatValue(ktlcommon::GetValue(e));
  }
  return out + "}";
}

// Attribute keys in order and their values, to tell whether a run changed the telemetry.
inline std::string Snapshot(pcommon::Map m) { return Show(dyn::Value::PMap(m)); }

// A span with attributes, the lambda gate on, and a parser over Functions().
class FunctionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(featuregate::GlobalRegistry().Set("ktl.functions.enableLambda", true));
    auto p = NewParser();
    ASSERT_OK(p);
    parser_.emplace(std::move(*p));
  }
  void TearDown() override { ASSERT_OK(featuregate::GlobalRegistry().Set("ktl.functions.enableLambda", false)); }

  pcommon::Map Attributes() { return span_.view().Attributes(); }

  // Show() of an expression's value, or "parse: <message>" / "error: <message>". The
  // attributes must be unchanged afterwards.
  std::string Eval(const std::string& text) {
    auto e = parser_->ParseValueExpression(text);
    if (!e.ok()) return "parse: " + e.error().Message();
    const std::string before = Snapshot(Attributes());
    K k(span_.view());
    auto v = e->Eval(Context(), k);
    EXPECT_EQ(Snapshot(Attributes()), before) << text << " changed the telemetry";
    if (!v.ok()) return "error: " + v.error().Message();
    return Show(*v);
  }

  // Runs a statement: "" on success, or "parse: <message>" / "error: <message>". A statement that
  // fails at run time must leave the attributes as they were.
  std::string Exec(const std::string& text) {
    auto s = parser_->ParseStatement(text);
    if (!s.ok()) return "parse: " + s.error().Message();
    const std::string before = Snapshot(Attributes());
    K k(span_.view());
    auto r = s->Execute(Context(), k);
    if (!r.err) return "";
    EXPECT_EQ(Snapshot(Attributes()), before) << text << " failed but changed the telemetry";
    return "error: " + r.err.Message();
  }

  // Show() of an attribute's value (its plain form), "<absent>" when there is none.
  std::string Attr(std::string_view key) {
    auto [v, ok] = Attributes().Get(key);
    if (!ok) return "<absent>";
    return Show(ktlcommon::GetValue(v));
  }

  ptrace::OwnedSpan span_ = ptrace::NewSpan();
  std::optional<ktltest::Parser> parser_;
};

// The attributes seq leaves on a span that fill(attributes, t) prepared, for t in [0, threads),
// computed on the calling thread (the expectations of RunOnThreads).
template <class Fill>
std::vector<std::string> SnapshotsAfter(const StatementSequence<K>& seq, int threads, Fill fill) {
  std::vector<std::string> want(threads);
  for (int t = 0; t < threads; ++t) {
    auto span = ptrace::NewSpan();
    fill(span.view().Attributes(), t);
    K k(span.view());
    EXPECT_OK(seq.Execute(Context(), k));
    want[t] = Snapshot(span.view().Attributes());
  }
  return want;
}

// Runs seq from `threads` threads at once, `rounds` times each over a span of its own prepared by
// fill(attributes, t); returns how many runs succeeded and left want[t].
template <class Fill>
int RunOnThreads(const StatementSequence<K>& seq, int threads, int rounds, Fill fill,
                 const std::vector<std::string>& want) {
  std::atomic<int> same{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto span = ptrace::NewSpan();
      for (int i = 0; i < rounds; ++i) {
        fill(span.view().Attributes(), t);
        K k(span.view());
        if (!seq.Execute(Context(), k) && Snapshot(span.view().Attributes()) == want[t]) same.fetch_add(1);
      }
    });
  }
  for (auto& w : workers) w.join();
  return same.load();
}

}  // namespace kes::ktl::ktlfuncs::testutil
