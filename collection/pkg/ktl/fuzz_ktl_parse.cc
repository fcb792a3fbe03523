// Fuzzes the three grammars. The first byte picks the root (statement, condition, value
// expression); the rest is the text. A text that parses is built on the test context and
// evaluated on a small span. Statements and conditions are also given a context prefix, and the
// rewritten text must parse again with every path outside lambda parameters naming an accepted
// context.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "collection/pkg/ktl/grammar.h"
#include "collection/pkg/ktl/ktltest/ktltest.h"
#include "core/base/fatal.h"
#include "core/featuregate/registry.h"
#include "core/pdata/ptrace/generated_wrappers.h"

namespace {

using namespace kes;  // NOLINT

struct Parsers {
  Parsers() {
    featuregate::GlobalRegistry().Set("ktl.functions.enableLambda", true).IgnoreError();
    auto p = ktltest::NewParser();
    if (!p.ok()) Fatal(p.error().Message());
    plain.emplace(std::move(*p));
    auto q = ktltest::NewParser({}, {"span", "resource"});
    if (!q.ok()) Fatal(q.error().Message());
    named.emplace(std::move(*q));
  }
  std::optional<ktltest::Parser> plain;
  std::optional<ktltest::Parser> named;
};

void CheckPrefixed(const std::vector<ktl::grammar::PathNode>& paths, const std::string& text) {
  for (const auto& p : paths) {
    if (p.context != "span" && p.context != "resource") {
      Fatal("path without an accepted context after prefixing: " + ktl::grammar::BuildOriginalText(p) + " in " + text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Parsers* parsers = new Parsers();
  if (size == 0) return 0;
  const int root = data[0] % 3;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto span = ptrace::NewSpan();
  span.view().SetName("op");
  span.view().Attributes().PutStr("http.method", "GET");
  span.view().Attributes().PutInt("n", 3);
  span.view().Attributes().PutEmptySlice("list").AppendEmpty().SetInt(1);
  ktltest::TransformContext k(span.view());
  const Context ctx;
  if (root == 0) {
    auto s = parsers->plain->ParseStatement(text);
    if (s.ok()) s->Execute(ctx, k).err.IgnoreError();
    auto r = parsers->named->PrependContextToStatementPaths("span", text);
    if (r.ok()) {
      auto again = ktl::grammar::ParseStatementText(*r);
      if (!again.ok()) Fatal("prefixed statement does not parse: " + *r + ": " + again.error().Message());
      CheckPrefixed(ktl::grammar::GetParsedStatementPaths(**again), *r);
    }
  } else if (root == 1) {
    auto c = parsers->plain->ParseCondition(text);
    if (c.ok()) c->Eval(ctx, k).err.IgnoreError();
    auto r = parsers->named->PrependContextToConditionPaths("span", text);
    if (r.ok()) {
      auto again = ktl::grammar::ParseConditionText(*r);
      if (!again.ok()) Fatal("prefixed condition does not parse: " + *r + ": " + again.error().Message());
      CheckPrefixed(ktl::grammar::GetConditionPaths(**again), *r);
    }
  } else {
    auto v = parsers->plain->ParseValueExpression(text);
    if (v.ok()) {
      auto r = v->Eval(ctx, k);
      (void)r;
    }
  }
  return 0;
}
