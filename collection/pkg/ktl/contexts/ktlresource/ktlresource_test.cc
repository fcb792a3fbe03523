/*
 * Runs parsed KTL text against pooled resource records and compares what the telemetry tree, the
 * cache or the error message shows afterwards. UnderTest builds the parser and the record factory
 * that the table runners use, while tests that look at one record call NewTransformContextPtr
 * themselves and close it. The cases cover path lookup and prefixes, refused syntax, the life of
 * the cache across Close, the choice of schema URL holder, use from several threads and the log
 * output.
 */
#include "collection/pkg/ktl/contexts/ktlresource/ktlresource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "collection/pkg/ktl/contexts/internal/ctxtest/ctxtest.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktlresource {
namespace {

using K = TransformContext;

// Pairs a parser with a factory whose records take the tree's resource-level container as schema
// URL holder. Options go to the parser only, so a test can switch on path context names without
// changing how records are made.
ctxtest::ContextUnderTest<K> UnderTest(std::vector<ktl::Option<K>> options = {}) {
  auto p = NewParser(ctxtest::Functions<K>(), ctxtest::NopSettings(), options);
  EXPECT_OK(p);
  return {std::move(*p), [](ctxtest::Tree& t) { return NewTransformContextPtr(t.resource, t.resource_spans); }};
}

// One table runs under both spellings, since without EnablePathContextNames `attributes` and
// `resource.attributes` must reach the same data.
TEST(ResourceContextTest, PathTable) {
  auto c = UnderTest();
  ctxtest::RunResourceTable(c, "");
  ctxtest::RunResourceTable(c, "resource.");
}

// The symbol is refused while parsing, so no record is needed.
TEST(ResourceContextTest, EnumSymbolsFailToParse) {
  auto c = UnderTest();
  auto s = c.parser.ParseCondition("attributes[\"a\"] == SOME_ENUM");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("resource context does not provide Enum support"), std::string::npos);
}

// A bare context name with no path after it must not resolve to the resource; the message has to
// name the offending segment.
TEST(ResourceContextTest, ContextNameAloneIsASegmentError) {
  auto c = UnderTest();
  auto s = c.parser.ParseStatement("set(resource, 1)");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("segment \"resource\" from path \"resource\" is not a valid path nor a valid "
                                     "KTL keyword for the resource context"),
            std::string::npos)
      << s.error().Message();
}

// The same statement is tried twice, so the missing prefix is the sole reason for the first
// failure.
TEST(ResourceContextTest, PathContextNamesRequireThePrefix) {
  auto c = UnderTest({EnablePathContextNames()});
  EXPECT_FALSE(c.parser.ParseStatement("set(attributes[\"a\"], 1)").ok());
  EXPECT_OK(c.parser.ParseStatement("set(resource.attributes[\"a\"], 1)"));
}

TEST(ResourceContextTest, CacheIsEmptyForEveryRecord) {
  auto c = UnderTest();
  ctxtest::Tree t = ctxtest::NewTree();
  K* k = NewTransformContextPtr(t.resource, t.resource_spans);
  ASSERT_OK(ctxtest::Run(c.parser, *k, "set(cache[\"x\"], \"left over\")"));
  EXPECT_EQ(ctxtest::ReadShown(c.parser, *k, "resource.cache[\"x\"]"), "left over");
  k->Close();
  // The pool hands the same record out again on this thread.
  K* again = NewTransformContextPtr(t.resource, t.resource_spans);
  // After Close the old pointer is only compared, not dereferenced. The equal address shows that
  // the empty cache below belongs to a reused record rather than to a fresh one.
  EXPECT_EQ(again, k);
  EXPECT_EQ(again->GetCache().Len(), 0);
  EXPECT_EQ(ctxtest::ReadShown(c.parser, *again, "cache"), "{}");
  again->Close();
}

TEST(ResourceContextTest, CachePaths) {
  auto c = UnderTest();
  // A row holds a label, a statement, the expected error text (empty for success), a path to read
  // afterwards and its expected rendering. {P} stands for the prefix given to RunRows: with
  // "resource." the second row runs set(resource.cache["a"]["b"], 1) and resource.cache then reads
  // {"a":{"b":1}}.
  const std::vector<ctxtest::Row> rows = {
      {"a plain map replaces the cache", "set({P}cache, {\"a\": 1})", "", "{P}cache", "{\"a\":1}"},
      {"two keys on an empty cache make a map", "set({P}cache[\"a\"][\"b\"], 1)", "", "{P}cache",
       "{\"a\":{\"b\":1}}"},
      {"the attributes copied in", "set({P}cache, {P}attributes)", "", "{P}cache", "{\"host\":\"h1\",\"n\":7}"},
      {"a text is refused", "set({P}cache, \"x\")", "unsupported type provided for setting a pcommon.Map: string",
       "{P}cache", "{}"},
      {"a section after cache", "set({P}cache.x, 1)", "the path section \"x\" was not used", "", ""},
      {"a key read from the cache", "", "", "{P}cache[\"absent\"]", "<nil>"},
  };
  ctxtest::RunRows(c, "", rows);
  ctxtest::RunRows(c, "resource.", rows);
  // The cache is the record's own: the telemetry does not change.
  ctxtest::Tree t = ctxtest::NewTree();
  K* k = c.new_record(t);
  // Uses a key that the resource attributes also hold, so a write that reached the wrong map would
  // turn "h1" into "other".
  ASSERT_OK(ctxtest::Run(c.parser, *k, "set(cache[\"host\"], \"other\")"));
  EXPECT_EQ(t.resource.Attributes().Get("host").first.Str(), "h1");
  k->Close();
}

TEST(ResourceContextTest, SchemaURLOfALogContainer) {
  auto c = UnderTest();
  ctxtest::Tree t = ctxtest::NewTree();
  // Any container serves as the schema URL holder: here the scope-level one.
  K* k = NewTransformContextPtr(t.resource, t.scope_spans);
  ASSERT_OK(ctxtest::Run(c.parser, *k, "set(schema_url, \"changed\")"));
  EXPECT_EQ(t.scope_spans.SchemaUrl(), "changed");
  // The record was never given this container, so its URL has to stay as it was.
  EXPECT_EQ(t.resource_spans.SchemaUrl(), "rs-schema");
  k->Close();
}

// Records taken and closed on 16 threads that run one shared sequence: every record starts with an
// empty cache, and what a thread writes stays in its own telemetry.
TEST(ResourceContextTest, PooledRecordsOnManyThreads) {
  // The parser, the parsed lists and both sequences are shared by reference with the threads, so
  // they must outlive the joins below.
  auto c = UnderTest();
  auto statements = c.parser.ParseStatements(
      {"set(cache[\"seen\"], attributes[\"host\"])", "set(attributes[\"copy\"], cache)"});
  ASSERT_OK(statements);
  auto conditions = c.parser.ParseConditions({"attributes[\"host\"] == \"h1\" and cache[\"seen\"] == nil"});
  ASSERT_OK(conditions);
  const auto seq = NewStatementSequence(*statements, ctxtest::NopSettings());
  const auto cond = NewConditionSequence(*conditions, ctxtest::NopSettings());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      // Each thread owns its tree; only the sequences and the failure counter are shared.
      ctxtest::Tree t = ctxtest::NewTree();
      for (int n = 0; n < 200; ++n) {
        K* k = NewTransformContextPtr(t.resource, t.resource_spans);
        // The condition has to run before the statements: it matches only while cache["seen"] is
        // nil, and the first statement then fills that key. A value left over from an earlier
        // round would make it false and count as a failure.
        auto matched = cond.Eval(Context(), *k);
        if (!matched.ok() || !*matched) ++failures;
        if (seq.Execute(Context(), *k)) ++failures;
        k->Close();
      }
      // Each of the 200 rounds overwrites "copy" with a cache holding just "seen", so the map ends
      // with one entry, not 200.
      if (t.resource.Attributes().Get("copy").first.Map().Len() != 1) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ResourceContextTest, DebugRendering) {
  ctxtest::Tree t = ctxtest::NewTree();
  K* k = NewTransformContextPtr(t.resource, t.resource_spans);
  k->GetCache().PutStr("c", "cached");
  // Exactly "resource" and "cache", in this order.
  EXPECT_EQ(ctxtest::Render(*k).dump(), nlohmann::ordered_json::parse(R"({
    "resource": {"attributes": {"host": "h1", "n": 7}, "dropped_attribute_count": 5},
    "cache": {"c": "cached"}})").dump());
  k->Close();
  // An emptied cache still writes its object.
  k = NewTransformContextPtr(t.resource, t.resource_spans);
  // Indexing by key proves that the empty map is written as an object and not left out.
  EXPECT_EQ(ctxtest::Render(*k)["cache"].dump(), "{}");
  k->Close();
}

}  // namespace
}  // namespace kes::ktlresource
