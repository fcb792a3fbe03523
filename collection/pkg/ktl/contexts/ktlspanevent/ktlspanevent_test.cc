/*
 * Checks the span event context from path parsing to debug rendering. EventFixture builds a small
 * trace with one event and takes a pooled record over it; the tables and single cases then read
 * and write through that record with parsed paths. The remaining cases cover parse errors, the
 * fate of the held event when the span's event list is replaced, the rendered JSON, and the index
 * option. Expected values depend on the fixture's constants, so changing one there means changing
 * the rows and the golden text too.
 */
#include "collection/pkg/ktl/contexts/ktlspanevent/ktlspanevent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "collection/pkg/ktl/contexts/ktlspan/path_table_test.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::ktlspanevent {
namespace {

using pathtest::Row;
using K = TransformContext;
using ktl::Value;

// One event of a span in its resource and scope, with a record over it.
class EventFixture {
 public:
  // Without an index the record is created with no option at all, which is what the "has been set"
  // error rows rely on.
  explicit EventFixture(std::optional<int64_t> index = std::nullopt) {
    rs_ = td_.ResourceSpans().AppendEmpty();
    ss_ = rs_.ScopeSpans().AppendEmpty();
    span_ = ss_.Spans().AppendEmpty();
    span_.SetName("span");
    span_.SetKind(ptrace::SpanKindServer);
    // The values set from here on differ from the defaults (time 1000, dropped count 2), so a
    // getter that reads the wrong field shows up in the table.
    event_ = span_.Events().AppendEmpty();
    event_.SetName("exception");
    event_.SetTimestamp(pcommon::Timestamp(1000));
    event_.Attributes().PutStr("exception.type", "E");
    event_.SetDroppedAttributesCount(2);
    rs_.Resource().Attributes().PutStr("service.name", "web");
    ss_.Scope().SetName("lib");
    k_ = index ? NewTransformContextPtr(rs_, ss_, span_, event_, {WithEventIndex(*index)})
               : NewTransformContextPtr(rs_, ss_, span_, event_);
  }
  // Close runs before the members are destroyed, so the pooled record drops its views while the
  // trace data still exists.
  ~EventFixture() { k_->Close(); }
  // A copy would close the same pooled record a second time.
  EventFixture(const EventFixture&) = delete;

  K& record() { return *k_; }
  // Serializes the whole trace, so a failed write is noticed even if it changed the resource,
  // scope or span. The cache and the event index are not part of this text.
  std::string Snapshot() const {
    auto j = ptrace::JSONMarshaler().MarshalTraces(td_);
    return j.ok() ? *j : j.error().Message();
  }

 private:
  // Declared first and so destroyed last, after the views into it.
  ptrace::Traces td_ = ptrace::NewTraces();
  ptrace::ResourceSpans rs_;
  ptrace::ScopeSpans ss_;
  ptrace::Span span_;
  ptrace::SpanEvent event_;
  K* k_ = nullptr;
};

Value Str(std::string s) { return Value::Str(std::move(s)); }
Value Int(int64_t i) { return Value::Int(i); }

TEST(SpanEventPaths, ReadWriteTable) {
  pathtest::Harness<K> h(&NewParser);
  // Rows with an empty first path only read. A bare `name` and `spanevent.name` must agree, while
  // `span.name` reaches the enclosing span. In the dropped count row, 4294967297 is 2^32 + 1, so
  // keeping the low 32 bits leaves 1. Writing nil empties `attributes` but is refused for `time`,
  // whose old value 1000 must survive. Kind 3 reads back as "Client" through `span.kind.string`.
  const std::vector<Row> rows = {
      {"", {}, "", "name", "<string> exception"},
      {"", {}, "", "spanevent.name", "<string> exception"},
      {"", {}, "", "span.name", "<string> span"},
      {"", {}, "", "span.kind", "<int64> 2"},
      {"", {}, "", "time_unix_nano", "<int64> 1000"},
      {"", {}, "", "attributes[\"exception.type\"]", "<string> E"},
      {"", {}, "", "dropped_attributes_count", "<int64> 2"},
      {"", {}, "", "resource.attributes[\"service.name\"]", "<string> web"},
      {"", {}, "", "event_index", "error: no 'event_index' property has been set"},
      {"", {}, "", "spanevent.event_index", "error: no 'event_index' property has been set"},
      {"name", Str("n"), "", "name", "<string> n"},
      {"name", Int(1), "expects string but got int64", "name", "<string> exception"},
      {"span.name", Str("renamed"), "", "span.name", "<string> renamed"},
      {"span.kind", Int(3), "", "span.kind.string", "<string> Client"},
      {"time_unix_nano", Int(-5), "", "time_unix_nano", "<int64> -5"},
      {"time", Value::TimeOf({7, nullptr}), "", "time_unix_nano", "<int64> 7"},
      {"time", {}, "setting a value to nil is not supported", "time_unix_nano", "<int64> 1000"},
      {"dropped_attributes_count", Int(4294967297), "", "dropped_attributes_count", "<int64> 1"},
      {"attributes", {}, "", "attributes", "<pcommon.Map> map[]"},
      {"attributes[\"k\"]", Str("v"), "", "attributes[\"k\"]", "<string> v"},
      {"event_index", Int(1), "the 'event_index' path cannot be modified", "", ""},
      {"event_index", {}, "the 'event_index' path cannot be modified", "", ""},
      {"cache[\"a\"]", Str("x"), "", "cache[\"a\"]", "<string> x"},
  };
  // Each row gets a new fixture, so no row sees an earlier row's write.
  pathtest::RunRows(h, rows, [] { return std::make_unique<EventFixture>(); });
}

// The resource, scope and span paths run from the span event context (the tree's span holds the
// event).
TEST(SpanEventPaths, ResourceAndScopeTables) {
  auto p = NewParser(ctxtest::Functions<K>(), ctxtest::NopSettings());
  ASSERT_OK(p);
  // The factory appends a new event to the tree's span and builds the record over it, since the
  // shared tree supplies the resource, scope and span.
  ctxtest::ContextUnderTest<K> c{std::move(*p), [](ctxtest::Tree& t) {
                                   return NewTransformContextPtr(t.resource_spans, t.scope_spans, t.span,
                                                                 t.span.Events().AppendEmpty());
                                 }};
  ctxtest::RunResourceTable(c, "resource.");
  ctxtest::RunScopeTable(c, "scope.");
  // Both prefixes are bound to the same scope paths, so the same table has to pass under each.
  ctxtest::RunScopeTable(c, "instrumentation_scope.");
}

TEST(SpanEventPaths, ParseErrors) {
  pathtest::Harness<K> h(&NewParser);
  const std::string ref = " to see all valid paths";
  // `event_index` is added only under `spanevent`, so the span context rejects it and the message
  // names that context.
  EXPECT_EQ(h.ParseError("span.event_index"),
            "segment \"event_index\" from path \"span.event_index\" is not a valid path nor a valid KTL keyword for "
            "the span context - review collection/pkg/ktl/contexts/ktlspan/ktlspan.h" + ref);
  // A path without a prefix is resolved as a span event path, hence "spanevent" in this message.
  EXPECT_EQ(h.ParseError("foo"),
            "segment \"foo\" from path \"foo\" is not a valid path nor a valid KTL keyword for the spanevent "
            "context - review collection/pkg/ktl/contexts/ktlspanevent/ktlspanevent.h" + ref);
  // The cache belongs to the record's own context; the message spells out the replacement prefix.
  EXPECT_EQ(h.ParseError("span.cache[\"a\"]"),
            "access to cache must be performed using the same context, please replace \"span.cache[a]\" with "
            "\"spanevent.cache[a]\"");
  // Neither path has anything below it, so a further segment is left unconsumed and must be an
  // error instead of being ignored.
  EXPECT_THAT(h.ParseError("event_index.x"), testing::HasSubstr("the path section \"x\" was not used"));
  EXPECT_THAT(h.ParseError("name.x"), testing::HasSubstr("the path section \"x\" was not used"));
  EXPECT_EQ(h.ParseError("cache[\"a\"]"), "");
  // The enum symbols come from the span context. The fixture's span is of kind server and its
  // status is unset, so both halves are true.
  auto c = h.parser().ParseCondition("span.kind == SPAN_KIND_SERVER and span.status.code != STATUS_CODE_ERROR");
  ASSERT_OK(c);
  EventFixture f;
  auto r = c->Eval(Context(), f.record());
  EXPECT_OK(r.err);
  EXPECT_TRUE(r.value);

  pathtest::Harness<K> named(&NewParser, {EnablePathContextNames()});
  EXPECT_EQ(named.ParseError("spanevent.time"), "");
  EXPECT_EQ(named.ParseError("span.name"), "");
  // With context names enabled, the bare path that is legal by default no longer parses.
  EXPECT_NE(named.ParseError("time"), "");
}

// The record as debug entries write it, key order included; "event_index" only with an index.
// A write of the span's whole event list frees the event the record held; the record then reads a
// detached copy of it, and an event that stays in the list is still the live one.
TEST(SpanEventPaths, ReplacingTheSpansEventsKeepsTheHeldEventReadable) {
  pathtest::Harness<K> h(&NewParser);
  {
    EventFixture f;
    // Writing nil empties the list, so the held event is no longer in it and the record must
    // switch to its copy.
    ASSERT_OK(h.Write(f.record(), "span.events", Value()));
    auto name = h.Read(f.record(), "name");
    ASSERT_OK(name);
    EXPECT_EQ(ctxtest::Show(*name), "exception");
    // The detached copy accepts writes too, but they do not bring the event back: the span's list
    // stays empty.
    ASSERT_OK(h.Write(f.record(), "name", Str("detached")));
    EXPECT_EQ(f.record().GetSpan().Events().Len(), 0);
  }
  {
    EventFixture f;
    // Writing back the list that was just read keeps the held event in place, so the record must
    // not detach.
    auto events = h.Read(f.record(), "span.events");
    ASSERT_OK(events);
    ASSERT_OK(h.Write(f.record(), "span.events", *events));
    ASSERT_OK(h.Write(f.record(), "name", Str("live")));
    // Read through the span rather than the record: this proves that the name went into the list
    // and not into a copy.
    EXPECT_EQ(f.record().GetSpan().Events().At(0).Name(), "live");
  }
}

TEST(SpanEventRendering, Golden) {
  // Shared by both cases and left without outer braces, so that `event_index` can be appended
  // before the object is closed.
  const std::string common = R"(
    "resource": {"attributes": {"service.name": "web"}, "dropped_attribute_count": 0},
    "scope": {"attributes": {}, "dropped_attribute_count": 0, "name": "lib", "version": ""},
    "span": {
      "attributes": {}, "dropped_attribute_count": 0, "dropped_events_count": 0, "dropped_links_count": 0,
      "end_time_unix_nano": 0,
      "events": [{"attributes": {"exception.type": "E"}, "dropped_attribute_count": 2, "name": "exception",
                  "time_unix_nano": 1000}],
      "kind": "Server", "links": [], "name": "span", "parent_span_id": "0000000000000000",
      "span_id": "0000000000000000", "start_time_unix_nano": 0, "status.code": "Unset", "status.message": "",
      "trace_id": "00000000000000000000000000000000", "trace_state": ""
    },
    "spanevent": {"attributes": {"exception.type": "E"}, "dropped_attribute_count": 2, "name": "exception",
                  "time_unix_nano": 1000},
    "cache": {})";
  EventFixture plain;
  // ordered_json compares members in sequence, so a changed key order fails as well as a changed
  // value.
  EXPECT_EQ(ctxtest::Render(plain.record()), nlohmann::ordered_json::parse("{" + common + "}"))
      << ctxtest::Render(plain.record()).dump();
  // Rendering writes the stored index as it is, so -1 appears here although reading the path gives
  // an error.
  EventFixture negative(-1);
  EXPECT_EQ(ctxtest::Render(negative.record()), nlohmann::ordered_json::parse("{" + common + R"(, "event_index": -1})"))
      << ctxtest::Render(negative.record()).dump();
}

TEST(SpanEventPaths, EventIndexFromTheCreationOption) {
  pathtest::Harness<K> h(&NewParser);
  EventFixture with_index(3);
  EXPECT_EQ(pathtest::Show(h.Read(with_index.record(), "event_index")), "<int64> 3");
  // A negative index is accepted at creation and rejected only when the path is read.
  EventFixture negative(-1);
  EXPECT_EQ(pathtest::Show(h.Read(negative.record(), "event_index")),
            "error: found invalid value for 'event_index'");
}

}  // namespace
}  // namespace kes::ktlspanevent
