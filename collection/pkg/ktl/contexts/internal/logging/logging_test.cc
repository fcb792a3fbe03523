/*
 * Builds telemetry records through the data-model wrappers, runs the structured-log encoders over
 * them and compares the result with JSON written out by hand. Records go through the real JSON log
 * encoder and are parsed back into ordered_json, whose objects compare as sequences, so an
 * expected text also fixes the order of the keys. The checks on failing nested entries bypass that
 * path and call MarshalLogObject directly with an encoder that returns errors for chosen keys.
 * Other checks cover numbers without a name, the nesting cap and views that hold no record.
 */
#include "collection/pkg/ktl/contexts/internal/logging/logging.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "collection/pkg/ktl/debug_encoding.h"
#include "core/log/encoder.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ktl::logging {
namespace {

using nlohmann::ordered_json;

// The entry the JSON encoder of log entries writes for fields, read back with its key order.
ordered_json EncodeFields(const std::vector<log::Field>& fields) {
  // With the entry's own keys blank, the parsed object holds just the given fields, so a test can
  // compare the whole entry without message, level or time in the way.
  auto enc = log::NewJSONEncoder(log::EncoderConfig{
      .message_key = "", .level_key = "", .time_key = "", .name_key = "", .caller_key = "", .stacktrace_key = ""});
  // parse throws on malformed JSON, so broken encoder output fails the calling test here rather
  // than in a later comparison.
  return ordered_json::parse(enc->EncodeEntry(log::Entry{}, fields));
}

// What the encoder T made from w writes, through the JSON encoder.
template <class T, class W>
ordered_json Encode(const W& w) {
  // A log entry is an object, so an array encoder cannot be its top level. It is wrapped in a
  // one-key object, sent through the object branch below and taken out again under "a".
  if constexpr (std::is_base_of_v<log::ArrayMarshaler, T>) {
    struct Holder final : log::ObjectMarshaler {
      explicit Holder(T a) : array(a) {}
      // Returning AddArray's error hands a failure of the array encoder on to the "oError" check
      // of the object branch.
      Error MarshalLogObject(log::ObjectEncoder& enc) const override { return enc.AddArray("a", array); }
      T array;
    };
    return Encode<Holder>(T(w))["a"];
  } else {
    // make_shared<T>(w) goes through the same converting constructor that production callers use,
    // so the encoder views w's record, which has to stay alive until the entry is encoded.
    ordered_json entry = EncodeFields({log::Object("o", std::make_shared<T>(w))});
    // A failed encoding is expected to leave an "oError" entry beside "o". Checking for it keeps
    // an error from passing unnoticed when the written part happens to match.
    EXPECT_FALSE(entry.contains("oError")) << entry.dump();
    return entry["o"];
  }
}

// The small bytes need a leading zero in hex (1 becomes "01"), while 0xab here and 0xf0 below show
// that letters come out in lower case. The expected texts end in "0fab" and start with "f002".
pcommon::TraceID TestTraceID() { return pcommon::TraceID{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xab}}; }
pcommon::SpanID TestSpanID() { return pcommon::SpanID{{0xf0, 2, 3, 4, 5, 6, 7, 8}}; }

// Attributes of every value kind; "gone" holds an empty value at each level.
void FillAttributes(pcommon::Map m) {
  m.PutStr("str", "text");
  m.PutInt("int", -7);
  m.PutDouble("double", 2.5);
  m.PutBool("bool", true);
  m.PutEmpty("gone");
  m.PutEmptyBytes("bytes").Append(uint8_t{'a'}, uint8_t{0}, uint8_t{0xff});
  // Empty bytes are still a value of the bytes kind, so this entry appears as "", unlike "gone",
  // which has no kind and is left out.
  m.PutEmptyBytes("no_bytes");
  pcommon::Map inner = m.PutEmptyMap("map");
  inner.PutStr("k", "v");
  inner.PutEmpty("gone");
  pcommon::Slice list = m.PutEmptySlice("list");
  list.AppendEmpty().SetInt(1);
  // This element stays empty and is dropped without a placeholder, so the five elements added here
  // give four in the expected array.
  list.AppendEmpty();
  list.AppendEmpty().SetEmptyMap().PutBool("b", false);
  list.AppendEmpty().SetEmptySlice().AppendEmpty().SetStr("x");
  list.AppendEmpty().SetEmptyBytes().Append(uint8_t{'z'});
}

// What FillAttributes gives once encoded. Keys stand in insertion order because the comparison
// depends on order, so change the two together; the span and resource tests both splice this text
// in.
constexpr const char* kAttributesJSON = R"({
  "str": "text", "int": -7, "double": 2.5, "bool": true, "bytes": "a\u0000\ufffd", "no_bytes": "",
  "map": {"k": "v"},
  "list": [1, {"b": false}, ["x"], "z"]})";

TEST(LoggingTest, SpanWithEventsAndLinks) {
  auto span = ptrace::NewSpan();
  span.SetTraceID(TestTraceID());
  span.SetSpanID(TestSpanID());
  span.TraceState().FromRaw("a=1,b=2");
  // Set to a non-zero value although the expected object has no "flags" entry for the span itself;
  // a link's flags, set below, are written.
  span.SetFlags(0x301);
  span.SetName("GET /");
  span.SetKind(ptrace::SpanKindServer);
  span.SetStartTimestamp(pcommon::Timestamp(1700000000000000001));
  // The largest unsigned 64-bit value: written as a signed number it would come out as -1.
  span.SetEndTimestamp(pcommon::Timestamp(18446744073709551615u));
  FillAttributes(span.Attributes());
  span.SetDroppedAttributesCount(1);
  span.SetDroppedEventsCount(2);
  span.SetDroppedLinksCount(4294967295u);
  span.Status().SetCode(ptrace::StatusCodeError);
  span.Status().SetMessage("broken");
  ptrace::SpanEvent ev = span.Events().AppendEmpty();
  ev.SetName("exception");
  ev.SetTimestamp(pcommon::Timestamp(5));
  ev.Attributes().PutStr("exception.type", "E");
  ev.SetDroppedAttributesCount(3);
  // A second event left at its defaults shows that unset fields are written as zeros and empty
  // text instead of being left out.
  span.Events().AppendEmpty();
  ptrace::SpanLink link = span.Links().AppendEmpty();
  link.SetTraceID(TestTraceID());
  link.SetFlags(1);
  link.TraceState().FromRaw("x=y");
  link.Attributes().PutInt("n", 1);

  // "status.code" and "status.message" are flat keys containing a dot, not a nested "status"
  // object. The parent identifier was not set and appears as sixteen zeros.
  ordered_json want = ordered_json::parse(R"({
    "attributes": )" + std::string(kAttributesJSON) + R"(,
    "dropped_attribute_count": 1,
    "dropped_events_count": 2,
    "dropped_links_count": 4294967295,
    "end_time_unix_nano": 18446744073709551615,
    "events": [
      {"attributes": {"exception.type": "E"}, "dropped_attribute_count": 3, "name": "exception", "time_unix_nano": 5},
      {"attributes": {}, "dropped_attribute_count": 0, "name": "", "time_unix_nano": 0}],
    "kind": "Server",
    "links": [
      {"attributes": {"n": 1}, "dropped_attribute_count": 0, "flags": 1, "span_id": "0000000000000000",
       "trace_id": "0102030405060708090a0b0c0d0e0fab", "trace_state": "x=y"}],
    "name": "GET /",
    "parent_span_id": "0000000000000000",
    "span_id": "f002030405060708",
    "start_time_unix_nano": 1700000000000000001,
    "status.code": "Error",
    "status.message": "broken",
    "trace_id": "0102030405060708090a0b0c0d0e0fab",
    "trace_state": "a=1,b=2"})");
  EXPECT_EQ(Encode<Span>(span), want);

  // An empty span: empty lists, all-zero identifiers, no flags.
  auto empty = ptrace::NewSpan();
  EXPECT_EQ(Encode<Span>(empty), ordered_json::parse(R"({
    "attributes": {}, "dropped_attribute_count": 0, "dropped_events_count": 0, "dropped_links_count": 0,
    "end_time_unix_nano": 0, "events": [], "kind": "Unspecified", "links": [], "name": "",
    "parent_span_id": "0000000000000000", "span_id": "0000000000000000", "start_time_unix_nano": 0,
    "status.code": "Unset", "status.message": "", "trace_id": "00000000000000000000000000000000",
    "trace_state": ""})"));
}

// The key is "dropped_attribute_count" (singular) on every record that has it, as in the
// encodings of the transform contexts, although the data model and the paths say "attributes".
TEST(LoggingTest, DroppedAttributeCountKeyIsSingular) {
  auto res = pcommon::NewResource();
  res.SetDroppedAttributesCount(9);
  FillAttributes(res.Attributes());
  EXPECT_EQ(Encode<Resource>(res), ordered_json::parse(R"({"attributes": )" + std::string(kAttributesJSON) +
                                                       R"(, "dropped_attribute_count": 9})"));
  auto scope = pcommon::NewInstrumentationScope();
  scope.SetName("lib");
  scope.SetVersion("1.2");
  scope.SetDroppedAttributesCount(4);
  EXPECT_EQ(Encode<InstrumentationScope>(scope),
            ordered_json::parse(R"({"attributes": {}, "dropped_attribute_count": 4, "name": "lib", "version": "1.2"})"));
  for (const ordered_json& j : {Encode<Resource>(res), Encode<InstrumentationScope>(scope)}) {
    EXPECT_FALSE(j.contains("dropped_attributes_count"));
  }
}

TEST(LoggingTest, EnumerationsOutsideTheirTablesAreEmptyText) {
  auto span = ptrace::NewSpan();
  // The casts store numbers that have no name. The entry must still be there with empty text: if
  // it were missing, j["kind"] below would yield null, which does not equal "".
  span.SetKind(static_cast<ptrace::SpanKind>(6));
  span.Status().SetCode(static_cast<ptrace::StatusCode>(3));
  ordered_json j = Encode<Span>(span);
  EXPECT_EQ(j["kind"], "");
  EXPECT_EQ(j["status.code"], "");
  // Named values on the same span show that the empty text came from the number and not from a
  // lookup that fails for everything.
  span.SetKind(ptrace::SpanKindConsumer);
  span.Status().SetCode(ptrace::StatusCodeOk);
  j = Encode<Span>(span);
  EXPECT_EQ(j["kind"], "Consumer");
  EXPECT_EQ(j["status.code"], "Ok");

  auto metric = pmetric::NewMetric();
  metric.SetEmptySum().SetAggregationTemporality(static_cast<pmetric::AggregationTemporality>(3));
  EXPECT_EQ(Encode<Metric>(metric)["aggregation_temporality"], "");
  metric.Sum().SetAggregationTemporality(pmetric::AggregationTemporalityCumulative);
  EXPECT_EQ(Encode<Metric>(metric)["aggregation_temporality"], "Cumulative");
}

// Each case's name doubles as the expected "type" text. Its data starts with a comma because it is
// spliced in right after the "metadata" entry; for "Empty" it is blank, since a metric without
// data has no further entries.
TEST(LoggingTest, MetricOfEveryKind) {
  struct Case {
    const char* name;
    void (*fill)(pmetric::Metric m);
    const char* data;  // entries after "metadata"
  } cases[] = {
      {"Empty", [](pmetric::Metric) {}, ""},
      {"Gauge",
       [](pmetric::Metric m) {
         pmetric::NumberDataPoint p = m.SetEmptyGauge().DataPoints().AppendEmpty();
         p.SetIntValue(-3);
         // This one flag gives the number 1 expected under "flags".
         p.SetFlags(pmetric::DefaultDataPointFlags.WithNoRecordedValue(true));
         p.SetStartTimestamp(pcommon::Timestamp(1));
         p.SetTimestamp(pcommon::Timestamp(2));
         p.Attributes().PutStr("host", "a");
         pmetric::Exemplar e = p.Exemplars().AppendEmpty();
         e.SetDoubleValue(0.25);
         e.SetTimestamp(pcommon::Timestamp(3));
         e.SetTraceID(TestTraceID());
         e.SetSpanID(TestSpanID());
         e.FilteredAttributes().PutBool("f", true);
         // The three exemplars cover the three value states: a double gives "value_double", an
         // integer "value_int", and the last, with no value set, neither key.
         p.Exemplars().AppendEmpty().SetIntValue(7);
         p.Exemplars().AppendEmpty();
       },
       R"(, "datapoints": [{"attributes": {"host": "a"},
          "exemplars": [
            {"filtered_attributes": {"f": true}, "span_id": "f002030405060708", "time_unix_nano": 3,
             "trace_id": "0102030405060708090a0b0c0d0e0fab", "value_double": 0.25},
            {"filtered_attributes": {}, "span_id": "0000000000000000", "time_unix_nano": 0,
             "trace_id": "00000000000000000000000000000000", "value_int": 7},
            {"filtered_attributes": {}, "span_id": "0000000000000000", "time_unix_nano": 0,
             "trace_id": "00000000000000000000000000000000"}],
          "flags": 1, "start_time_unix_nano": 1, "time_unix_nano": 2, "value_int": -3}])"},
      {"Sum",
       [](pmetric::Metric m) {
         pmetric::Sum s = m.SetEmptySum();
         s.SetAggregationTemporality(pmetric::AggregationTemporalityDelta);
         s.SetIsMonotonic(true);
         s.DataPoints().AppendEmpty().SetDoubleValue(1.5);
         // A point without a value has no value key at all, so it can be told apart from a point
         // whose value is 0.
         s.DataPoints().AppendEmpty();
       },
       R"(, "aggregation_temporality": "Delta", "is_monotonic": true, "datapoints": [
          {"attributes": {}, "exemplars": [], "flags": 0, "start_time_unix_nano": 0, "time_unix_nano": 0,
           "value_double": 1.5},
          {"attributes": {}, "exemplars": [], "flags": 0, "start_time_unix_nano": 0, "time_unix_nano": 0}])"},
      {"Histogram",
       [](pmetric::Metric m) {
         pmetric::Histogram h = m.SetEmptyHistogram();
         h.SetAggregationTemporality(pmetric::AggregationTemporalityCumulative);
         pmetric::HistogramDataPoint p = h.DataPoints().AppendEmpty();
         // The second count is the largest unsigned 64-bit value. The buckets do not add up to the
         // count of 3 set below, and the expected text shows both as stored: the encoder does not
         // reconcile them.
         p.BucketCounts().Append(uint64_t{1}, uint64_t{18446744073709551615u});
         p.ExplicitBounds().Append(0.5);
         p.SetCount(3);
         p.SetSum(4.5);
         // Min and max are left unset, yet "min" and "max" are expected as 0; their absence in the
         // record is not visible in the log.
         p.SetTimestamp(pcommon::Timestamp(9));
       },
       R"(, "aggregation_temporality": "Cumulative", "datapoints": [
          {"attributes": {}, "bucket_counts": [1, 18446744073709551615], "count": 3, "exemplars": [],
           "explicit_bounds": [0.5], "flags": 0, "max": 0, "min": 0, "start_time_unix_nano": 0, "sum": 4.5,
           "time_unix_nano": 9}])"},
      {"ExponentialHistogram",
       [](pmetric::Metric m) {
         // The temporality stays unset and is expected by its name, "Unspecified", not as empty
         // text, which is kept for numbers outside the table.
         pmetric::ExponentialHistogram h = m.SetEmptyExponentialHistogram();
         pmetric::ExponentialHistogramDataPoint p = h.DataPoints().AppendEmpty();
         p.SetScale(-2);
         p.SetZeroCount(5);
         p.SetZeroThreshold(0.125);
         p.SetMin(-1);
         p.SetMax(8);
         p.Negative().SetOffset(-4);
         p.Negative().BucketCounts().Append(uint64_t{2});
         // Only the offset is set on the positive side, so its object keeps an empty
         // "bucket_counts" array.
         p.Positive().SetOffset(3);
         p.Attributes().PutInt("a", 1);
       },
       R"(, "aggregation_temporality": "Unspecified", "datapoints": [
          {"attributes": {"a": 1}, "count": 0, "exemplars": [], "flags": 0, "max": 8, "min": -1,
           "negative": {"bucket_counts": [2], "offset": -4}, "positive": {"bucket_counts": [], "offset": 3},
           "scale": -2, "start_time_unix_nano": 0, "sum": 0, "time_unix_nano": 0, "zero_count": 5,
           "zero_threshold": 0.125}])"},
      {"Summary",
       [](pmetric::Metric m) {
         pmetric::SummaryDataPoint p = m.SetEmptySummary().DataPoints().AppendEmpty();
         p.SetCount(2);
         p.SetSum(10);
         pmetric::SummaryDataPointValueAtQuantile q = p.QuantileValues().AppendEmpty();
         q.SetQuantile(0.5);
         q.SetValue(4);
         // The value stays 0 here. In the expected text "value" precedes "quantile", and
         // "quantile_values" closes the point, so these keys do not follow alphabetical order.
         p.QuantileValues().AppendEmpty().SetQuantile(1);
       },
       R"(, "datapoints": [
          {"attributes": {}, "count": 2, "flags": 0, "start_time_unix_nano": 0, "sum": 10, "time_unix_nano": 0,
           "quantile_values": [{"value": 4, "quantile": 0.5}, {"value": 0, "quantile": 1}]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = pmetric::NewMetric();
    m.SetName("m");
    m.SetDescription("d");
    m.SetUnit("1");
    m.Metadata().PutStr("k", "v");
    // fill takes a view, so what it sets lands in the record that m owns. It runs after the common
    // fields, which every kind must write in the same way.
    c.fill(m);
    ordered_json want = ordered_json::parse(std::string(R"({"description": "d", "name": "m", "unit": "1", "type": ")") +
                                            c.name + R"(", "metadata": {"k": "v"})" + c.data + "}");
    EXPECT_EQ(Encode<Metric>(m), want);
  }
}

// Nested maps and lists, alternating, n levels deep counting the outer map.
void Nest(pcommon::Map m, int n) {
  // Level 1 is m itself; even levels are lists and odd ones maps. For n = 3 the result is {"v":
  // [{"v": "leaf"}]}. The leaf sits inside the innermost container and adds no level.
  pcommon::Value v = m.PutEmpty("v");
  for (int level = 2; level <= n; ++level) {
    if (level % 2 == 0) {
      // v is a view that is moved to the new inner value on each pass, so the nesting is built
      // from the outside in without recursion.
      v = v.SetEmptySlice().AppendEmpty();
    } else {
      v = v.SetEmptyMap().PutEmpty("v");
    }
  }
  v.SetStr("leaf");
}

// Levels of objects and arrays from j down, and what the innermost holds.
int Levels(const ordered_json& j, ordered_json* innermost) {
  // Follows a single path: the "v" entry of an object, the first element of an array. Each object
  // must therefore have a "v" and each array an element, as Nest's output does. {"v": ["leaf"]}
  // counts as 2 with "leaf" as the innermost.
  int levels = 0;
  const ordered_json* at = &j;
  while (at->is_object() || at->is_array()) {
    ++levels;
    at = at->is_object() ? &(*at)["v"] : &(*at)[0];
  }
  *innermost = *at;
  return levels;
}

TEST(LoggingTest, NestingStopsAtTheDepthCapWithAMarker) {
  // Exactly at the cap, one past it, and far beyond it.
  for (int n : {kMaxDepth, kMaxDepth + 1, 1000}) {
    SCOPED_TRACE(n);
    auto m = pcommon::NewMap();
    Nest(m, n);
    ordered_json innermost;
    const int levels = Levels(Encode<Map>(m), &innermost);
    EXPECT_EQ(levels, std::min(n, kMaxDepth));
    // With 128 levels the leaf lies inside the last level written and survives. With 129 the value
    // at that place is itself a container, so the marker replaces it and the count stays at 128.
    EXPECT_EQ(innermost, ordered_json(n <= kMaxDepth ? std::string("leaf") : std::string(kDepthMarker)));
  }
  // A list starts its own count like a map.
  auto s = pcommon::NewSlice();
  pcommon::Value v = s.AppendEmpty();
  // The outer list and the 300 added here make 301 levels, of which 128 are written.
  for (int i = 0; i < 300; ++i) v = v.SetEmptySlice().AppendEmpty();
  ordered_json innermost;
  EXPECT_EQ(Levels(Encode<Slice>(s), &innermost), kMaxDepth);
  EXPECT_EQ(innermost, ordered_json(std::string(kDepthMarker)));
}

// An object encoder that refuses the nested objects and arrays under some keys (after they were
// written), as a logger may.
class RefusingEncoder final : public log::ObjectEncoder {
 public:
  explicit RefusingEncoder(std::set<std::string> refuse) : refuse_(std::move(refuse)) {}
  void AddBool(std::string_view k, bool v) override { inner_.AddBool(k, v); }
  void AddInt64(std::string_view k, int64_t v) override { inner_.AddInt64(k, v); }
  void AddUint64(std::string_view k, uint64_t v) override { inner_.AddUint64(k, v); }
  void AddFloat64(std::string_view k, double v) override { inner_.AddFloat64(k, v); }
  void AddString(std::string_view k, std::string_view v) override { inner_.AddString(k, v); }
  void AddByteString(std::string_view k, std::string_view v) override { inner_.AddByteString(k, v); }
  void AddDuration(std::string_view k, std::chrono::nanoseconds v) override { inner_.AddDuration(k, v); }
  void AddValue(std::string_view k, const log::Value& v) override { inner_.AddValue(k, v); }
  Error AddArray(std::string_view k, const log::ArrayMarshaler& v) override {
    // The argument is evaluated first, so the entry is in inner_ before the refusal is decided.
    // inner_ also hands nested encoders an encoder other than this one, so refusal reaches only
    // the keys of the outermost object.
    return Refused(k, inner_.AddArray(k, v));
  }
  Error AddObject(std::string_view k, const log::ObjectMarshaler& v) override {
    return Refused(k, inner_.AddObject(k, v));
  }
  // Includes refused keys, as those were written too. The order checks below rely on inner_
  // keeping its fields in the order they were added.
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto& [k, v] : inner_.Fields()) keys.push_back(k);
    return keys;
  }

 private:
  Error Refused(std::string_view k, Error err) {
    // The nested write itself has to succeed, so that the joined message holds nothing but the
    // refusals made here.
    EXPECT_OK(err);
    return refuse_.count(std::string(k)) ? NewError("refused " + std::string(k)) : Error();
  }
  std::set<std::string> refuse_;
  log::MapObjectEncoder inner_;
};

TEST(LoggingTest, NestedFailuresAreJoinedInOrderAndLaterEntriesStillWritten) {
  auto span = ptrace::NewSpan();
  RefusingEncoder enc({"attributes", "events", "links"});
  Error err = Span(span).MarshalLogObject(enc);
  ASSERT_TRUE(err);
  // One line per refusal, in the order the span's entries are written. All 16 keys of a span are
  // still there, down to the last, so an error does not cut the encoding short.
  EXPECT_EQ(err.Message(), "refused attributes\nrefused events\nrefused links");
  EXPECT_EQ(enc.Keys().size(), 16u);
  EXPECT_EQ(enc.Keys().back(), "trace_state");

  auto metric = pmetric::NewMetric();
  metric.SetEmptySum();
  RefusingEncoder menc({"metadata", "datapoints"});
  err = Metric(metric).MarshalLogObject(menc);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "refused metadata\nrefused datapoints");
  // An empty sum still writes its "datapoints" array. The full key list pins where the entries
  // specific to a sum go: after "metadata", with the points last.
  EXPECT_EQ(menc.Keys(), (std::vector<std::string>{"description", "name", "unit", "type", "metadata",
                                                    "aggregation_temporality", "is_monotonic", "datapoints"}));

  auto point = pmetric::NewExponentialHistogramDataPoint();
  // The order of the names given here has no influence: the message lists "exemplars" first
  // because the point writes that entry before "positive".
  RefusingEncoder penc({"positive", "exemplars"});
  err = ExponentialHistogramDataPoint(point).MarshalLogObject(penc);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "refused exemplars\nrefused positive");
  EXPECT_EQ(penc.Keys().back(), "zero_threshold");

  // With nothing refused the same span encodes to success, so the errors above stem from the
  // refusals alone.
  RefusingEncoder none({});
  EXPECT_OK(Span(span).MarshalLogObject(none));
}

// Views that hold no record are gone, so the debug entry of a transform context writes them as
// "<deleted>" instead of reading them.
TEST(LoggingTest, EmptiedViewsAreWrittenAsDeleted) {
  class Context final : public log::ObjectMarshaler {
   public:
    Error MarshalLogObject(log::ObjectEncoder& enc) const override {
      JoinedErrors errs;
      // A default-constructed wrapper has a null orig(), which is what IsGone tests. The map and
      // the event list below are emptied in the same way, covering a record, a map and an array.
      errs.Add(enc.AddObject("span", Span(ptrace::Span())));
      errs.Add(enc.AddObject("cache", Map(pcommon::Map())));
      errs.Add(enc.AddArray("events", SpanEventSlice(ptrace::SpanEventSlice())));
      // This metric is empty but does have a record, so it must be written with its default fields
      // and not as deleted.
      errs.Add(enc.AddObject("metric", Metric(metric_)));
      return errs.Take();
    }
    // Owns the record that the Metric view reads, so the view stays valid while the context is
    // being encoded.
    pmetric::OwnedMetric metric_ = pmetric::NewMetric();
  };
  ordered_json entry = EncodeFields({log::Inline(NewTransformContextMarshaller(std::make_shared<Context>()))});
  // The placeholder keeps the shape of what it replaces: a gone object becomes an object with one
  // "<deleted>" entry, a gone array an array with one "<deleted>" element.
  EXPECT_EQ(entry, ordered_json::parse(R"({"TransformContext": {
      "span": {"<deleted>": "<deleted>"}, "cache": {"<deleted>": "<deleted>"}, "events": ["<deleted>"],
      "metric": {"description": "", "name": "", "unit": "", "type": "Empty", "metadata": {}}}})"));
}

}  // namespace
}  // namespace kes::ktl::logging
