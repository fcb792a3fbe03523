/*
 * Tests the log context's parser by running paths against small log trees and comparing the shown
 * values and error texts. A path row writes a value, checks the expected error and reads a path
 * back, over a tree and record built by LogFixture. The record holds views into the tree, so a
 * change made to the log data after the record was taken is still seen through it. The resource
 * and scope rows come from shared tables and need their tree copied into log form first. Parse
 * errors, debug rendering and severity symbols have tests of their own.
 */
#include "collection/pkg/ktl/contexts/ktllog/ktllog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "collection/pkg/ktl/contexts/ktlspan/path_table_test.h"
#include "core/pdata/plog/logs.h"

namespace kes::ktllog {
namespace {

using pathtest::Row;
using K = TransformContext;
using ktl::Value;

// One log record in its resource and scope, with a record over it.
class LogFixture {
 public:
  // Builds from the outside in, since each AppendEmpty needs its parent, and takes the pooled
  // record last, once all three handles are set. The read rows depend on these values, such as
  // severity 9 and time 1000. The trace and span ids are left unset and read as zeros.
  LogFixture() {
    rl_ = ld_.ResourceLogs().AppendEmpty();
    sl_ = rl_.ScopeLogs().AppendEmpty();
    lr_ = sl_.LogRecords().AppendEmpty();
    lr_.SetSeverityNumber(plog::SeverityNumber(9));
    lr_.SetSeverityText("INFO");
    lr_.SetTimestamp(pcommon::Timestamp(1000));
    lr_.SetObservedTimestamp(pcommon::Timestamp(2000));
    lr_.Body().SetEmptyMap().PutStr("msg", "hello");
    lr_.Attributes().PutStr("user", "ann");
    lr_.SetEventName("login");
    rl_.Resource().Attributes().PutStr("service.name", "web");
    sl_.Scope().SetName("lib");
    k_ = NewTransformContextPtr(rl_, sl_, lr_);
  }
  // The destructor body runs before the members are destroyed, so the record is closed while the
  // log tree still exists.
  ~LogFixture() { k_->Close(); }
  // A copy would hold the same record pointer and close it a second time, although a record must
  // be closed exactly once.
  LogFixture(const LogFixture&) = delete;

  K& record() { return *k_; }
  plog::LogRecord log_record() const { return lr_; }
  // Covers the whole tree, so a change anywhere in it alters the text. If marshaling fails, the
  // error message is returned instead of the JSON.
  std::string Snapshot() const {
    auto j = plog::JSONMarshaler().MarshalLogs(ld_);
    return j.ok() ? *j : j.error().Message();
  }

 private:
  // Declared first and so destroyed last, after the handles that point into it.
  plog::Logs ld_ = plog::NewLogs();
  plog::ResourceLogs rl_;
  plog::ScopeLogs sl_;
  plog::LogRecord lr_;
  K* k_ = nullptr;
};

Value Str(std::string s) { return Value::Str(std::move(s)); }
Value Int(int64_t i) { return Value::Int(i); }

TEST(LogPaths, ReadWriteTable) {
  pathtest::Harness<K> h(&NewParser);
  // Columns: path to write, value, expected error text, path to read, shown result. An empty first
  // column means a read only, while a path with {} writes the empty value. 4294967297 is 2^32 + 1,
  // so its low 32 bits give severity 1; -1 in flags keeps 32 set bits and reads as 4294967295.
  // Rows with an error also read the path back, to prove that the old value stayed.
  const std::vector<Row> rows = {
      {"", {}, "", "severity_number", "<int64> 9"},
      {"", {}, "", "log.severity_text", "<string> INFO"},
      {"", {}, "", "time_unix_nano", "<int64> 1000"},
      {"", {}, "", "observed_time_unix_nano", "<int64> 2000"},
      {"", {}, "", "body[\"msg\"]", "<string> hello"},
      {"", {}, "", "body.string", "<string> {\"msg\":\"hello\"}"},
      {"", {}, "", "attributes[\"user\"]", "<string> ann"},
      {"", {}, "", "event_name", "<string> login"},
      {"", {}, "", "trace_id.string", "<string> 00000000000000000000000000000000"},
      {"", {}, "", "span_id.string", "<string> 0000000000000000"},
      {"", {}, "", "resource.attributes[\"service.name\"]", "<string> web"},
      {"severity_number", Int(4294967297), "", "severity_number", "<int64> 1"},
      {"severity_number", Str("x"), "expects int64 but got string", "severity_number", "<int64> 9"},
      {"severity_text", {}, "setting a value to nil is not supported", "severity_text", "<string> INFO"},
      {"flags", Int(-1), "", "flags", "<int64> 4294967295"},
      {"dropped_attributes_count", Int(3), "", "dropped_attributes_count", "<int64> 3"},
      {"time_unix_nano", Str("1"), "expects int64 but got string", "time_unix_nano", "<int64> 1000"},
      {"time", Value::TimeOf({5, nullptr}), "", "time_unix_nano", "<int64> 5"},
      {"observed_time", Value::TimeOf({6, nullptr}), "", "observed_time_unix_nano", "<int64> 6"},
      {"body", Str("plain"), "", "body", "<string> plain"},
      {"body", {}, "", "body.string", "<string> "},
      {"body.string", Str("s"), "", "body", "<string> s"},
      {"span_id.string", Str("abcd"), "span ids must be 16 hex characters", "span_id.string",
       "<string> 0000000000000000"},
      {"trace_id.string", Str("0102030405060708090a0b0c0d0e0f10"), "", "trace_id.string",
       "<string> 0102030405060708090a0b0c0d0e0f10"},
      {"event_name", Str("e"), "", "event_name", "<string> e"},
      // Keyed body access: maps and lists only.
      {"body[\"msg\"]", Str("bye"), "", "body[\"msg\"]", "<string> bye"},
      {"body[\"new\"][\"deep\"]", Int(1), "", "body.string", "<string> {\"msg\":\"hello\",\"new\":{\"deep\":1}}"},
      {"body", Str("text"), "", "body[\"a\"]", "error: log bodies of type Str cannot be indexed"},
      {"body", {}, "", "body[0]", "error: log bodies of type Empty cannot be indexed"},
      {"body", Value::Map(std::make_shared<const ktlcommon::PlainMap>(ktlcommon::PlainMap{{"k", Int(2)}})), "",
       "body[\"k\"]", "<int64> 2"},
      {"body", Value::List(std::make_shared<const ktlcommon::PlainList>(ktlcommon::PlainList{Str("a"), Int(3)})), "",
       "body[1]", "<int64> 3"},
      {"body", Int(5), "", "body.string", "<string> 5"},
      {"cache[\"c\"]", Str("x"), "", "cache[\"c\"]", "<string> x"},
  };
  // The callback makes a new fixture on each call, so rows don't build on each other: severity is
  // written as 1 in one row and expected to be 9 again in the next.
  pathtest::RunRows(h, rows, [] { return std::make_unique<LogFixture>(); });
}

// The resource and scope paths run from the log context, over a log tree that copies the
// fixture tree's resource and scope (with their schema URLs).
TEST(LogPaths, ResourceAndScopeTables) {
  auto p = NewParser(ctxtest::Functions<K>(), ctxtest::NopSettings());
  ASSERT_OK(p);
  // The callback shares ownership of this tree, so the tree lives as long as the callback and the
  // records' views into it stay valid between calls. Each call replaces the contents with an empty
  // tree before filling it.
  auto logs = std::make_shared<plog::Logs>(plog::NewLogs());
  ctxtest::ContextUnderTest<K> c{std::move(*p), [logs](ctxtest::Tree& t) {
                                   *logs = plog::NewLogs();
                                   auto rl = logs->ResourceLogs().AppendEmpty();
                                   t.resource.CopyTo(rl.Resource());
                                   // The schema URL belongs to the container and not to the
                                   // resource, so CopyTo on the resource doesn't bring it along.
                                   // The same holds for the scope below.
                                   rl.SetSchemaUrl(t.resource_spans.SchemaUrl());
                                   auto sl = rl.ScopeLogs().AppendEmpty();
                                   t.scope.CopyTo(sl.Scope());
                                   sl.SetSchemaUrl(t.scope_spans.SchemaUrl());
                                   return NewTransformContextPtr(rl, sl, sl.LogRecords().AppendEmpty());
                                 }};
  ctxtest::RunResourceTable(c, "resource.");
  ctxtest::RunScopeTable(c, "scope.");
  ctxtest::RunScopeTable(c, "instrumentation_scope.");
}

TEST(LogPaths, ParseErrors) {
  pathtest::Harness<K> h(&NewParser);
  auto segment = [](const std::string& seg, const std::string& path) {
    return "segment \"" + seg + "\" from path \"" + path +
           "\" is not a valid path nor a valid KTL keyword for the log context - review "
           "collection/pkg/ktl/contexts/ktllog/ktllog.h to see all valid paths";
  };
  // A context name with nothing after it is not taken as a prefix, so it is reported as an unknown
  // segment.
  EXPECT_EQ(h.ParseError("log"), segment("log", "log"));
  EXPECT_EQ(h.ParseError("body.text"), segment("text", "body.text"));
  EXPECT_EQ(h.ParseError("trace_id.hex"), segment("hex", "trace_id.hex"));
  EXPECT_EQ(h.ParseError("log.foo"), segment("foo", "log.foo"));
  // The cache belongs to the record and not to its resource, so the error names the path to use
  // instead.
  EXPECT_EQ(h.ParseError("resource.cache"),
            "access to cache must be performed using the same context, please replace \"resource.cache\" with "
            "\"log.cache\"");
  EXPECT_EQ(h.ParseError("log.cache[\"a\"]"), "");
  EXPECT_EQ(h.ParseError("attributes[\"a\"]"), "");

  // With context names required, a bare `body` no longer parses, though it does without the
  // option. `span` is not among the accepted names.
  pathtest::Harness<K> named(&NewParser, {EnablePathContextNames()});
  EXPECT_EQ(named.ParseError("log.body"), "");
  EXPECT_EQ(named.ParseError("instrumentation_scope.name"), "");
  EXPECT_NE(named.ParseError("body"), "");
  EXPECT_NE(named.ParseError("span.name"), "");
}

// The record as debug entries write it, key order included.
TEST(LogRendering, Golden) {
  LogFixture f;
  f.log_record().SetFlags(plog::LogRecordFlags(1));
  const std::vector<uint8_t> raw = {'a', 'b'};
  // These bytes are rendered as the text "ab" in a debug entry, unlike body.string, which gives
  // bytes in Base64.
  f.log_record().Attributes().PutEmptyBytes("raw").FromRaw(raw);
  const auto want = nlohmann::ordered_json::parse(R"({
    "resource": {"attributes": {"service.name": "web"}, "dropped_attribute_count": 0},
    "scope": {"attributes": {}, "dropped_attribute_count": 0, "name": "lib", "version": ""},
    "log_record": {
      "attributes": {"user": "ann", "raw": "ab"},
      "body": "{\"msg\":\"hello\"}",
      "dropped_attribute_count": 0, "flags": 1, "observed_time_unix_nano": 2000, "severity_number": 9,
      "severity_text": "INFO", "span_id": "0000000000000000", "time_unix_nano": 1000,
      "trace_id": "00000000000000000000000000000000", "event_name": "login"
    },
    "cache": {}
  })");
  // ordered_json keeps keys in insertion order and compares them in that order, so a moved key
  // fails the test as well as a changed value.
  EXPECT_EQ(ctxtest::Render(f.record()), want) << ctxtest::Render(f.record()).dump();
}

TEST(LogPaths, SeveritySymbols) {
  pathtest::Harness<K> h(&NewParser);
  LogFixture f;
  // Each severity name spans four numbers and its first has no digit: ERROR starts at 17, so
  // ERROR3 is 19. That is why TRACE1 and FATAL5 are refused below, as is a symbol of the metric
  // context.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SEVERITY_NUMBER_UNSPECIFIED", "<int64> 0"}, {"SEVERITY_NUMBER_TRACE", "<int64> 1"},
      {"SEVERITY_NUMBER_TRACE4", "<int64> 4"},      {"SEVERITY_NUMBER_DEBUG2", "<int64> 6"},
      {"SEVERITY_NUMBER_INFO", "<int64> 9"},        {"SEVERITY_NUMBER_WARN", "<int64> 13"},
      {"SEVERITY_NUMBER_ERROR3", "<int64> 19"},     {"SEVERITY_NUMBER_FATAL4", "<int64> 24"},
  };
  for (const auto& [symbol, want] : cases) EXPECT_EQ(pathtest::Show(h.Read(f.record(), symbol)), want) << symbol;
  for (const char* bad : {"SEVERITY_NUMBER_TRACE1", "SEVERITY_NUMBER_FATAL5", "METRIC_DATA_TYPE_SUM"}) {
    EXPECT_EQ(h.ParseError(bad), "enum symbol, " + std::string(bad) + ", not found");
  }
}

}  // namespace
}  // namespace kes::ktllog
