// Test-only fixtures of the KTL path contexts: a function table that works for any context, small
// evaluation helpers, and the resource and scope path tables, which every context that offers
// `resource.` or `scope.` paths runs through its own parser and record:
//
//   ctxtest::ContextUnderTest<ktlspan::TransformContext> c;
//   c.parser = *ktlspan::NewParser(ctxtest::Functions<K>(), ctxtest::NopSettings());
//   c.new_record = [](ctxtest::Tree& t) { return ktlspan::NewTransformContextPtr(...t.resource...); };
//   ctxtest::RunResourceTable(c, "resource.");
//   ctxtest::RunScopeTable(c, "scope.");  ctxtest::RunScopeTable(c, "instrumentation_scope.");
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/ktl/contexts/internal/ctxcommon/ctxcommon.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/component/telemetry.h"
#include "core/pdata/ptrace/generated_wrappers.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::ctxtest {

// set(target, value): the one editor the tables need, written for any context.
ktl::dyn::FactoryPtr SetFactory();

template <class K>
std::map<std::string, ktl::Factory<K>> Functions() {
  return {{"set", ktl::FactoryOf<K>(SetFactory())}};
}

// Settings with a logger that writes nothing.
component::TelemetrySettings NopSettings();

// The value as text for comparisons: maps and lists as JSON (keys sorted), nil as "<nil>",
// anything else in its %v form.
std::string Show(const ktl::Value& v);

// Parses and runs one statement; the parse or execution error.
template <class K>
Error Run(const ktl::Parser<K>& parser, K& k, std::string_view statement, const Context& ctx = Context()) {
  auto s = parser.ParseStatement(statement);
  if (!s.ok()) return s.error();
  return s->Execute(ctx, k).err;
}

// Parses and evaluates one value expression.
template <class K>
Result<ktl::Value> Read(const ktl::Parser<K>& parser, K& k, std::string_view expression,
                        const Context& ctx = Context()) {
  auto e = parser.ParseValueExpression(expression);
  if (!e.ok()) return e.error();
  return e->Eval(ctx, k);
}

// Show of the value of the expression, or "error: <message>".
template <class K>
std::string ReadShown(const ktl::Parser<K>& parser, K& k, std::string_view expression,
                      const Context& ctx = Context()) {
  auto v = Read(parser, k, expression, ctx);
  if (!v.ok()) return "error: " + v.error().Message();
  return Show(*v);
}

// The record as the language core writes it into debug entries (the entry's "TransformContext",
// through the JSON encoder of log entries, "<deleted>" for emptied views), read back with its key
// order. A failed nested entry shows as the JSON encoder writes it ("<key>Error").
nlohmann::ordered_json Render(const log::ObjectMarshaler& record);

// One resource-level and one scope-level container of spans:
//   resource: attributes {"host": "h1", "n": 7}, dropped_attributes_count 5, schema URL "rs-schema"
//   scope: name "lib", version "1.0", attributes {"s": "v"}, dropped_attributes_count 2,
//          schema URL "ss-schema"; one span named "op".
struct Tree {
  ptrace::Traces traces;
  ptrace::ResourceSpans resource_spans;
  ptrace::ScopeSpans scope_spans;
  ptrace::Span span;
  pcommon::Resource resource;
  pcommon::InstrumentationScope scope;
};
Tree NewTree();

template <class K>
struct ContextUnderTest {
  // The context's parser, built without path context names.
  ktl::Parser<K> parser;
  // A record over the tree's resource and scope (and, for lower contexts, an item of the tree or
  // one of the context's own); the tables close it.
  std::function<K*(Tree&)> new_record;
};

// One row: the statement (empty: none) with "{P}" standing for the context prefix, the wanted
// error (a part of its text; empty: success), then an expression read afterwards and its Show.
struct Row {
  std::string name;
  std::string statement;
  std::string want_err;
  std::string read;
  std::string want;
};

template <class K>
void RunRows(const ContextUnderTest<K>& c, std::string_view prefix, const std::vector<Row>& rows) {
  auto expand = [&](std::string s) {
    for (size_t at = s.find("{P}"); at != std::string::npos; at = s.find("{P}", at + prefix.size())) {
      s.replace(at, 3, prefix);
    }
    return s;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(prefix) + " " + r.name);
    Tree t = NewTree();
    K* k = c.new_record(t);
    if (!r.statement.empty()) {
      Error err = Run(c.parser, *k, expand(r.statement));
      if (r.want_err.empty()) {
        EXPECT_FALSE(err) << err.Message();
      } else {
        EXPECT_TRUE(err);
        if (err) {
          EXPECT_NE(err.Message().find(expand(r.want_err)), std::string::npos) << err.Message();
        }
      }
    }
    if (!r.read.empty()) {
      EXPECT_EQ(ReadShown(c.parser, *k, expand(r.read)), expand(r.want));
    }
    k->Close();
  }
}

// The resource paths through prefix ("resource." from every context; also "" in the resource
// context itself).
std::vector<Row> ResourceRows();
template <class K>
void RunResourceTable(const ContextUnderTest<K>& c, std::string_view prefix) {
  RunRows(c, prefix, ResourceRows());
}

// The scope paths through prefix ("scope." and "instrumentation_scope." from every context below
// a scope; also "" in the scope context itself).
std::vector<Row> ScopeRows();
template <class K>
void RunScopeTable(const ContextUnderTest<K>& c, std::string_view prefix) {
  RunRows(c, prefix, ScopeRows());
}

}  // namespace kes::ctxtest
