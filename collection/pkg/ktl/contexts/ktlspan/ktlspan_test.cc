/*
 * Checks the span context from path parsing through execution to pooled records and debug output.
 * SpanFixture builds one populated span and holds an open record over it; a harness parses paths
 * and reads or writes them on that record, and a row table lists the expected results. Later tests
 * cover writes whose value comes from the telemetry being changed, copies between spans, and reuse
 * of records within one thread and across sixteen. Each record taken has to be closed once, either
 * by the fixture or by the test that took it.
 */
#include "collection/pkg/ktl/contexts/ktlspan/ktlspan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "collection/pkg/ktl/contexts/internal/ctxspan/ctxspan.h"
#include "collection/pkg/ktl/contexts/ktlspan/path_table_test.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::ktlspan {
namespace {

using pathtest::Row;
using K = TransformContext;
using ktl::Value;

// One span in its resource and scope, with a record over it.
class SpanFixture {
 public:
  // Most fields get a recognisable nonzero value, so that a row can tell a refused write from one
  // that stored a default. The dropped event and link counts, the parent span id and the scope
  // version are left unset and read as zero or empty.
  SpanFixture() {
    rs_ = td_.ResourceSpans().AppendEmpty();
    ss_ = rs_.ScopeSpans().AppendEmpty();
    span_ = ss_.Spans().AppendEmpty();
    span_.SetName("GET /users");
    span_.SetKind(ptrace::SpanKindServer);
    span_.SetTraceID(pcommon::TraceID{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}});
    span_.SetSpanID(pcommon::SpanID{{1, 2, 3, 4, 5, 6, 7, 8}});
    span_.TraceState().FromRaw("a=1,b=2");
    span_.SetStartTimestamp(pcommon::Timestamp(1000));
    span_.SetEndTimestamp(pcommon::Timestamp(2000));
    span_.Attributes().PutStr("http.method", "GET");
    span_.Attributes().PutEmptyMap("nested").PutInt("n", 1);
    span_.SetDroppedAttributesCount(5);
    span_.Events().AppendEmpty().SetName("ev");
    span_.Links().AppendEmpty().SetFlags(1);
    span_.Status().SetCode(ptrace::StatusCodeError);
    span_.Status().SetMessage("boom");
    span_.SetFlags(256);
    rs_.Resource().Attributes().PutStr("service.name", "web");
    ss_.Scope().SetName("lib");
    // Taken last, but not as a snapshot: the record holds views of the same telemetry, so a later
    // change made through span() is seen by reads through the record.
    k_ = NewTransformContextPtr(rs_, ss_, span_);
  }
  // Closes whatever record k_ points at, so a test that closes it early has to have taken the same
  // record again before the fixture goes out of scope.
  ~SpanFixture() { k_->Close(); }
  // A copy would hold the same record pointer and close it a second time.
  SpanFixture(const SpanFixture&) = delete;

  K& record() { return *k_; }
  ptrace::Span span() const { return span_; }
  // A marshalling failure comes back as its message instead of ending the test, so it shows up in
  // the comparison the caller makes.
  std::string Snapshot() const {
    auto j = ptrace::JSONMarshaler().MarshalTraces(td_);
    return j.ok() ? *j : j.error().Message();
  }

 private:
  ptrace::Traces td_ = ptrace::NewTraces();
  ptrace::ResourceSpans rs_;
  ptrace::ScopeSpans ss_;
  ptrace::Span span_;
  K* k_ = nullptr;
};

pathtest::Harness<K> NewHarness(std::vector<ktl::Option<K>> options = {}) {
  return pathtest::Harness<K>(&NewParser, std::move(options));
}

// Expected when nil is written to a single field such as name or status. The lists and the
// attributes map take nil as a request to empty them instead.
constexpr char kNil[] = "setting a value to nil is not supported";

Value Str(std::string s) { return Value::Str(std::move(s)); }
Value Int(int64_t i) { return Value::Int(i); }

// Values are compared as text with their type in front, so an int64 2 and a string 2 differ.
// Several rows store numbers that do not fit the field. Writing 4294967299 to kind keeps the low
// 32 bits, 4294967299 - 4294967296 = 3, and writing -1 reads back as -1 because kind is
// sign-extended. The same -1 in dropped_links_count reads back as 4294967295, since counts are
// unsigned. Only flags refuses such values and keeps its old 256.
TEST(SpanPaths, ReadWriteTable) {
  auto h = NewHarness();
  // Each row gives the path to write, the value, the expected write error, the path to read and
  // the expected reading. An empty write path makes the row a plain read, an empty read path
  // checks the write alone, and an empty error means the write must succeed. A refused trace_state
  // member such as key "B" is such a success: no error is reported, and only the unchanged text
  // shows the refusal.
  const std::vector<Row> rows = {
      // Reads of the fixture.
      {"", {}, "", "name", "<string> GET /users"},
      {"", {}, "", "span.name", "<string> GET /users"},
      {"", {}, "", "kind", "<int64> 2"},
      {"", {}, "", "kind.string", "<string> Server"},
      {"", {}, "", "kind.deprecated_string", "<string> SPAN_KIND_SERVER"},
      {"", {}, "", "trace_id.string", "<string> 0102030405060708090a0b0c0d0e0f10"},
      {"", {}, "", "span_id.string", "<string> 0102030405060708"},
      {"", {}, "", "parent_span_id.string", "<string> 0000000000000000"},
      {"", {}, "", "trace_state", "<string> a=1,b=2"},
      {"", {}, "", "trace_state[\"b\"]", "<string> 2"},
      {"", {}, "", "trace_state[\"c\"]", "<string> "},
      {"", {}, "", "start_time_unix_nano", "<int64> 1000"},
      {"", {}, "", "end_time_unix_nano", "<int64> 2000"},
      {"", {}, "", "attributes[\"http.method\"]", "<string> GET"},
      {"", {}, "", "attributes[\"nested\"][\"n\"]", "<int64> 1"},
      {"", {}, "", "attributes[\"absent\"]", "<<nil>> <nil>"},
      {"", {}, "", "dropped_attributes_count", "<int64> 5"},
      {"", {}, "", "status.code", "<int64> 2"},
      {"", {}, "", "status.message", "<string> boom"},
      {"", {}, "", "flags", "<int64> 256"},
      {"", {}, "", "resource.attributes[\"service.name\"]", "<string> web"},
      {"", {}, "", "scope.name", "<string> lib"},
      {"", {}, "", "instrumentation_scope.name", "<string> lib"},
      // Text fields.
      {"name", Str("x"), "", "name", "<string> x"},
      {"name", Int(1), "expects string but got int64", "name", "<string> GET /users"},
      {"name", {}, kNil, "name", "<string> GET /users"},
      {"status.message", Str("ok"), "", "status.message", "<string> ok"},
      {"trace_state", Str("not valid"), "", "trace_state", "<string> not valid"},
      // Kinds and codes: no range check, sign-extended reads.
      {"kind", Int(-1), "", "kind", "<int64> -1"},
      {"kind", Int(-1), "", "kind.string", "<string> "},
      {"kind", Int(4294967299), "", "kind", "<int64> 3"},
      {"kind", Str("Client"), "expects int64 but got string", "kind", "<int64> 2"},
      {"kind.string", Str("Client"), "", "kind", "<int64> 3"},
      {"kind.string", Str("client"), "unknown span kind string, client", "kind", "<int64> 2"},
      {"kind.deprecated_string", Str("SPAN_KIND_CONSUMER"), "", "kind", "<int64> 5"},
      {"kind.deprecated_string", Str("Consumer"), "unknown span kind deprecated string, Consumer", "kind",
       "<int64> 2"},
      {"status.code", Int(7), "", "status.code", "<int64> 7"},
      {"status.code", Str("x"), "expects int64 but got string", "status.code", "<int64> 2"},
      // Counts: low 32 bits, no range check; flags: range-checked.
      {"dropped_links_count", Int(4294967296), "", "dropped_links_count", "<int64> 0"},
      {"dropped_links_count", Int(-1), "", "dropped_links_count", "<int64> 4294967295"},
      {"dropped_events_count", Int(7), "", "dropped_events_count", "<int64> 7"},
      {"dropped_attributes_count", Value::Float(1), "expects int64 but got float64", "dropped_attributes_count",
       "<int64> 5"},
      {"flags", Int(4294967295), "", "flags", "<int64> 4294967295"},
      {"flags", Int(4294967296), "value 4294967296 is out of range for uint32", "flags", "<int64> 256"},
      {"flags", Int(-1), "value -1 is out of range for uint32", "flags", "<int64> 256"},
      // Times.
      {"start_time_unix_nano", Int(-5), "", "start_time_unix_nano", "<int64> -5"},
      {"end_time_unix_nano", Int(5), "", "end_time_unix_nano", "<int64> 5"},
      {"start_time", Value::TimeOf({3000, nullptr}), "", "start_time_unix_nano", "<int64> 3000"},
      {"end_time", Value::TimeOf({4000, nullptr}), "", "end_time_unix_nano", "<int64> 4000"},
      {"start_time", Int(1), "expects time.Time but got int64", "start_time_unix_nano", "<int64> 1000"},
      // Identifiers as text.
      {"trace_id.string", Str("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"), "", "trace_id.string",
       "<string> ffffffffffffffffffffffffffffffff"},
      {"trace_id.string", Str("0102030405060708090a0b0c0d0e0f1"), "trace ids must be 32 hex characters",
       "trace_id.string", "<string> 0102030405060708090a0b0c0d0e0f10"},
      {"span_id.string", Str("abcdefABCDEF0123"), "", "span_id.string", "<string> abcdefabcdef0123"},
      {"span_id.string", Str("abcd"), "span ids must be 16 hex characters", "span_id.string",
       "<string> 0102030405060708"},
      {"parent_span_id.string", Str("1111111111111111"), "", "parent_span_id.string", "<string> 1111111111111111"},
      {"trace_id.string", Int(1), "expects string but got int64", "", ""},
      // Identifiers as values of their own types.
      {"", {}, "", "trace_id", "<pcommon.TraceID> 0102030405060708090a0b0c0d0e0f10"},
      {"trace_id", ctxutil::NewObject(pcommon::TraceID{{0xaa}}), "", "trace_id.string",
       "<string> aa000000000000000000000000000000"},
      {"span_id", ctxutil::NewObject(pcommon::SpanID{{0xbb}}), "", "span_id.string", "<string> bb00000000000000"},
      {"parent_span_id", ctxutil::NewObject(pcommon::SpanID{{0xcc}}), "", "parent_span_id.string",
       "<string> cc00000000000000"},
      {"span_id", ctxutil::NewObject(pcommon::TraceID{{0xaa}}), "expects pcommon.SpanID but got pcommon.TraceID",
       "span_id.string", "<string> 0102030405060708"},
      {"trace_id", Str("0102"), "expects pcommon.TraceID but got string", "", ""},
      // trace_state members: insert at the front, unparsable text left alone.
      {"trace_state[\"b\"]", Str("3"), "", "trace_state", "<string> b=3,a=1"},
      {"trace_state[\"c\"]", Str("4"), "", "trace_state", "<string> c=4,a=1,b=2"},
      {"trace_state[\"B\"]", Str("4"), "", "trace_state", "<string> a=1,b=2"},
      {"trace_state[\"c\"]", Str("bad,value"), "", "trace_state", "<string> a=1,b=2"},
      {"trace_state[\"c\"]", Int(1), "expects string but got int64", "trace_state", "<string> a=1,b=2"},
      {"trace_state[0]", Str("x"), "trace_state indexing type must be a string", "trace_state",
       "<string> a=1,b=2"},
      {"", {}, "", "trace_state[0]", "error: trace_state indexing type must be a string"},
      // Attributes.
      {"attributes", {}, "", "attributes", "<pcommon.Map> map[]"},
      {"attributes", Str("x"), "unsupported type provided for setting a pcommon.Map: string", "", ""},
      {"attributes[\"a\"]", Str("v"), "", "attributes[\"a\"]", "<string> v"},
      {"attributes[\"http.method\"]", Int(1), "", "attributes[\"http.method\"]", "<int64> 1"},
      // Events and links: nil empties; another type fails.
      {"events", {}, "", "dropped_events_count", "<int64> 0"},
      {"events", Str("x"), "expects ptrace.SpanEventSlice but got string", "", ""},
      {"links", Int(1), "expects ptrace.SpanLinkSlice but got int64", "", ""},
      {"status", Str("x"), "expects ptrace.Status but got string", "", ""},
      {"status", {}, kNil, "", ""},
  };
  // The factory supplies a new fixture for each row, so rows do not build on each other: a refused
  // write to kind still expects the original 2 after earlier rows stored -1 and 3. Rows can
  // therefore be added or reordered freely.
  pathtest::RunRows(h, rows, [] { return std::make_unique<SpanFixture>(); });
}

// The resource and scope paths run from the span context.
TEST(SpanPaths, ResourceAndScopeTables) {
  auto p = NewParser(ctxtest::Functions<K>(), ctxtest::NopSettings());
  ASSERT_OK(p);
  // These tables expect the layout of the ctxtest tree, so the record is built over that instead
  // of a SpanFixture. The containers come first and the span last, unlike the scope context, which
  // takes its own object first.
  ctxtest::ContextUnderTest<K> c{std::move(*p), [](ctxtest::Tree& t) {
                                   return NewTransformContextPtr(t.resource_spans, t.scope_spans, t.span);
                                 }};
  // No table runs with an empty prefix here, because a bare path such as name means the span's own
  // field in this context.
  ctxtest::RunResourceTable(c, "resource.");
  ctxtest::RunScopeTable(c, "scope.");
  ctxtest::RunScopeTable(c, "instrumentation_scope.");
}

TEST(SpanPaths, ParseErrors) {
  auto h = NewHarness();
  const std::string ref = "collection/pkg/ktl/contexts/ktlspan/ktlspan.h";
  // Builds the full expected message. The first argument is the part that was rejected and the
  // second the whole path as typed, so `span.status.foo` blames foo but still quotes the prefix.
  auto segment = [&](const std::string& seg, const std::string& path, const std::string& context = "span") {
    return "segment \"" + seg + "\" from path \"" + path +
           "\" is not a valid path nor a valid KTL keyword for the " + context + " context - review " +
           (context == "span" ? ref : std::string("")) + " to see all valid paths";
  };
  // A context name with nothing after it is not a path, so `span` is itself reported as the bad
  // segment.
  EXPECT_EQ(h.ParseError("span"), segment("span", "span"));
  EXPECT_EQ(h.ParseError("foo"), segment("foo", "foo"));
  EXPECT_EQ(h.ParseError("trace_id.foo"), segment("foo", "trace_id.foo"));
  EXPECT_EQ(h.ParseError("kind.foo"), segment("foo", "kind.foo"));
  EXPECT_EQ(h.ParseError("status.foo"), segment("foo", "status.foo"));
  EXPECT_EQ(h.ParseError("span.status.foo"), segment("foo", "span.status.foo"));
  // The message differs from that for `kind.foo` because name has no sub-paths: the path itself is
  // accepted, and the leftover section is what fails. kind, status and trace_id do have sub-paths
  // and reject the unknown one themselves.
  EXPECT_THAT(h.ParseError("name.foo"), testing::HasSubstr("the path section \"foo\" was not used by the context"));
  EXPECT_THAT(h.ParseError("name[\"x\"]"), testing::HasSubstr("were not used by the context"));
  EXPECT_EQ(h.ParseError("trace_state[\"a\"][\"b\"]"), "must provide exactly 1 key when accessing trace_state");
  // The suggestion prints the key without its quotes, so the expected text has cache[a] where the
  // statement has cache["a"].
  EXPECT_EQ(h.ParseError("resource.cache[\"a\"]"),
            "access to cache must be performed using the same context, please replace "
            "\"resource.cache[a]\" with \"span.cache[a]\"");
  // An empty string from ParseError means that the path parsed.
  EXPECT_EQ(h.ParseError("cache[\"a\"]"), "");
  EXPECT_EQ(h.ParseError("span.cache[\"a\"]"), "");
  // An upper-case word is looked up as an enum symbol and not as a path, hence the different
  // message from the one for `foo`.
  EXPECT_EQ(h.ParseError("STATUS_CODE_FATAL"), "enum symbol, STATUS_CODE_FATAL, not found");
}

TEST(SpanPaths, PathContextNamesRequired) {
  auto h = NewHarness({EnablePathContextNames()});
  EXPECT_EQ(h.ParseError("span.name"), "");
  EXPECT_EQ(h.ParseError("span.cache[\"a\"]"), "");
  // The same bare name parses in the tables above; only the option makes it an error. The next
  // path does carry a prefix, but not one of the names this context declares.
  EXPECT_NE(h.ParseError("name"), "");
  EXPECT_NE(h.ParseError("spanevent.name"), "");
}

TEST(SpanPaths, EnumSymbolsAreIntegers) {
  auto h = NewHarness();
  SpanFixture f;
  const std::vector<std::pair<std::string, int64_t>> symbols = {
      {"SPAN_KIND_UNSPECIFIED", 0}, {"SPAN_KIND_INTERNAL", 1}, {"SPAN_KIND_SERVER", 2},
      {"SPAN_KIND_CLIENT", 3},      {"SPAN_KIND_PRODUCER", 4}, {"SPAN_KIND_CONSUMER", 5},
      {"STATUS_CODE_UNSET", 0},     {"STATUS_CODE_OK", 1},     {"STATUS_CODE_ERROR", 2},
  };
  for (const auto& [symbol, want] : symbols) {
    // The symbol is read like any other expression, and it comes out as a plain int64 that can be
    // compared with kind or stored in status.code.
    EXPECT_EQ(pathtest::Show(h.Read(f.record(), symbol)), "<int64> " + std::to_string(want)) << symbol;
  }
  // Uses symbols on both sides of a statement. The fixture's kind is 2, equal to SPAN_KIND_SERVER,
  // so the condition holds and the status code goes from 2 (error) to 1 (ok).
  auto st = h.parser().ParseStatement("set(status.code, STATUS_CODE_OK) where kind == SPAN_KIND_SERVER");
  ASSERT_OK(st);
  EXPECT_OK(st->Execute(Context(), f.record()).err);
  EXPECT_EQ(f.span().Status().Code(), ptrace::StatusCodeOk);
}

TEST(SpanPaths, TraceStateKeepsAtMost32Members) {
  auto h = NewHarness();
  SpanFixture f;
  std::string full;
  // Gives k0=v,k1=v and so on up to k31=v, which is exactly 32 members and still parses.
  for (int i = 0; i < 32; ++i) full += (i ? ",k" : "k") + std::to_string(i) + "=v";
  f.span().TraceState().FromRaw(full);
  // The new member goes to the front and would be the 33rd, so the last one is dropped: new, then
  // k0 to k30, makes 32 again. That is why k31 must be gone while k30 remains.
  ASSERT_OK(h.Write(f.record(), "trace_state[\"new\"]", Value::Str("1")));
  const std::string_view stored = f.span().TraceState().AsRaw();
  EXPECT_EQ(stored.substr(0, 12), "new=1,k0=v,k");
  EXPECT_EQ(stored.find("k31="), std::string_view::npos);
  EXPECT_NE(stored.find("k30=v"), std::string_view::npos);
  // A stored text with a duplicate key does not parse: reads give nil, writes change nothing.
  f.span().TraceState().FromRaw("a=1,a=2");
  EXPECT_EQ(pathtest::Show(h.Read(f.record(), "trace_state[\"a\"]")), "<<nil>> <nil>");
  // The write reports success although nothing is stored, so the text has to be checked as well as
  // the result.
  ASSERT_OK(h.Write(f.record(), "trace_state[\"b\"]", Value::Str("1")));
  EXPECT_EQ(f.span().TraceState().AsRaw(), "a=1,a=2");
}

// Writes whose value was read from the same telemetry they change.
TEST(SpanPaths, AliasingWrites) {
  auto h = NewHarness();
  // A failed ASSERT_OK leaves only this lambda and not the test, so the checks after a call to run
  // still execute.
  auto run = [&](SpanFixture& f, const std::string& text) {
    auto st = h.parser().ParseStatement(text);
    ASSERT_OK(st);
    EXPECT_OK(st->Execute(Context(), f.record()).err);
  };
  {
    SpanFixture f;
    // The whole trace is compared as JSON, so a loss in any marshalled field is noticed. A setter
    // that emptied its target before copying from the value would lose the data here, because
    // value and target are the same object.
    const std::string before = f.Snapshot();
    run(f, "set(attributes, attributes)");
    run(f, "set(events, events)");
    run(f, "set(links, links)");
    run(f, "set(status, status)");
    EXPECT_EQ(f.Snapshot(), before);
  }
  {
    SpanFixture f;
    // Puts the map under one of its own keys. The stored value must be the map as it was before
    // the key existed, so a["a"] has http.method and nested but no "a" of its own, and the outer
    // map ends with three entries: http.method, nested and a.
    run(f, "set(attributes[\"a\"], attributes)");
    EXPECT_EQ(pathtest::Show(h.Read(f.record(), "attributes[\"a\"][\"http.method\"]")), "<string> GET");
    EXPECT_EQ(pathtest::Show(h.Read(f.record(), "attributes[\"a\"][\"nested\"][\"n\"]")), "<int64> 1");
    EXPECT_EQ(pathtest::Show(h.Read(f.record(), "attributes[\"a\"][\"a\"]")), "<<nil>> <nil>");
    EXPECT_EQ(f.span().Attributes().Len(), 3);
  }
}

// Whole lists and records taken from another span are deep copies.
TEST(SpanPaths, ListsAndStatusCopyFromAnotherSpan) {
  auto h = NewHarness();
  SpanFixture from;
  SpanFixture to;
  // Both fixtures start with an identical event, so the target's is removed first. Otherwise one
  // event named "ev" would be found even if the write did nothing.
  to.span().Events().RemoveIf([](ptrace::SpanEvent) { return true; });
  auto events = h.Read(from.record(), "events");
  ASSERT_OK(events);
  ASSERT_OK(h.Write(to.record(), "events", *events));
  ASSERT_EQ(to.span().Events().Len(), 1);
  EXPECT_EQ(to.span().Events().At(0).Name(), "ev");
  // Changing the source after the write tells a deep copy from a shared view, which would now show
  // "changed" in the target too.
  from.span().Events().At(0).SetName("changed");
  EXPECT_EQ(to.span().Events().At(0).Name(), "ev");

  // Both spans start with the error code, so the target is moved to ok first; finding the error
  // code afterwards proves that the write replaced it.
  to.span().Status().SetCode(ptrace::StatusCodeOk);
  auto status = h.Read(from.record(), "status");
  ASSERT_OK(status);
  ASSERT_OK(h.Write(to.record(), "status", *status));
  EXPECT_EQ(to.span().Status().Code(), ptrace::StatusCodeError);
  EXPECT_EQ(to.span().Status().Message(), "boom");
}

}  // namespace
}  // namespace kes::ktlspan

namespace kes::ktlspan {
namespace {

TEST(SpanContextPool, ConditionOverPooledRecords) {
  // No functions are registered, since a condition made only of comparisons calls none.
  auto p = NewParser({}, ctxtest::NopSettings());
  ASSERT_OK(p);
  auto c = p->ParseConditions({R"(kind == SPAN_KIND_SERVER and attributes["http.method"] == "GET")"});
  ASSERT_OK(c);
  // Conditions are joined with "or" by default; with a single one the sequence's result is simply
  // that condition's.
  const auto seq = NewConditionSequence(*c, ctxtest::NopSettings());
  auto td = ptrace::NewTraces();
  auto rs = td.ResourceSpans().AppendEmpty();
  auto ss = rs.ScopeSpans().AppendEmpty();
  // Even numbers are server spans and multiples of 3 carry POST, so a match needs an even number
  // that 3 does not divide. Below 12 those are 2, 4, 8 and 10, which gives the four matches
  // expected at the end.
  for (int i = 0; i < 12; ++i) {
    auto s = ss.Spans().AppendEmpty();
    s.SetKind(i % 2 == 0 ? ptrace::SpanKindServer : ptrace::SpanKindClient);
    s.Attributes().PutStr("http.method", i % 3 == 0 ? "POST" : "GET");
  }
  int matched = 0;
  for (auto [i, s] : ss.Spans().All()) {
    auto* k = NewTransformContextPtr(rs, ss, s);
    auto r = seq.Eval(Context(), *k);
    // Closed before the result is checked, because ASSERT_OK leaves the test on failure and the
    // record would then never go back to the pool.
    k->Close();
    ASSERT_OK(r);
    matched += *r ? 1 : 0;
  }
  EXPECT_EQ(matched, 4);
}

}  // namespace
}  // namespace kes::ktlspan

namespace kes::ktlspan {
namespace {

TEST(SpanContextPool, ReusedRecordHoldsNothingOfThePreviousSpan) {
  pathtest::Harness<K> h(&NewParser);
  SpanFixture first;
  // Leaves an entry in the cache on purpose, so that the checks below would see it if Close did
  // not clear the map.
  ASSERT_OK(h.Write(first.record(), "cache[\"k\"]", Value::Str("left over")));
  auto td = ptrace::NewTraces();
  auto rs = td.ResourceSpans().AppendEmpty();
  auto ss = rs.ScopeSpans().AppendEmpty();
  auto span = ss.Spans().AppendEmpty();
  span.SetName("second");
  K* k = &first.record();
  // The fixture still points at this record after it is closed. Taking the next one on the same
  // thread is expected to return the same address, which makes the fixture's pointer valid again
  // for its destructor.
  k->Close();
  K* again = NewTransformContextPtr(rs, ss, span);
  EXPECT_EQ(again, k) << "the pool hands the closed record out again";
  EXPECT_EQ(again->GetCache().Len(), 0);
  EXPECT_EQ(pathtest::Show(h.Read(*again, "cache[\"k\"]")), "<<nil>> <nil>");
  EXPECT_EQ(pathtest::Show(h.Read(*again, "name")), "<string> second");
  // Compares the underlying object and not just the name, so a record still tied to the first span
  // or to a copy would fail.
  EXPECT_EQ(again->GetSpan().orig(), span.orig());
  // The fixture closes `again` as its own record.
}

// 16 threads take records, run one shared statement sequence over their own spans and close them.
TEST(SpanContextPool, SixteenThreadsShareOneSequence) {
  pathtest::Harness<K> h(&NewParser);
  // The statements run in order and pass data through the record's cache. For a server span the
  // first stores the name, the second copies it into "seen" and the third sees it and sets the
  // status to ok. For a client span the first is skipped, so unless an old entry is left in the
  // cache, the second has no name to copy and the third does not apply.
  auto statements = h.parser().ParseStatements({
      R"(set(cache["n"], name) where kind == SPAN_KIND_SERVER)",
      R"(set(attributes["seen"], cache["n"]) where attributes["http.method"] == "GET")",
      R"(set(status.code, STATUS_CODE_OK) where cache["n"] != nil)",
  });
  ASSERT_OK(statements);
  // Parsed once and used by all threads at the same time. What differs per span, including the
  // cache the statements write, lives in the record passed to Execute.
  const auto seq = NewStatementSequence(*statements, ctxtest::NopSettings());
  constexpr int kThreads = 16;
  constexpr int kSpans = 200;
  std::vector<ptrace::Traces> data;
  // All data is built before any thread starts, so the vector does not grow while threads index
  // into it. Each thread then works only on its own entry, and the names carry the thread number
  // so that a value from another thread's span would be recognised.
  for (int t = 0; t < kThreads; ++t) {
    data.push_back(ptrace::NewTraces());
    auto ss = data.back().ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty();
    for (int i = 0; i < kSpans; ++i) {
      auto s = ss.Spans().AppendEmpty();
      s.SetName("span-" + std::to_string(t) + "-" + std::to_string(i));
      s.SetKind(i % 2 == 0 ? ptrace::SpanKindServer : ptrace::SpanKindClient);
      s.Attributes().PutStr("http.method", "GET");
    }
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the thread runs. The rest is captured
    // by reference, which holds because the threads are joined before those variables go out of
    // scope.
    threads.emplace_back([&, t] {
      auto rs = data[t].ResourceSpans().At(0);
      auto ss = rs.ScopeSpans().At(0);
      // Going over the same spans three times makes 600 takes per thread with server and client
      // spans alternating, so records are reused right after a span that filled the cache.
      // Repeating the statements gives the same end result, so the final checks need not know the
      // number of rounds.
      for (int round = 0; round < 3; ++round) {
        for (auto [i, s] : ss.Spans().All()) {
          K* k = NewTransformContextPtr(rs, ss, s);
          // The cache is checked first, before the statements can fill it; if it is not empty, the
          // failure is counted and the sequence is skipped. An error returned by Execute converts
          // to true. Failures are counted atomically and asserted once on the main thread.
          if (k->GetCache().Len() != 0 || seq.Execute(Context(), *k)) failures.fetch_add(1);
          k->Close();
        }
      }
    });
  }
  // Joining first makes both the failure count and the changed spans complete and readable from
  // this thread.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (auto [i, s] : data[t].ResourceSpans().At(0).ScopeSpans().At(0).Spans().All()) {
      auto [seen, ok] = s.Attributes().Get("seen");
      if (i % 2 == 0) {
        // Stops here if the attribute is absent, before its text is compared with the span's name.
        ASSERT_TRUE(ok);
        EXPECT_EQ(seen.Str(), s.Name());
        EXPECT_EQ(s.Status().Code(), ptrace::StatusCodeOk);
      } else {
        // The cache of an earlier server span never reaches a client span.
        EXPECT_EQ(seen.Type(), pcommon::ValueType::Empty) << s.Name();
        EXPECT_EQ(s.Status().Code(), ptrace::StatusCodeUnset);
      }
    }
  }
}

}  // namespace
}  // namespace kes::ktlspan

namespace kes::ktlspan {
namespace {

// The record as debug entries write it, key order included.
TEST(SpanContextRendering, Golden) {
  SpanFixture f;
  // The harness is a temporary, but the entry it writes stays in the fixture's record, so the
  // rendering below has a non-empty cache to show.
  ASSERT_OK(NewHarness().Write(f.record(), "cache[\"c\"]", Value::Int(1)));
  // The rendering differs from what paths read: kind and status.code appear by name, not as
  // integers, and identifiers as hexadecimal text. Unset fields are still written, such as the
  // empty scope version and the zero counts, while the span's own flags value of 256 is not part
  // of the output. A field added to the rendering or moved within it has to be changed here too.
  const auto want = nlohmann::ordered_json::parse(R"({
    "resource": {"attributes": {"service.name": "web"}, "dropped_attribute_count": 0},
    "scope": {"attributes": {}, "dropped_attribute_count": 0, "name": "lib", "version": ""},
    "span": {
      "attributes": {"http.method": "GET", "nested": {"n": 1}},
      "dropped_attribute_count": 5, "dropped_events_count": 0, "dropped_links_count": 0,
      "end_time_unix_nano": 2000,
      "events": [{"attributes": {}, "dropped_attribute_count": 0, "name": "ev", "time_unix_nano": 0}],
      "kind": "Server",
      "links": [{"attributes": {}, "dropped_attribute_count": 0, "flags": 1, "span_id": "0000000000000000",
                 "trace_id": "00000000000000000000000000000000", "trace_state": ""}],
      "name": "GET /users", "parent_span_id": "0000000000000000", "span_id": "0102030405060708",
      "start_time_unix_nano": 1000, "status.code": "Error", "status.message": "boom",
      "trace_id": "0102030405060708090a0b0c0d0e0f10", "trace_state": "a=1,b=2"
    },
    "cache": {"c": 1}
  })");
  EXPECT_EQ(ctxtest::Render(f.record()), want) << ctxtest::Render(f.record()).dump();
}

}  // namespace
}  // namespace kes::ktlspan
