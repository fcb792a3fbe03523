/*
 * Checks the scope context's paths, parse-time refusals, cache and schema URL handling, and debug
 * rendering. UnderTest pairs a parser with a function that builds a record over a tree of
 * telemetry. A test that needs a record takes one, runs statement text on it and closes it at the
 * end, since records are pooled. The shared ctxtest tables cover the ordinary scope and resource
 * paths.
 */
#include "collection/pkg/ktl/contexts/ktlscope/ktlscope.h"

#include <gtest/gtest.h>

#include "collection/pkg/ktl/contexts/internal/ctxtest/ctxtest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktlscope {
namespace {

using K = TransformContext;

// The lambda captures nothing and reads only the tree it is handed, so one ContextUnderTest can
// build records over many trees.
ctxtest::ContextUnderTest<K> UnderTest(std::vector<ktl::Option<K>> options = {}) {
  auto p = NewParser(ctxtest::Functions<K>(), ctxtest::NopSettings(), options);
  EXPECT_OK(p);
  return {std::move(*p), [](ctxtest::Tree& t) {
            return NewTransformContextPtr(t.scope, t.resource, t.scope_spans, t.resource_spans);
          }};
}

TEST(ScopeContextTest, PathTables) {
  auto c = UnderTest();
  // The empty prefix runs the table on bare paths, which parse because this parser is built
  // without EnablePathContextNames.
  ctxtest::RunScopeTable(c, "");
  ctxtest::RunScopeTable(c, "scope.");
  ctxtest::RunScopeTable(c, "instrumentation_scope.");
  ctxtest::RunResourceTable(c, "resource.");
}

TEST(ScopeContextTest, EnumSymbolsFailToParse) {
  auto c = UnderTest();
  // The symbol is refused while parsing, so no record is needed.
  auto s = c.parser.ParseCondition("name == SOME_ENUM");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("instrumentation scope context does not provide Enum support"),
            std::string::npos);
}

TEST(ScopeContextTest, CacheOnlyThroughTheScopeName) {
  auto c = UnderTest();
  ctxtest::Tree t = ctxtest::NewTree();
  K* k = c.new_record(t);
  ASSERT_OK(ctxtest::Run(c.parser, *k, "set(cache[\"k\"], 1)"));
  // Written through the bare path and read through the prefixed one, which shows that both reach
  // the same map.
  EXPECT_EQ(ctxtest::ReadShown(c.parser, *k, "scope.cache[\"k\"]"), "1");
  for (const auto& [path, suggestion] : std::vector<std::pair<std::string, std::string>>{
           {"instrumentation_scope.cache[\"k\"]", "with \"scope.cache[k]\""},
           {"resource.cache[\"k\"]", "with \"scope.cache[k]\""}}) {
    auto s = c.parser.ParseStatement("set(" + path + ", 1)");
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().Message().find("access to cache must be performed using the same context, please replace"),
              std::string::npos);
    EXPECT_NE(s.error().Message().find(suggestion), std::string::npos) << s.error().Message();
  }
  k->Close();
}

TEST(ScopeContextTest, SchemaURLsOfScopeAndResourceAreApart) {
  auto c = UnderTest();
  ctxtest::Tree t = ctxtest::NewTree();
  K* k = c.new_record(t);
  // Both writes run before either check, so a write that landed in the other object's field would
  // fail one of the two expectations.
  ASSERT_OK(ctxtest::Run(c.parser, *k, "set(scope.schema_url, \"s2\")"));
  ASSERT_OK(ctxtest::Run(c.parser, *k, "set(resource.schema_url, \"r2\")"));
  EXPECT_EQ(t.scope_spans.SchemaUrl(), "s2");
  EXPECT_EQ(t.resource_spans.SchemaUrl(), "r2");
  k->Close();
}

TEST(ScopeContextTest, PathContextNames) {
  auto c = UnderTest({EnablePathContextNames()});
  EXPECT_OK(c.parser.ParseStatement("set(scope.name, \"a\")"));
  EXPECT_OK(c.parser.ParseStatement("set(resource.attributes[\"a\"], 1)"));
  auto bare = c.parser.ParseStatement("set(name, \"a\")");
  ASSERT_FALSE(bare.ok());
  // The accepted names in the order the context declares them.
  EXPECT_NE(bare.error().Message().find(
                "missing context name for path \"name\", possibly valid options are: \"scope.name\", "
                "\"resource.name\", \"kescol.name\""),
            std::string::npos)
      << bare.error().Message();
  // Kept as designed: the second scope name is not an accepted context name here.
  EXPECT_FALSE(c.parser.ParseStatement("set(instrumentation_scope.name, \"a\")").ok());
}

TEST(ScopeContextTest, DebugRendering) {
  ctxtest::Tree t = ctxtest::NewTree();
  K* k = NewTransformContextPtr(t.scope, t.resource, t.scope_spans, t.resource_spans);
  k->GetCache().PutEmptySlice("l").AppendEmpty().SetInt(1);
  // The dumps are compared as text, so key order counts as well as content: resource, then scope,
  // then cache.
  EXPECT_EQ(ctxtest::Render(*k).dump(), nlohmann::ordered_json::parse(R"({
    "resource": {"attributes": {"host": "h1", "n": 7}, "dropped_attribute_count": 5},
    "scope": {"attributes": {"s": "v"}, "dropped_attribute_count": 2, "name": "lib", "version": "1.0"},
    "cache": {"l": [1]}})").dump());
  // Closed before k is pointed at the second record; afterwards nothing would be left to close the
  // first one by.
  k->Close();
  // A scope view that a statement emptied is written as the core writes gone objects.
  k = NewTransformContextPtr(pcommon::InstrumentationScope(), t.resource, t.scope_spans, t.resource_spans);
  EXPECT_EQ(ctxtest::Render(*k)["scope"].dump(), R"({"<deleted>":"<deleted>"})");
  k->Close();
}

}  // namespace
}  // namespace kes::ktlscope
