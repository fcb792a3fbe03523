/*
 * Runs YAML-configured processors over small attribute maps, log bodies, traces and metrics, and
 * compares the edited data with exact rendered text. A fixture turns the YAML into a processor
 * whose log output is captured. Tables of cases then fill a container, process it in place and
 * read the result back through handles taken before the call. Rendered maps are sorted, so an
 * unexpected summary attribute or a changed value type fails a case just as a wrong mask does. The
 * later tests cover the walk over whole signals and one processor shared by many threads.
 */
#include "collection/processor/redactionprocessor/redaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "collection/processor/redactionprocessor/factory.h"
#include "core/confmap/confmap.h"
#include "core/confmap/yaml.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::redactionprocessor {
namespace {

using Fill = std::function<void(pcommon::Map)>;

// Digest of the four matched characters alone: in "card 4111" the "card " prefix is not hashed and
// stays readable in front of it.
constexpr std::string_view kSha1Of4111 = "4d186afe41eb80f94cb4585aabb00a931c46b439";

// A processor from a YAML section; logs selects the logs variant (database fallback on).
class Fixture {
 public:
  // The YAML is laid over the factory's default configuration, so a case states just the settings
  // it changes. Failures are reported with EXPECT because gtest's ASSERT macros return from the
  // function, which a constructor does not permit; the ok() checks keep a failed result from being
  // dereferenced.
  explicit Fixture(std::string_view yaml, bool logs = false) {
    Config cfg = confmap::ConfigAs<Config>(*CreateDefaultConfig());
    auto v = confmap::ParseYAML(yaml);
    EXPECT_OK(v);
    if (v.ok()) EXPECT_OK(confmap::Conf::NewFromStringMap(*v).Unmarshal(cfg));
    // Set after unmarshalling, so the logs argument decides the fallback whatever the YAML says.
    cfg.DBSanitizer.AllowFallbackWithoutSystem = logs;
    // The observer listens from debug level up, so tests can filter for warnings and errors and
    // can also assert that none were written.
    auto [core, observed] = log::NewObserver(log::Level::kDebug);
    logs_ = observed;
    auto r = Redaction::New(Context(), cfg, log::Logger(core));
    EXPECT_OK(r);
    if (r.ok()) r_ = *r;
  }
  // Valid only if creation succeeded; after a failed creation r_ is null.
  const Redaction& r() const { return *r_; }
  log::ObservedLogs& logs() { return *logs_; }

 private:
  std::shared_ptr<const Redaction> r_;
  std::shared_ptr<log::ObservedLogs> logs_;
};

// Entries sorted by key: strings quoted, other values in their text form.
std::string Show(pcommon::Map m) {
  // The finished "key=value" strings are sorted, which makes the text independent of insertion
  // order. Quotes show the type: n=12345 is still an integer, while n="****45" has become a
  // string.
  std::vector<std::string> items;
  for (auto [k, v] : m.All()) {
    items.push_back(std::string(k) + "=" +
                    (v.Type() == pcommon::ValueType::Str ? "\"" + std::string(v.Str()) + "\"" : v.AsString()));
  }
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : " ") + i;
  return out;
}

// Runs a single map through ProcessAttrs with the database fallback off, without building a trace,
// log or metric container around it.
std::string Redacted(std::string_view yaml, const Fill& fill) {
  Fixture f(yaml);
  auto m = pcommon::NewMap();
  fill(m);
  f.r().ProcessAttrs(m);
  return Show(m);
}

TEST(Redaction, AttributeMaps) {
  struct Case {
    std::string name, yaml;
    Fill fill;
    std::string want;
  };
  // Some results follow from the order of steps. With '\d{3}' the text 12345 loses 123 and keeps
  // 45, which is too short to match again, giving "****45". With two blocked patterns, "1234 x"
  // first becomes "**** x", which the second pattern matches as a whole, giving "****". Without
  // redact_all_types a blocked integer key is hashed as the empty text, so its digest does not
  // depend on the number 123.
  const Case cases[] = {
      {"defaults with info: everything removed, only the count left", "summary: info",
       [](pcommon::Map m) { m.PutStr("a", "1"); m.PutInt("b", 2); }, "redaction.redacted.count=2"},
      {"an empty map stays empty", "summary: debug", [](pcommon::Map) {}, ""},
      {"no summary by default", "", [](pcommon::Map m) { m.PutStr("a", "1"); }, ""},
      {"debug: sorted keys and counts", "summary: debug\nallowed_keys: [k]\nblocked_values: ['\\d{4}']",
       [](pcommon::Map m) { m.PutStr("z", "1"); m.PutStr("b", "2"); m.PutStr("k", "card 4111"); },
       "k=\"card ****\" redaction.masked.count=1 redaction.masked.keys=\"k\" redaction.redacted.count=2 "
       "redaction.redacted.keys=\"b,z\""},
      {"unknown summary level writes nothing", "summary: verbose", [](pcommon::Map m) { m.PutStr("a", "1"); }, ""},
      {"allow_all_keys keeps every key; blocked values and keys still mask",
       "allow_all_keys: true\nblocked_values: ['\\d{4}']\nblocked_key_patterns: ['.*token.*']",
       [](pcommon::Map m) { m.PutStr("card", "4111 1111 x"); m.PutStr("api_token", "abc"); m.PutStr("x", "ok"); },
       "api_token=\"****\" card=\"**** **** x\" x=\"ok\""},
      {"an allowed value wins over a blocked key in attribute maps",
       "allowed_keys: [token]\nblocked_key_patterns: [token]\nallowed_values: ['^public-']\nsummary: debug",
       [](pcommon::Map m) { m.PutStr("token", "public-1"); },
       "redaction.allowed.count=1 redaction.allowed.keys=\"token\" token=\"public-1\""},
      {"an integer is the empty text without redact_all_types", "allowed_keys: [n]\nblocked_values: ['\\d+']",
       [](pcommon::Map m) { m.PutInt("n", 12345); }, "n=12345"},
      {"with redact_all_types its digits are masked and it becomes a string",
       "allowed_keys: [n]\nblocked_values: ['\\d{3}']\nredact_all_types: true",
       [](pcommon::Map m) { m.PutInt("n", 12345); }, "n=\"****45\""},
      {"a blocked key turns an integer into the mask", "allowed_keys: [n]\nblocked_key_patterns: ['^n$']",
       [](pcommon::Map m) { m.PutInt("n", 123); }, "n=\"****\""},
      {"a blocked key with a hash: digest of the decimal text with redact_all_types",
       "allowed_keys: [n]\nblocked_key_patterns: ['^n$']\nhash_function: sha1\nredact_all_types: true",
       [](pcommon::Map m) { m.PutInt("n", 123); }, "n=\"40bd001563085fc35165329ea1ff5c5ecbdbbeef\""},
      {"a blocked key with a hash: digest of the empty text without it",
       "allowed_keys: [n]\nblocked_key_patterns: ['^n$']\nhash_function: sha1",
       [](pcommon::Map m) { m.PutInt("n", 123); }, "n=\"da39a3ee5e6b4b0d3255bfef95601890afd80709\""},
      {"ignored keys and patterns are untouched and counted",
       "ignored_keys: [keep]\nignored_key_patterns: ['^ig\\.']\nblocked_values: ['.+']\nsummary: info",
       [](pcommon::Map m) { m.PutStr("keep", "4111"); m.PutStr("ig.x", "v"); m.PutStr("other", "v"); },
       "ig.x=\"v\" keep=\"4111\" redaction.ignored.count=2 redaction.redacted.count=1"},
      {"existing summaries merge with this pass", "summary: debug\nallowed_keys: [a]\nblocked_values: [x]",
       [](pcommon::Map m) {
         // The summaries of an earlier pass name b with count 1. This pass masks a, so the names
         // merge to "a,b" and the counts add up to 1 + 1 = 2. The two summary keys survive
         // although allowed_keys lists only a.
         m.PutStr("a", "x");
         m.PutStr("redaction.masked.keys", "b");
         m.PutInt("redaction.masked.count", 1);
       },
       "a=\"****\" redaction.masked.count=2 redaction.masked.keys=\"a,b\""},
      {"summary values of another type are replaced", "summary: debug\nallowed_keys: [a]\nblocked_values: [x]",
       [](pcommon::Map m) {
         // An integer cannot hold names and "many" is not a count, so neither is merged: the
         // result holds just this pass's key and a count of 1.
         m.PutStr("a", "x");
         m.PutInt("redaction.masked.keys", 7);
         m.PutStr("redaction.masked.count", "many");
       },
       "a=\"****\" redaction.masked.count=1 redaction.masked.keys=\"a\""},
      {"allowed-summary keys on input are removed unless allowed", "summary: info",
       [](pcommon::Map m) {
         // The two allowed summaries are treated as ordinary keys that are not allowed, hence a
         // redacted count of 2. The ignored count is kept, and since this pass ignores nothing it
         // stays 4.
         m.PutStr("redaction.allowed.keys", "x");
         m.PutInt("redaction.allowed.count", 1);
         m.PutInt("redaction.ignored.count", 4);
       },
       "redaction.ignored.count=4 redaction.redacted.count=2"},
      {"blocked values run in order, later ones see the result",
       "allowed_keys: [a]\nblocked_values: ['\\d{4}', '\\*+ x']",
       [](pcommon::Map m) { m.PutStr("a", "1234 x"); }, "a=\"****\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redacted(c.yaml, c.fill), c.want);
  }
}

TEST(Redaction, HashFunctions) {
  struct Case {
    std::string yaml, want;
  };
  // Shared prefix ending in a newline, so that each case can append its hash settings as further
  // top-level YAML keys.
  const std::string block = "allowed_keys: [a]\nblocked_values: ['\\d{4}']\n";
  // The input is the same throughout, so the rows differ only by digest. The first has no hash and
  // gets the fixed mask; "SHA1" shows that function names are accepted in upper case. The sha3
  // result has 64 hex digits, which is 256 bits. The HMAC keys are as long as their digests'
  // output, 32 and 64 bytes.
  const Case cases[] = {
      {block, "card ****"},
      {block + "hash_function: md5", "card 64f07f012a35c83d7c556ba0b69ef64e"},
      {block + "hash_function: SHA1", "card " + std::string(kSha1Of4111)},
      {block + "hash_function: sha3", "card f32fb6271814b575fd82937d1cf787520f7cca55e5e2120fe8df0c5e7a426a11"},
      {block + "hash_function: hmac-sha256\nhmac_key: " + std::string(32, 'k'),
       "card ea3235590fd31aaeccaf7b0cadfb2130cb3f10c5a7608142917711b0f116a728"},
      {block + "hash_function: hmac-sha512\nhmac_key: " + std::string(64, 'k'),
       "card 9bf28647d4fe3099b6e86694841837869084de4d90a7f72e08d04d74278fbe72f450a64813cd5c6894dca3589c38c322608942fd8dc"
       "bbc40eca39ffb813246f3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(Redacted(c.yaml, [](pcommon::Map m) { m.PutStr("a", "card 4111"); }), "a=\"" + c.want + "\"");
  }
}

TEST(Redaction, UnkeyedDigestsWarnAtCreation) {
  for (std::string f : {"md5", "sha1", "sha3"}) {
    Fixture fx("hash_function: " + f);
    auto w = fx.logs().FilterLevelExact(log::Level::kWarn);
    // Must be an ASSERT, since the next line indexes the first entry. The size also pins that one
    // creation warns once.
    ASSERT_EQ(w.size(), 1u) << f;
    EXPECT_THAT(w[0].entry.message, ::testing::HasSubstr("unkeyed digest"));
  }
  // A keyed digest gives no warning. The key is 32 times the letter k, so looking for "kkkk" in
  // the messages would also catch a shortened copy of it.
  Fixture keyed("hash_function: hmac-sha256\nhmac_key: " + std::string(32, 'k'));
  EXPECT_TRUE(keyed.logs().FilterLevelExact(log::Level::kWarn).empty());
  // The key never reaches the log.
  for (const auto& e : keyed.logs().All()) EXPECT_EQ(e.entry.message.find("kkkk"), std::string::npos);
}

// MaskValue is called directly with a pattern of its own, so the configured lists play no part;
// the empty configuration sets no hash and leaves "****" as the replacement.
TEST(Redaction, MaskingFollowsReplaceAll) {
  Fixture f("");
  struct Case {
    std::string pattern, text, want;
  };
  // Empty matches are replaced too, except directly after a previous match. On "baaac", a* matches
  // empty before b, then aaa, then empty at the end; the empty match between aaa and c is skipped,
  // giving "****b****c****". An anchored pattern matches once, as ^ is not tried anew after a
  // replacement, and é is consumed as one character rather than two bytes.
  const Case cases[] = {
      {".*", "", "****"},
      {".*", "anything", "****"},
      {"x*", "abc", "****a****b****c****"},
      {"a*", "baaac", "****b****c****"},
      {"\\d", "a1b22", "a****b********"},
      {"^a", "aaa", "****aa"},
      {"é*", "é", "****"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " on " + c.text);
    RE2 re(c.pattern);
    EXPECT_EQ(f.r().MaskValue(c.text, re), c.want);
  }
}

TEST(Redaction, BadPatternsFailCreation) {
  struct Case {
    std::string key, prefix;
  };
  const Case cases[] = {
      {"ignored_key_patterns", "failed to process ignore keys list: error compiling regex in list: "},
      {"blocked_values", "failed to process block list: error compiling regex in list: "},
      {"blocked_key_patterns", "failed to process block keys list: error compiling regex in list: "},
      {"allowed_values", "failed to process allow list: error compiling regex in list: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Config cfg;
    // The valid first entry shows that one bad pattern anywhere in a list is enough to fail
    // creation.
    std::vector<std::string> list = {"ok", "(unclosed"};
    if (c.key == "ignored_key_patterns") cfg.IgnoredKeyPatterns = list;
    if (c.key == "blocked_values") cfg.BlockedValues = list;
    if (c.key == "blocked_key_patterns") cfg.BlockedKeyPatterns = list;
    if (c.key == "allowed_values") cfg.AllowedValues = list;
    auto r = Redaction::New(Context(), cfg, log::Logger());
    ASSERT_FALSE(r.ok());
    // The prefix pins which list failed and how the error is wrapped; the end of the message is
    // left open so the test does not depend on how the cause is worded.
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.prefix + "error parsing regexp: "));
  }
}

// A log record with the given body, redacted; the body and record attributes rendered.
struct BodyResult {
  // The body is kept in its text form, so a map or list body reads as JSON, and the attributes as
  // Show renders them.
  std::string body, attrs;
};
// The record starts without attributes, so whatever attrs holds afterwards was written by the body
// pass. The database fallback is on, as in the logs variant.
BodyResult RedactBody(std::string_view yaml, const std::function<void(pcommon::Value)>& body) {
  Fixture f(yaml, true);
  auto ld = plog::NewLogs();
  auto lr = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
  body(lr.Body());
  EXPECT_OK(f.r().ProcessLogs(Context(), ld));
  // lr still refers to the record inside ld, so reading it here shows the edits made in place.
  return {lr.Body().AsString(), Show(lr.Attributes())};
}

TEST(Redaction, LogBodies) {
  struct Case {
    std::string name, yaml;
    std::function<void(pcommon::Value)> body;
    BodyResult want;
  };
  // Gives one value for each form of path: a map key inside a map (user.card), a list element
  // inside a map (user.tags.[0]) and a map inside a list (list.[2].id). The elements "a" and "b"
  // match nothing, so they are neither changed nor named.
  const auto nested = [](pcommon::Value v) {
    auto m = v.SetEmptyMap();
    auto user = m.PutEmptyMap("user");
    user.PutStr("card", "4111");
    user.PutStr("secret", "s");
    auto tags = user.PutEmptySlice("tags");
    tags.AppendEmpty().SetStr("t 1234");
    auto list = m.PutEmptySlice("list");
    list.AppendEmpty().SetStr("a");
    list.AppendEmpty().SetStr("b");
    list.AppendEmpty().SetEmptyMap().PutStr("id", "9999");
  };
  // Bodies differ from attribute maps in two ways. Leaves are tested in their text form without
  // redact_all_types, so the integer 12345 becomes "****5". A blocked key is also decided before
  // allowed values, so token=public-1 is masked here while an attribute map keeps it. Ignored keys
  // add to a count, and even the debug level does not list their names.
  const Case cases[] = {
      {"an allowed string body stays and is named body", "allowed_values: ['^ok']\nsummary: debug",
       [](pcommon::Value v) { v.SetStr("ok fine"); },
       {"ok fine", "redaction.body.allowed.count=1 redaction.body.allowed.keys=\"body\""}},
      {"a string body has blocked values masked", "blocked_values: ['\\d{4}']\nsummary: debug",
       [](pcommon::Value v) { v.SetStr("card 4111"); },
       {"card ****", "redaction.body.masked.count=1 redaction.body.masked.keys=\"body\""}},
      {"non-string leaves are tested in their text form", "blocked_values: ['\\d{4}']\nsummary: info",
       [](pcommon::Value v) { v.SetInt(12345); }, {"****5", "redaction.body.masked.count=1"}},
      {"nested names, removals and masks",
       "allowed_keys: [user, card, tags, list, id]\nblocked_values: ['\\d{4}']\nsummary: debug", nested,
       {R"({"list":["a","b",{"id":"****"}],"user":{"card":"****","tags":["t ****"]}})",
        "redaction.body.masked.count=3 redaction.body.masked.keys=\"list.[2].id,user.card,user.tags.[0]\" "
        "redaction.body.redacted.count=1 redaction.body.redacted.keys=\"user.secret\""}},
      {"a top-level list names its elements [i]", "allowed_keys: [id]\nblocked_values: ['\\d{4}']\nsummary: debug",
       [](pcommon::Value v) {
         // At the top level there is no parent name, so the third element's path starts with the
         // index, "[2].id", without a leading dot.
         auto s = v.SetEmptySlice();
         s.AppendEmpty().SetStr("x");
         s.AppendEmpty().SetStr("y");
         s.AppendEmpty().SetEmptyMap().PutStr("id", "1234");
       },
       {R"(["x","y",{"id":"****"}])", "redaction.body.masked.count=1 redaction.body.masked.keys=\"[2].id\""}},
      {"a blocked key wins over an allowed value in a body map",
       "allowed_keys: [token]\nblocked_key_patterns: [token]\nallowed_values: ['^public-']\nsummary: debug",
       [](pcommon::Value v) { v.SetEmptyMap().PutStr("token", "public-1"); },
       {R"({"token":"****"})", "redaction.body.masked.count=1 redaction.body.masked.keys=\"token\""}},
      {"a blocked key masks a nested map whole as the empty text",
       "allowed_keys: [creds]\nblocked_key_patterns: [creds]\nhash_function: sha1\nsummary: info",
       [](pcommon::Value v) { v.SetEmptyMap().PutEmptyMap("creds").PutStr("pw", "x"); },
       {R"({"creds":"da39a3ee5e6b4b0d3255bfef95601890afd80709"})", "redaction.body.masked.count=1"}},
      {"ignored body keys are counted only", "ignored_keys: [raw]\nsummary: debug",
       [](pcommon::Value v) { v.SetEmptyMap().PutStr("raw", "4111"); },
       {R"({"raw":"4111"})", "redaction.body.ignored.count=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RedactBody(c.yaml, c.body);
    EXPECT_EQ(got.body, c.want.body);
    EXPECT_EQ(got.attrs, c.want.attrs);
  }
}

TEST(Redaction, BodySummariesAreWrittenAfterTheRecordsAttributes) {
  // The record's attributes are processed first (everything removed); the body summary written
  // afterwards survives although its key is not allowed.
  Fixture f("summary: info\nblocked_values: [x]", true);
  auto ld = plog::NewLogs();
  auto lr = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
  // Gives the attribute pass something to remove, so that both passes leave a summary on the same
  // record: 1 removed attribute and 1 masked body.
  lr.Attributes().PutStr("a", "1");
  lr.Body().SetStr("x");
  ASSERT_OK(f.r().ProcessLogs(Context(), ld));
  EXPECT_EQ(Show(lr.Attributes()), "redaction.body.masked.count=1 redaction.redacted.count=1");
}

TEST(Redaction, DeepBodiesAreMaskedNotWalked) {
  Fixture f("allow_all_keys: true\nsummary: info", true);
  auto ld = plog::NewLogs();
  auto lr = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
  auto m = lr.Body().SetEmptyMap();
  // Each round moves m to the map it has just added, so 64 + 10 = 74 maps are nested below the
  // body and the leaf lies well beyond the limit.
  for (int i = 0; i < kMaxBodyDepth + 10; ++i) m = m.PutEmptyMap("k");
  m.PutStr("leaf", "secret");
  ASSERT_OK(f.r().ProcessLogs(Context(), ld));
  EXPECT_EQ(lr.Body().AsString().find("secret"), std::string::npos);
  // The part below the limit counts as a single masked value, however many levels and leaves it
  // holds.
  EXPECT_EQ(Show(lr.Attributes()), "redaction.body.masked.count=1");
}

// Every call appends its own resource and scope. The returned span refers to the one stored in td,
// so a test can read its name after processing.
ptrace::Span AddSpan(ptrace::Traces& td, std::string_view name, ptrace::SpanKind kind, const Fill& fill) {
  auto span = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty();
  span.SetName(name);
  span.SetKind(kind);
  fill(span.Attributes());
  return span;
}

TEST(Redaction, SpanNames) {
  struct Case {
    std::string name, yaml, span_name;
    ptrace::SpanKind kind;
    Fill fill;
    std::string want;
  };
  // Both fragments keep all keys, so db.system is still there when the name is sanitised, and both
  // end in a newline so that cases can append more YAML.
  const std::string url = "allow_all_keys: true\nurl_sanitizer: {enabled: true}\n";
  const std::string sql = "allow_all_keys: true\ndb_sanitizer: {sql: {enabled: true}}\n";
  const auto none = [](pcommon::Map) {};
  const auto mysql = [](pcommon::Map m) { m.PutStr("db.system", "mysql"); };
  // Without allow_all_keys the key check removes db.system before the name is looked at; no system
  // is then known, the fallback is off, and "SELECT 7" stays. With both sanitisers on, the URL
  // step finds no path in "SELECT 7", so the database step gets its turn and returns "SELECT ?".
  // The blocked pattern "users" would match "/users/x", yet the name is unchanged.
  const Case cases[] = {
      {"url: server span with a path", url, "GET /users/123", ptrace::SpanKindServer, none, "GET /users/*"},
      {"url: fully redacted path stays", url, "/123", ptrace::SpanKindServer, none, "/123"},
      {"url: switched off", "allow_all_keys: true\nurl_sanitizer: {enabled: true, sanitize_span_name: false}",
       "GET /users/123",
       ptrace::SpanKindServer, none, "GET /users/123"},
      {"url: allowed value stops", url + "allowed_values: ['^GET']", "GET /users/123", ptrace::SpanKindServer, none,
       "GET /users/123"},
      {"url: blocked values never apply to names", url + "blocked_values: [users]", "/users/x",
       ptrace::SpanKindServer, none, "/users/x"},
      {"db: client span with a system", sql, "SELECT * FROM t WHERE id = 7", ptrace::SpanKindClient, mysql,
       "SELECT * FROM t WHERE id = ?"},
      {"db: internal span", sql, "SELECT 7", ptrace::SpanKindInternal, mysql, "SELECT ?"},
      {"db: producer span never", sql, "SELECT 7", ptrace::SpanKindProducer, mysql, "SELECT 7"},
      {"db: switched off", "allow_all_keys: true\ndb_sanitizer: {sql: {enabled: true}, sanitize_span_name: false}",
       "SELECT 7",
       ptrace::SpanKindClient, mysql, "SELECT 7"},
      {"db: system removed by the key check first", "db_sanitizer: {sql: {enabled: true}}", "SELECT 7",
       ptrace::SpanKindClient, mysql, "SELECT 7"},
      {"db: url first, db when url leaves the name", url + "db_sanitizer: {sql: {enabled: true}}", "SELECT 7",
       ptrace::SpanKindClient, mysql, "SELECT ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.yaml);
    auto td = ptrace::NewTraces();
    auto span = AddSpan(td, c.span_name, c.kind, c.fill);
    // The whole trace is processed rather than the name alone, because the result depends on the
    // attributes left by the earlier step.
    ASSERT_OK(f.r().ProcessTraces(Context(), td));
    EXPECT_EQ(span.Name(), c.want);
  }
}

TEST(Redaction, SpanNameObfuscationErrorIsLoggedOnce) {
  Fixture f("allow_all_keys: true\ndb_sanitizer: {sql: {enabled: true}}");
  auto td = ptrace::NewTraces();
  auto span = AddSpan(td, "SELECT 'broken", ptrace::SpanKindClient, [](pcommon::Map m) { m.PutStr("db.system", "mysql"); });
  ASSERT_OK(f.r().ProcessTraces(Context(), td));
  EXPECT_EQ(span.Name(), "SELECT 'broken");
  auto e = f.logs().FilterMessage("failed to obfuscate span name");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].entry.level, log::Level::kError);
  auto fields = e[0].ContextMap();
  ASSERT_FALSE(fields.empty());
  // The cause is expected as the last field of the entry; the check above makes sure there is one
  // before back() is called.
  EXPECT_EQ(fields.back().first, "error");
}

TEST(Redaction, DatabaseAttributesPerSignal) {
  // The attribute q is listed for SQL and for Redis, so which of them handles it depends on
  // db.system and on the fallback.
  const std::string yaml =
      "allow_all_keys: true\ndb_sanitizer: {sql: {enabled: true, attributes: [q]}, redis: {enabled: true, "
      "attributes: [q]}}";
  struct Case {
    std::string name;
    bool logs;
    Fill fill;
    std::string want;
  };
  const Case cases[] = {
      {"system lower-cased", false, [](pcommon::Map m) { m.PutStr("db.system", "MySQL"); m.PutStr("q", "SELECT 1"); },
       "db.system=\"MySQL\" q=\"SELECT ?\""},
      {"no system outside logs: unchanged", false, [](pcommon::Map m) { m.PutStr("q", "SET k 1"); }, "q=\"SET k 1\""},
      {"no system in logs: SQL then Redis", true, [](pcommon::Map m) { m.PutStr("q", "SET k 'v'"); }, "q=\"SET k ?\""},
      {"SQL error keeps the value of the earlier steps", true, [](pcommon::Map m) { m.PutStr("q", "SET k 'v"); },
       "q=\"SET k 'v\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(yaml, c.logs);
    auto m = pcommon::NewMap();
    c.fill(m);
    f.r().ProcessAttrs(m);
    EXPECT_EQ(Show(m), c.want);
  }
}

TEST(Redaction, URLAttributesAndBodies) {
  Fixture f("allow_all_keys: true\nurl_sanitizer: {enabled: true, attributes: [http.url]}", true);
  auto ld = plog::NewLogs();
  auto lr = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
  lr.Attributes().PutStr("http.url", "/users/42");
  lr.Attributes().PutStr("other", "/users/42");
  lr.Body().SetStr("GET /orders/7 done");
  ASSERT_OK(f.r().ProcessLogs(Context(), ld));
  EXPECT_EQ(Show(lr.Attributes()), "http.url=\"/users/*\" other=\"/users/42\"");
  EXPECT_EQ(lr.Body().Str(), "GET /orders/* done");
}

TEST(Redaction, EveryMapOfEverySignal) {
  // No key is allowed, so a map that is visited loses its one entry and shows a count of 1, while
  // a map that is skipped keeps its entry and gets no summary. Either way the rendered text tells
  // which happened.
  Fixture f("summary: info");
  auto td = ptrace::NewTraces();
  auto rs = td.ResourceSpans().AppendEmpty();
  rs.Resource().Attributes().PutStr("r", "1");
  auto ss = rs.ScopeSpans().AppendEmpty();
  ss.Scope().Attributes().PutStr("s", "1");
  auto span = ss.Spans().AppendEmpty();
  span.Attributes().PutStr("a", "1");
  span.Events().AppendEmpty().Attributes().PutStr("e", "1");
  auto link = span.Links().AppendEmpty();
  link.Attributes().PutStr("l", "1");
  ASSERT_OK(f.r().ProcessTraces(Context(), td));
  for (auto m : {rs.Resource().Attributes(), ss.Scope().Attributes(), span.Attributes(), span.Events().At(0).Attributes()}) {
    EXPECT_EQ(Show(m), "redaction.redacted.count=1");
  }
  EXPECT_EQ(Show(link.Attributes()), "l=\"1\"");  // links are not visited

  // One metric of each data type, since their data points are reached through different accessors.
  // The gauge also carries metadata and an exemplar, which must come out untouched.
  auto md = pmetric::NewMetrics();
  auto sm = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty();
  auto g = sm.Metrics().AppendEmpty();
  g.Metadata().PutStr("meta", "1");
  auto gp = g.SetEmptyGauge().DataPoints().AppendEmpty();
  gp.Attributes().PutStr("a", "1");
  gp.Exemplars().AppendEmpty().FilteredAttributes().PutStr("x", "1");
  auto hp = sm.Metrics().AppendEmpty().SetEmptyHistogram().DataPoints().AppendEmpty();
  hp.Attributes().PutStr("a", "1");
  auto ep = sm.Metrics().AppendEmpty().SetEmptyExponentialHistogram().DataPoints().AppendEmpty();
  ep.Attributes().PutStr("a", "1");
  auto sp = sm.Metrics().AppendEmpty().SetEmptySummary().DataPoints().AppendEmpty();
  sp.Attributes().PutStr("a", "1");
  auto np = sm.Metrics().AppendEmpty().SetEmptySum().DataPoints().AppendEmpty();
  np.Attributes().PutStr("a", "1");
  ASSERT_OK(f.r().ProcessMetrics(Context(), md));
  // Covers the gauge, histogram, exponential histogram, summary and sum points, in that order.
  for (auto m : {gp.Attributes(), hp.Attributes(), ep.Attributes(), sp.Attributes(), np.Attributes()}) {
    EXPECT_EQ(Show(m), "redaction.redacted.count=1");
  }
  EXPECT_EQ(Show(g.Metadata()), "meta=\"1\"");
  EXPECT_EQ(Show(gp.Exemplars().At(0).FilteredAttributes()), "x=\"1\"");
}

// Sixteen threads share one processor (and its database obfuscator's pool).
TEST(Redaction, ConcurrentBatches) {
  Fixture f("allowed_keys: [q, db.system]\nblocked_values: ['\\d{4}']\nhash_function: hmac-sha256\nhmac_key: " +
                std::string(32, 'k') + "\ndb_sanitizer: {sql: {enabled: true, attributes: [q]}}\nsummary: debug",
            true);
  // The threads only count mismatches, and the total is checked once after they have ended. It is
  // atomic because all sixteen add to it.
  std::atomic<int> wrong{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Each round builds its own logs, so the processor is the only redaction state the threads
        // share, over 16 * 200 = 3200 batches.
        auto ld = plog::NewLogs();
        auto lr = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
        lr.Attributes().PutStr("db.system", "mysql");
        lr.Attributes().PutStr("q", "SELECT name FROM t WHERE id = 5");
        lr.Attributes().PutStr("drop", "x");
        lr.Body().SetStr("SELECT 'a'");
        if (!f.r().ProcessLogs(Context(), ld).ok()) ++wrong;
        if (lr.Attributes().Get("q").first.Str() != "SELECT name FROM t WHERE id = ?") ++wrong;
        if (lr.Body().Str() != "SELECT ?") ++wrong;
      }
    });
  }
  // Destroying a jthread joins it, so this waits for all of them. It has to come before the count
  // is read, and while f and wrong, which the threads hold by reference, still exist.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kes::redactionprocessor
