#include "collection/processor/redactionprocessor/db/db.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::redactionprocessor::db {
namespace {

// The key "both" is listed for SQL and Redis, so a value under it can pass through two kinds when
// fallback is on. The other keys belong to one kind each, which lets the cases tell a system
// mismatch from a key mismatch.
DBSanitizerConfig Config(bool fallback = false) {
  DBSanitizerConfig c;
  c.SQLConfig = {true, {"db.statement", "both"}};
  c.RedisConfig = {true, {"db.redis", "both"}};
  c.MongoConfig = {true, {"db.query"}};
  c.AllowFallbackWithoutSystem = fallback;
  return c;
}

TEST(DBSystem, NameFirstThenLegacyKeyLowerCased) {
  struct Case {
    std::string name;
    std::function<void(pcommon::Map)> fill;
    std::string want;
  };
  // The rows cover both ways the newer key can yield nothing: an integer value and an empty string
  // each fall through to "db.system". In the last row the older key holds a bool, which is no
  // string either, so the result is empty.
  const Case cases[] = {
      {"db.system.name wins", [](pcommon::Map m) { m.PutStr("db.system.name", "PostgreSQL"); m.PutStr("db.system", "mysql"); },
       "postgresql"},
      {"db.system lower-cased", [](pcommon::Map m) { m.PutStr("db.system", "MySQL"); }, "mysql"},
      {"db.system.name not a string", [](pcommon::Map m) { m.PutInt("db.system.name", 1); m.PutStr("db.system", "redis"); },
       "redis"},
      {"db.system.name empty", [](pcommon::Map m) { m.PutStr("db.system.name", ""); m.PutStr("db.system", "redis"); },
       "redis"},
      {"none", [](pcommon::Map m) { m.PutBool("db.system", true); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = pcommon::NewMap();
    c.fill(m);
    EXPECT_EQ(GetDBSystem(m), c.want);
  }
}

TEST(Obfuscator, AttributeStepBySystemAndKey) {
  struct Case {
    std::string name;
    bool fallback;
    std::string text, key, system;
    std::string want;
  };
  // With a system given, the kind must support it and also list the key. The redis row with
  // "db.statement" shows the second half: Redis supports the system but does not list that key, so
  // the SQL text stays. In the fallback row SQL turns 'v' into ?, and Redis then hides the same
  // argument again, which leaves SET k ? as it was.
  const Case cases[] = {
      {"sql by system, lower-cased", false, "SELECT 1", "db.statement", "MySQL", "SELECT ?"},
      {"key listed only for sql on a redis map", false, "SELECT 1", "db.statement", "redis", "SELECT 1"},
      {"redis key on a redis map", false, "SET k v", "db.redis", "redis", "SET k ?"},
      {"unknown system", false, "SELECT 1", "db.statement", "cassandra", "SELECT 1"},
      {"no system, no fallback", false, "SELECT 1", "db.statement", "", "SELECT 1"},
      {"no system, fallback: every kind listing the key, in order", true, "SET k 'v'", "both", "", "SET k ?"},
      {"no system, fallback, key of none", true, "SELECT 1", "other", "", "SELECT 1"},
      {"mongo json", false, R"({"a": 1})", "db.query", "mongodb", R"({"a": "?"})"},
      {"mongo invalid json stays", false, "{bad", "db.query", "mongodb", "{bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Obfuscator::New(log::Logger(), Config(c.fallback));
    auto got = o->ObfuscateAttribute(c.text, c.key, c.system);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Obfuscator, ErrorsAndDisabledKinds) {
  auto o = Obfuscator::New(log::Logger(), Config(true));
  // No system is given, so this goes through the fallback. SQL comes first and its error ends the
  // chain before Redis sees the text. The offset is that of the opening quote: SELECT takes 0 to
  // 5, the blank 6, the quote 7.
  auto bad = o->ObfuscateAttribute("SELECT 'x", "both", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unterminated string literal at offset 7");
  ASSERT_FALSE(o->Obfuscate("SELECT 'x").ok());

  // sql enabled without attributes: attributes stay, whole values and names are obfuscated.
  DBSanitizerConfig only_sql;
  only_sql.SQLConfig.Enabled = true;
  auto s = Obfuscator::New(log::Logger(), only_sql);
  EXPECT_EQ(*s->ObfuscateAttribute("SELECT 1", "db.statement", "mysql"), "SELECT 1");
  EXPECT_EQ(*s->Obfuscate("SELECT 1"), "SELECT ?");
  EXPECT_EQ(*s->ObfuscateWithSystem("SELECT 1", "MYSQL"), "SELECT ?");

  // opensearch and es never process attributes, whatever their lists say.
  DBSanitizerConfig search;
  search.OpenSearchConfig = {true, {"q"}};
  search.ESConfig = {true, {"q"}};
  auto e = Obfuscator::New(log::Logger(), search);
  EXPECT_TRUE(e->HasObfuscators());
  EXPECT_EQ(*e->ObfuscateAttribute(R"({"a":1})", "q", "opensearch"), R"({"a":1})");
  // The output keeps the input's lack of blanks, because the JSON step rewrites values in place
  // and does not print the document anew.
  EXPECT_EQ(*e->ObfuscateWithSystem(R"({"a":1})", "elasticsearch"), R"({"a":"?"})");

  auto none = Obfuscator::New(log::Logger(), DBSanitizerConfig{});
  EXPECT_FALSE(none->HasObfuscators());
  // An unterminated literal is an error for SQL, so getting the text back shows that no lexer ran.
  EXPECT_EQ(*none->Obfuscate("SELECT 'x"), "SELECT 'x");
}

// The order matters for the expected text. In the JSON case SQL must read "a" and "b" as quoted
// identifiers and copy them; read as MySQL strings they would become bare question marks, and the
// last kind would receive invalid JSON and leave it alone.
TEST(Obfuscator, WholeValueChainRunsEveryKindInOrder) {
  DBSanitizerConfig c;
  c.SQLConfig.Enabled = true;
  c.RedisConfig.Enabled = true;
  c.MemcachedConfig.Enabled = true;
  c.MongoConfig.Enabled = true;
  auto o = Obfuscator::New(log::Logger(), c);
  // SQL first (3 -> ?), then Redis (the SET value), then Memcached (first line only).
  EXPECT_EQ(*o->Obfuscate("SET k 3\nsecond line"), "SET k ?");
  // Valid JSON survives SQL and Redis untouched in shape and reaches the JSON kind.
  EXPECT_EQ(*o->Obfuscate(R"({"a": "b"})"), R"({"a": "?"})");
}

TEST(Obfuscator, InvalidJSONLogsAtDebug) {
  auto [core, observed] = log::NewObserver(log::Level::kDebug);
  DBSanitizerConfig c;
  c.MongoConfig.Enabled = true;
  c.OpenSearchConfig.Enabled = true;
  c.ESConfig.Enabled = true;
  auto o = Obfuscator::New(log::Logger(core), c);
  // Blank text counts as invalid JSON, so all three kinds return it unchanged and log one message
  // each. The messages are matched by their full text.
  EXPECT_EQ(*o->Obfuscate("   "), "   ");
  EXPECT_EQ(observed->FilterMessage("mongo span name not obfuscated due to invalid JSON input").size(), 1u);
  EXPECT_EQ(observed->FilterMessage("opensearch span name not obfuscated due to invalid JSON input").size(), 1u);
  EXPECT_EQ(observed->FilterMessage("elasticsearch span name not obfuscated due to invalid JSON input").size(), 1u);
}

TEST(SpanName, OnlyInternalServerClientWithSystem) {
  auto o = Obfuscator::New(log::Logger(), Config());
  struct Case {
    ptrace::SpanKind kind;
    std::string system, name;
    bool changed;
    std::string want;
  };
  // An unchanged result carries an empty name, not the original one, so callers must look at the
  // changed flag before using it. The server row has a suitable kind and system but holds no
  // literal, so it ends up unchanged as well.
  const Case cases[] = {
      {ptrace::SpanKindClient, "mysql", "SELECT * FROM t WHERE id = 5", true, "SELECT * FROM t WHERE id = ?"},
      {ptrace::SpanKindInternal, "redis", "SET k v", true, "SET k ?"},
      {ptrace::SpanKindServer, "mysql", "SELECT a FROM t", false, ""},
      {ptrace::SpanKindProducer, "mysql", "SELECT 1", false, ""},
      {ptrace::SpanKindConsumer, "mysql", "SELECT 1", false, ""},
      {ptrace::SpanKindClient, "", "SELECT 1", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto td = ptrace::NewTraces();
    auto span = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty();
    span.SetKind(c.kind);
    span.SetName(c.name);
    if (!c.system.empty()) span.Attributes().PutStr("db.system", c.system);
    auto got = SanitizeSpanName(span, o.get());
    ASSERT_OK(got);
    EXPECT_EQ(got->changed, c.changed);
    EXPECT_EQ(got->name, c.want);
  }
  auto td = ptrace::NewTraces();
  auto span = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty();
  span.SetKind(ptrace::SpanKindClient);
  span.SetName("SELECT 'broken");
  span.Attributes().PutStr("db.system", "mysql");
  EXPECT_FALSE(SanitizeSpanName(span, o.get()).ok());
  EXPECT_FALSE(SanitizeSpanName(span, nullptr).value().changed);
}

// Sixteen threads share one obfuscator; every call borrows a whole set, and the pool keeps at
// most its bound of idle sets.
TEST(Obfuscator, ConcurrentCallsShareThePool) {
  auto o = Obfuscator::New(log::Logger(), Config(true));
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Each thread uses its own number range, t * 1000 to t * 1000 + 299, so the inputs differ
        // between threads while the expected text is the same.
        auto got = o->ObfuscateAttribute("SELECT " + std::to_string(t * 1000 + i), "db.statement", "mysql");
        if (!got.ok() || *got != "SELECT ?") ++wrong;
        auto chain = o->Obfuscate("SET k " + std::to_string(i));
        if (!chain.ok() || *chain != "SET k ?") ++wrong;
      }
    });
  }
  // Destroying a jthread joins it, so after this line no call is in flight and both the counter
  // and the pool size are final.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(o->IdleSets(), 1u);
  EXPECT_LE(o->IdleSets(), 16u);
}

}  // namespace
}  // namespace kes::redactionprocessor::db
