/*
 * Checks the text renderers by comparing complete output strings, so a changed space, line order
 * or omitted line fails a test. The golden tests build one batch per signal and go through
 * Marshal; the others call ValueToString or a single DataBuffer method to reach formatting cases
 * with less setup. Batches are filled through handles returned by the append calls, and most
 * fields get distinct values so that mixed-up fields show. Partly filled items next to full ones
 * pin down which lines disappear when unset and which stay with an empty value.
 */
#include "core/exporter/debugexporter/internal/otlptext/otlptext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/exporter/debugexporter/internal/marshaler_test_util.h"

#include "core/pdata/xpdata/entity/entity.h"

namespace kes::debugexporter::otlptext {
namespace {

// The two times differ in both seconds and nanoseconds, so swapping two timestamp fields changes
// the expected text. The small nanosecond parts also check that leading zeros are kept.
constexpr uint64_t kT1 = 1581452772000000321;  // 2020-02-11 20:26:12.000000321 +0000 UTC
constexpr uint64_t kT2 = 1581452773000000789;  // 2020-02-11 20:26:13.000000789 +0000 UTC

using testutil::SomeSpanID;
using testutil::SomeTraceID;

using Format = testutil::Marshalers<TextTracesMarshaler, TextLogsMarshaler, TextMetricsMarshaler,
                                   TextProfilesMarshaler>;
// Lets each test write Marshal(data) for any of the four signals; the type of the argument decides
// which data is rendered.
std::string Marshal(const auto& data) { return Format::Marshal(data); }

// The checks themselves live in the shared helper, which works on the four marshalers bound in
// Format.
TEST(OtlpTextTest, EmptyContainersRenderNothing) { Format::ExpectEmptyContainersRenderNothing(); }

// Covers one value of each kind and compares the texts as one list, so their order counts too: the
// map has to iterate in insertion order.
TEST(OtlpTextTest, ValueToString) {
  auto m = pcommon::NewMap();
  m.PutStr("s", "abc");
  m.PutInt("i", -3);
  m.PutDouble("d", 1.5);
  m.PutBool("b", false);
  // The call returns the new inner map, which is filled in the same statement. Nested containers
  // are expected as JSON text inside the parentheses.
  m.PutEmptyMap("m").PutInt("k", 1);
  m.PutEmptySlice("l").AppendEmpty().SetStr("x");
  // The byte is expected in Base64: the eight set bits split into 111111 and 110000, which give
  // "/" and "w", followed by two padding characters.
  m.PutEmptyBytes("y").Append(uint8_t{0xff});
  m.PutEmpty("e");
  std::vector<std::string> got;
  for (auto [k, v] : m.All()) got.push_back(ValueToString(v));
  EXPECT_EQ(got, (std::vector<std::string>{"Str(abc)", "Int(-3)", "Double(1.5)", "Bool(false)", "Map({\"k\":1})",
                                           "Slice([\"x\"])", "Bytes(/w==)", "Empty()"}));
}

// Checks how header, indentation and arrow position depend on each other, first with an empty map
// and then with one entry.
TEST(OtlpTextTest, AttributeBlocks) {
  auto m = pcommon::NewMap();
  struct Case {
    const char* header;
    int indent;
    std::string want;
  };
  // These rows need the map while it is still empty, so they must run before the entry is added
  // below. Even a header with an arrow must print nothing.
  const Case empty_cases[] = {{"Attributes", 0, ""}, {"     -> Metadata", 0, ""}};
  for (const auto& c : empty_cases) {
    DataBuffer buf;
    buf.LogAttributes(c.header, m);
    EXPECT_EQ(buf.str(), c.want);
  }
  m.PutStr("a", "b");
  // The arrow column is the header's text before its own arrow, plus the indent, plus five. The
  // last row gives 2 + 1 + 5 = 8 spaces, and the "Link table" row 0 + 2 + 5 = 7.
  const Case cases[] = {
      {"Attributes", 0, "Attributes:\n     -> a: Str(b)\n"},
      {"     -> Metadata", 0, "     -> Metadata:\n          -> a: Str(b)\n"},
      {"Link table", 2, "  Link table:\n       -> a: Str(b)\n"},
      {"  -> X", 1, "   -> X:\n        -> a: Str(b)\n"},
  };
  for (const auto& c : cases) {
    // A fresh buffer per row is needed because DataBuffer only appends; a shared one would still
    // hold the text of earlier rows.
    DataBuffer buf;
    buf.LogAttributesWithIndentation(c.header, m, c.indent);
    // The header is added to the failure message to tell which row failed.
    EXPECT_EQ(buf.str(), c.want) << c.header;
  }
}

// Covers a resource without references, a reference with only a type, and one with all fields.
TEST(OtlpTextTest, EntityRefs) {
  auto r = pcommon::NewResource();
  DataBuffer none;
  // Without references not even the heading may appear.
  none.LogEntityRefs(r);
  EXPECT_EQ(none.str(), "");

  // The returned slice refers to the resource's own data: references appended here are seen later
  // when r itself is logged.
  auto refs = xpdata::entity::ResourceEntityRefs(r);
  refs.AppendEmpty().SetType("host");
  auto full = refs.AppendEmpty();
  full.SetType("k8s.pod");
  // The schema URL is written directly to the underlying message.
  full.orig()->SchemaUrl = "https://schema";
  full.IdKeys().Append("k8s.pod.uid");
  // Two keys in one list check that each gets its own line below a single heading.
  full.DescriptionKeys().Append("k8s.pod.name", "k8s.pod.label");
  DataBuffer buf;
  buf.LogEntityRefs(r);
  EXPECT_EQ(buf.str(),
            "Resource entity refs:\n"
            "     -> Entity ref #0:\n"
            "          -> Type: host\n"
            "     -> Entity ref #1:\n"
            "          -> Type: k8s.pod\n"
            "          -> Schema URL: https://schema\n"
            "          -> ID keys:\n"
            "               -> k8s.pod.uid\n"
            "          -> Description keys:\n"
            "               -> k8s.pod.name\n"
            "               -> k8s.pod.label\n");
}

// Renders one fully set record and one almost bare record under the same scope, so present and
// absent fields can be compared in one text.
TEST(OtlpTextTest, LogsGolden) {
  plog::Logs ld = plog::NewLogs();
  auto rl = ld.ResourceLogs().AppendEmpty();
  rl.SetSchemaUrl("https://schema/r");
  rl.Resource().Attributes().PutStr("service.name", "svc");
  auto sl = rl.ScopeLogs().AppendEmpty();
  sl.Scope().SetName("logger");
  sl.Scope().SetVersion("1.2");
  sl.Scope().Attributes().PutBool("lib", true);
  auto lr = sl.LogRecords().AppendEmpty();
  // The observed time gets the earlier value and the event time the later one, so the expected
  // text shows which field went to which line.
  lr.SetObservedTimestamp(pcommon::Timestamp(kT1));
  lr.SetTimestamp(pcommon::Timestamp(kT2));
  lr.SetSeverityText("INFO");
  lr.SetSeverityNumber(plog::SeverityNumberInfo);
  lr.SetEventName("login");
  lr.Body().SetStr("hello");
  lr.Attributes().PutInt("n", 2);
  lr.SetTraceID(SomeTraceID());
  lr.SetSpanID(SomeSpanID());
  // Flags are expected as a plain number.
  lr.SetFlags(plog::LogRecordFlags(1));
  // With nothing else set, this record shows the defaults: both times at the 1970 epoch, an
  // Empty() body, blank ID lines, and no event name or attribute block.
  auto bare = sl.LogRecords().AppendEmpty();
  // A severity number outside the named ones has no name to print, so only "(30)" is expected.
  bare.SetSeverityNumber(static_cast<plog::SeverityNumber>(30));

  // The scope's schema URL was not set, so its line is expected to end in a space after the colon.
  // Editors that strip trailing spaces would not harm it here, since the line feed is written
  // inside the literal.
  EXPECT_EQ(Marshal(ld),
            "ResourceLog #0\n"
            "Resource SchemaURL: https://schema/r\n"
            "Resource attributes:\n"
            "     -> service.name: Str(svc)\n"
            "ScopeLogs #0\n"
            "ScopeLogs SchemaURL: \n"
            "InstrumentationScope logger 1.2\n"
            "InstrumentationScope attributes:\n"
            "     -> lib: Bool(true)\n"
            "LogRecord #0\n"
            "ObservedTimestamp: 2020-02-11 20:26:12.000000321 +0000 UTC\n"
            "Timestamp: 2020-02-11 20:26:13.000000789 +0000 UTC\n"
            "SeverityText: INFO\n"
            "SeverityNumber: Info(9)\n"
            "EventName: login\n"
            "Body: Str(hello)\n"
            "Attributes:\n"
            "     -> n: Int(2)\n"
            "Trace ID: 0102030405060708090a0b0c0d0e0f10\n"
            "Span ID: 1112131415161718\n"
            "Flags: 1\n"
            "LogRecord #1\n"
            "ObservedTimestamp: 1970-01-01 00:00:00 +0000 UTC\n"
            "Timestamp: 1970-01-01 00:00:00 +0000 UTC\n"
            "SeverityText: \n"
            "SeverityNumber: (30)\n"
            "Body: Empty()\n"
            "Trace ID: \n"
            "Span ID: \n"
            "Flags: 0\n");
}

// Renders one span with every field, an event and a link, followed by a span that has only a name
// and an odd kind.
TEST(OtlpTextTest, TracesGolden) {
  ptrace::Traces td = ptrace::NewTraces();
  auto rs = td.ResourceSpans().AppendEmpty();
  rs.Resource().Attributes().PutStr("service.name", "svc");
  // An entity reference on the resource checks that its block comes after the resource attributes
  // and before the scope.
  xpdata::entity::ResourceEntityRefs(rs.Resource()).AppendEmpty().SetType("service");
  auto ss = rs.ScopeSpans().AppendEmpty();
  ss.SetSchemaUrl("https://schema/s");
  auto span = ss.Spans().AppendEmpty();
  span.SetTraceID(SomeTraceID());
  // The argument is the first byte of the ID and the rest count up, giving 2122232425262728.
  // Parent, span and link use different starts, so none can stand in for another.
  span.SetParentSpanID(SomeSpanID(0x21));
  span.SetSpanID(SomeSpanID());
  span.SetName("GET /");
  span.SetKind(ptrace::SpanKindServer);
  span.TraceState().FromRaw("a=b");
  span.SetStartTimestamp(pcommon::Timestamp(kT1));
  span.SetEndTimestamp(pcommon::Timestamp(kT2));
  span.Status().SetCode(ptrace::StatusCodeError);
  span.Status().SetMessage("boom");
  // The dropped counts run from 1 to 5 across span, event and link, so each expected number
  // belongs to exactly one field.
  span.SetDroppedAttributesCount(1);
  span.SetDroppedEventsCount(2);
  span.SetDroppedLinksCount(3);
  span.Attributes().PutStr("http.method", "GET");
  auto ev = span.Events().AppendEmpty();
  ev.SetName("retry");
  ev.SetTimestamp(pcommon::Timestamp(kT1));
  ev.SetDroppedAttributesCount(4);
  ev.Attributes().PutInt("attempt", 2);
  auto link = span.Links().AppendEmpty();
  link.SetTraceID(SomeTraceID());
  link.SetSpanID(SomeSpanID(0x31));
  link.SetDroppedAttributesCount(5);
  link.Attributes().PutDouble("w", 0.5);
  auto other = ss.Spans().AppendEmpty();
  other.SetName("odd");
  // Kind 7 has no name, so the Kind line is expected with nothing after the colon.
  other.SetKind(static_cast<ptrace::SpanKind>(7));

  // The scope has neither name nor version, which leaves "InstrumentationScope" followed by two
  // spaces. The second span has no TraceState line but keeps the blank ID and status message
  // lines.
  EXPECT_EQ(Marshal(td),
            "ResourceSpans #0\n"
            "Resource SchemaURL: \n"
            "Resource attributes:\n"
            "     -> service.name: Str(svc)\n"
            "Resource entity refs:\n"
            "     -> Entity ref #0:\n"
            "          -> Type: service\n"
            "ScopeSpans #0\n"
            "ScopeSpans SchemaURL: https://schema/s\n"
            "InstrumentationScope  \n"
            "Span #0\n"
            "    Trace ID       : 0102030405060708090a0b0c0d0e0f10\n"
            "    Parent ID      : 2122232425262728\n"
            "    ID             : 1112131415161718\n"
            "    Name           : GET /\n"
            "    Kind           : Server\n"
            "    TraceState     : a=b\n"
            "    Start time     : 2020-02-11 20:26:12.000000321 +0000 UTC\n"
            "    End time       : 2020-02-11 20:26:13.000000789 +0000 UTC\n"
            "    Status code    : Error\n"
            "    Status message : boom\n"
            "    DroppedAttributesCount: 1\n"
            "    DroppedEventsCount: 2\n"
            "    DroppedLinksCount: 3\n"
            "Attributes:\n"
            "     -> http.method: Str(GET)\n"
            "Events:\n"
            "SpanEvent #0\n"
            "     -> Name: retry\n"
            "     -> Timestamp: 2020-02-11 20:26:12.000000321 +0000 UTC\n"
            "     -> DroppedAttributesCount: 4\n"
            "     -> Attributes:\n"
            "          -> attempt: Int(2)\n"
            "Links:\n"
            "SpanLink #0\n"
            "     -> Trace ID: 0102030405060708090a0b0c0d0e0f10\n"
            "     -> ID: 3132333435363738\n"
            "     -> TraceState: \n"
            "     -> DroppedAttributesCount: 5\n"
            "     -> Attributes:\n"
            "          -> w: Double(0.5)\n"
            "Span #1\n"
            "    Trace ID       : \n"
            "    Parent ID      : \n"
            "    ID             : \n"
            "    Name           : odd\n"
            "    Kind           : \n"
            "    Start time     : 1970-01-01 00:00:00 +0000 UTC\n"
            "    End time       : 1970-01-01 00:00:00 +0000 UTC\n"
            "    Status code    : Unset\n"
            "    Status message : \n"
            "    DroppedAttributesCount: 0\n"
            "    DroppedEventsCount: 0\n"
            "    DroppedLinksCount: 0\n");
}

// Puts one metric of each type into a single scope, plus one without data, so every branch of the
// type switch is passed and the metric numbering runs from 0 to 5.
TEST(OtlpTextTest, MetricsGolden) {
  pmetric::Metrics md = pmetric::NewMetrics();
  auto rm = md.ResourceMetrics().AppendEmpty();
  auto sm = rm.ScopeMetrics().AppendEmpty();
  sm.Scope().SetName("meter");

  auto gauge = sm.Metrics().AppendEmpty();
  gauge.SetName("load");
  gauge.SetDescription("system load");
  gauge.SetUnit("1");
  auto g = gauge.SetEmptyGauge();
  g.DataPoints().AppendEmpty().SetIntValue(4);
  // The second point must keep its heading and times but have no Value line.
  g.DataPoints().AppendEmpty();  // no value

  auto sum = sm.Metrics().AppendEmpty();
  sum.SetName("requests");
  // Only this metric has metadata, which is expected as a nested block after the data type and
  // before the monotonic line.
  sum.Metadata().PutStr("origin", "test");
  auto s = sum.SetEmptySum();
  s.SetIsMonotonic(true);
  s.SetAggregationTemporality(pmetric::AggregationTemporalityCumulative);
  s.DataPoints().AppendEmpty().SetIntValue(7);

  auto hist = sm.Metrics().AppendEmpty();
  hist.SetName("latency");
  auto h = hist.SetEmptyHistogram();
  h.SetAggregationTemporality(pmetric::AggregationTemporalityDelta);
  auto hp = h.DataPoints().AppendEmpty();
  // The count matches the buckets below, 2 + 3 + 4 = 9. The renderer prints the fields
  // independently and does not compare them.
  hp.SetCount(9);
  hp.SetSum(20);
  hp.SetMin(0.5);
  hp.SetMax(7);
  // Two bounds go with three bucket counts, since the last bucket is open upwards; the two lists
  // are expected one after the other.
  hp.ExplicitBounds().Append(1.0, 5.0);
  hp.BucketCounts().Append(uint64_t{2}, uint64_t{3}, uint64_t{4});
  // Sum, min and max stay unset here, so only the count line may follow the times.
  h.DataPoints().AppendEmpty().SetCount(0);

  auto exp = sm.Metrics().AppendEmpty();
  exp.SetName("sizes");
  auto eh = exp.SetEmptyExponentialHistogram();
  // No temporality was set on this histogram, so "Unspecified" is expected.
  auto ep = eh.DataPoints().AppendEmpty();
  ep.SetCount(9);
  // Scale 0 means base 2. With offsets left at 0, the single bucket on each side has index 0 and
  // covers the magnitudes from 1 to 2: [-2, -1) and (1, 2].
  ep.SetScale(0);
  // A non-zero count makes the [0, 0] line appear between the negative and the positive bucket.
  ep.SetZeroCount(2);
  ep.Negative().BucketCounts().Append(uint64_t{4});
  ep.Positive().BucketCounts().Append(uint64_t{3});

  auto summary = sm.Metrics().AppendEmpty();
  summary.SetName("rpc");
  auto sp = summary.SetEmptySummary().DataPoints().AppendEmpty();
  sp.SetCount(3);
  sp.SetSum(6);
  auto q = sp.QuantileValues().AppendEmpty();
  q.SetQuantile(0.5);
  q.SetValue(2);

  // A metric that was never given a data type is expected as "Empty" and ends after its
  // descriptor.
  sm.Metrics().AppendEmpty().SetName("nodata");

  EXPECT_EQ(Marshal(md),
            "ResourceMetrics #0\n"
            "Resource SchemaURL: \n"
            "ScopeMetrics #0\n"
            "ScopeMetrics SchemaURL: \n"
            "InstrumentationScope meter \n"
            "Metric #0\n"
            "Descriptor:\n"
            "     -> Name: load\n"
            "     -> Description: system load\n"
            "     -> Unit: 1\n"
            "     -> DataType: Gauge\n"
            "NumberDataPoints #0\n"
            "StartTimestamp: 1970-01-01 00:00:00 +0000 UTC\n"
            "Timestamp: 1970-01-01 00:00:00 +0000 UTC\n"
            "Value: 4\n"
            "NumberDataPoints #1\n"
            "StartTimestamp: 1970-01-01 00:00:00 +0000 UTC\n"
            "Timestamp: 1970-01-01 00:00:00 +0000 UTC\n"
            "Metric #1\n"
            "Descriptor:\n"
            "     -> Name: requests\n"
            "     -> Description: \n"
            "     -> Unit: \n"
            "     -> DataType: Sum\n"
            "     -> Metadata:\n"
            "          -> origin: Str(test)\n"
            "     -> IsMonotonic: true\n"
            "     -> AggregationTemporality: Cumulative\n"
            "NumberDataPoints #0\n"
            "StartTimestamp: 1970-01-01 00:00:00 +0000 UTC\n"
            "Timestamp: 1970-01-01 00:00:00 +0000 UTC\n"
            "Value: 7\n"
            "Metric #2\n"
            "Descriptor:\n"
            "     -> Name: latency\n"
            "     -> Description: \n"
            "     -> Unit: \n"
            "     -> DataType: Histogram\n"
            "     -> AggregationTemporality: Delta\n"
            "HistogramDataPoints #0\n"
            "StartTimestamp: 1970-01-01 00:00:00 +0000 UTC\n"
            "Timestamp: 1970-01-01 00:00:00 +0000 UTC\n"
            "Count: 9\n"
            "Sum: 20.000000\n"
            "Min: 0.500000\n"
            "Max: 7.000000\n"
            "ExplicitBounds #0: 1.000000\n"
            "ExplicitBounds #1: 5.000000\n"
            "Buckets #0, Count: 2\n"
            "Buckets #1, Count: 3\n"
            "Buckets #2, Count: 4\n"
            "HistogramDataPoints #1\n"
            "StartTimestamp: 1970-01-01 00:00:00 +0000 UTC\n"
            "Timestamp: 1970-01-01 00:00:00 +0000 UTC\n"
            "Count: 0\n"
            "Metric #3\n"
            "Descriptor:\n"
            "     -> Name: sizes\n"
            "     -> Description: \n"
            "     -> Unit: \n"
            "     -> DataType: ExponentialHistogram\n"
            "     -> AggregationTemporality: Unspecified\n"
            "ExponentialHistogramDataPoints #0\n"
            "StartTimestamp: 1970-01-01 00:00:00 +0000 UTC\n"
            "Timestamp: 1970-01-01 00:00:00 +0000 UTC\n"
            "Count: 9\n"
            "Bucket [-2.000000, -1.000000), Count: 4\n"
            "Bucket [0, 0], Count: 2\n"
            "Bucket (1.000000, 2.000000], Count: 3\n"
            "Metric #4\n"
            "Descriptor:\n"
            "     -> Name: rpc\n"
            "     -> Description: \n"
            "     -> Unit: \n"
            "     -> DataType: Summary\n"
            "SummaryDataPoints #0\n"
            "StartTimestamp: 1970-01-01 00:00:00 +0000 UTC\n"
            "Timestamp: 1970-01-01 00:00:00 +0000 UTC\n"
            "Count: 3\n"
            "Sum: 6.000000\n"
            "QuantileValue #0: Quantile 0.500000, Value 2.000000\n"
            "Metric #5\n"
            "Descriptor:\n"
            "     -> Name: nodata\n"
            "     -> Description: \n"
            "     -> Unit: \n"
            "     -> DataType: Empty\n");
}

// Covers a double value and the exemplar block, which the metrics golden test leaves out. The
// points are logged directly, so no resource or scope lines surround them.
TEST(OtlpTextTest, NumberPointWithAttributesAndExemplars) {
  auto m = pmetric::NewMetric();
  auto p = m.SetEmptyGauge().DataPoints().AppendEmpty();
  p.Attributes().PutStr("cpu", "0");
  p.SetStartTimestamp(pcommon::Timestamp(kT1));
  p.SetTimestamp(pcommon::Timestamp(kT2));
  p.SetDoubleValue(1.5);
  auto ex = p.Exemplars().AppendEmpty();
  ex.SetTraceID(SomeTraceID());
  ex.SetSpanID(SomeSpanID());
  ex.SetTimestamp(pcommon::Timestamp(kT1));
  // The three exemplars go through the three value cases: an integer, a double, and none at all.
  ex.SetIntValue(3);
  ex.FilteredAttributes().PutStr("f", "g");
  auto ex2 = p.Exemplars().AppendEmpty();
  // Negative infinity checks the special text "-Inf" in place of digits.
  ex2.SetDoubleValue(-std::numeric_limits<double>::infinity());
  p.Exemplars().AppendEmpty();
  DataBuffer buf;
  buf.LogNumberDataPoints(m.Gauge().DataPoints());
  EXPECT_EQ(buf.str(),
            "NumberDataPoints #0\n"
            "Data point attributes:\n"
            "     -> cpu: Str(0)\n"
            "StartTimestamp: 2020-02-11 20:26:12.000000321 +0000 UTC\n"
            "Timestamp: 2020-02-11 20:26:13.000000789 +0000 UTC\n"
            "Value: 1.500000\n"
            "Exemplars:\n"
            "Exemplar #0\n"
            "     -> Trace ID: 0102030405060708090a0b0c0d0e0f10\n"
            "     -> Span ID: 1112131415161718\n"
            "     -> Timestamp: 2020-02-11 20:26:12.000000321 +0000 UTC\n"
            "     -> Value: 3\n"
            "     -> FilteredAttributes:\n"
            "          -> f: Str(g)\n"
            "Exemplar #1\n"
            "     -> Trace ID: \n"
            "     -> Span ID: \n"
            "     -> Timestamp: 1970-01-01 00:00:00 +0000 UTC\n"
            "     -> Value: -Inf\n"
            "Exemplar #2\n"
            "     -> Trace ID: \n"
            "     -> Span ID: \n"
            "     -> Timestamp: 1970-01-01 00:00:00 +0000 UTC\n");
}

// Checks the bucket arithmetic with a scale and offsets other than 0, and the order in which
// buckets are listed.
TEST(OtlpTextTest, ExponentialHistogramBuckets) {
  auto m = pmetric::NewMetric();
  auto p = m.SetEmptyExponentialHistogram().DataPoints().AppendEmpty();
  p.SetCount(12);
  p.SetSum(3.25);
  // Scale 1 gives the base 2^(1/2), about 1.414214, so every second boundary is a power of 2.
  p.SetScale(1);
  p.Negative().SetOffset(-1);
  // Position 0 has index -1 and count 1, position 1 has index 0 and count 2. The expected text
  // lists count 2 first, because its bucket lies further from zero.
  p.Negative().BucketCounts().Append(uint64_t{1}, uint64_t{2});
  // Offset 2 makes the first positive bucket start at base^2 = 2 and the second end at base^4 = 4.
  p.Positive().SetOffset(2);
  p.Positive().BucketCounts().Append(uint64_t{5}, uint64_t{4});
  DataBuffer buf;
  // Min, max and the zero count are not set, so none of their lines is expected between the sum
  // and the last bucket.
  buf.LogExponentialHistogramDataPoints(m.ExponentialHistogram());
  // Base sqrt(2): negative indices 0 and -1, positive indices 2 and 3.
  EXPECT_EQ(buf.str(),
            "ExponentialHistogramDataPoints #0\n"
            "StartTimestamp: 1970-01-01 00:00:00 +0000 UTC\n"
            "Timestamp: 1970-01-01 00:00:00 +0000 UTC\n"
            "Count: 12\n"
            "Sum: 3.250000\n"
            "Bucket [-1.414214, -1.000000), Count: 2\n"
            "Bucket [-1.000000, -0.707107), Count: 1\n"
            "Bucket (2.000000, 2.828427], Count: 5\n"
            "Bucket (2.828427, 4.000000], Count: 4\n");
}

// Fills every dictionary table and one profile, with some indices deliberately out of range, to
// check both the raw table output and the lookup done for samples.
TEST(OtlpTextTest, ProfilesGolden) {
  pprofile::Profiles pd = pprofile::NewProfiles();
  auto dict = pd.Dictionary();
  // Later indices refer to positions in this list: 1 is "host" and 2 is "main.go". The empty first
  // string is expected as a line of four spaces.
  dict.StringTable().Append("", "host", "main.go");
  auto mapping = dict.MappingTable().AppendEmpty();
  mapping.SetMemoryStart(4096);
  mapping.SetMemoryLimit(8192);
  mapping.SetFileOffset(16);
  mapping.SetFilenameStrindex(2);
  // A mapping's attribute indices are printed as numbers without a lookup, so index 2 causes no
  // placeholder although the attribute table has just two entries.
  mapping.AttributeIndices().Append(1, 2);
  auto loc = dict.LocationTable().AppendEmpty();
  loc.SetMappingIndex(0);
  loc.SetAddress(4100);
  auto line = loc.Lines().AppendEmpty();
  line.SetFunctionIndex(0);
  line.SetLineNumber(42);
  line.SetColumn(7);
  auto fn = dict.FunctionTable().AppendEmpty();
  fn.SetNameStrindex(1);
  fn.SetSystemNameStrindex(1);
  fn.SetFilenameStrindex(2);
  fn.SetStartLine(40);
  auto a0 = dict.AttributeTable().AppendEmpty();
  a0.SetKeyStrindex(1);
  a0.Value().SetStr("h1");
  auto a1 = dict.AttributeTable().AppendEmpty();
  // The string table has three entries, so key index 7 cannot be resolved. The attribute table
  // prints it raw as Int(7), while the sample shows a missing-key placeholder with the value.
  a1.SetKeyStrindex(7);
  // The same integer appears in two forms: Str(5) in the attribute table and Int(5) in the sample.
  a1.Value().SetInt(5);
  a1.SetUnitStrindex(2);
  auto l = dict.LinkTable().AppendEmpty();
  l.SetTraceID(SomeTraceID());
  l.SetSpanID(SomeSpanID());

  auto rp = pd.ResourceProfiles().AppendEmpty();
  auto sp = rp.ScopeProfiles().AppendEmpty();
  sp.Scope().SetName("profiler");
  auto prof = sp.Profiles().AppendEmpty();
  pprofile::ProfileID id;
  // Fills the 16 bytes with a0 to af, so a byte that is lost or out of order shows up in the
  // printed profile ID.
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  prof.SetProfileID(id);
  prof.SetTime(pcommon::Timestamp(kT1));
  prof.SetDurationNano(1000);
  prof.SetDroppedAttributesCount(2);
  auto s0 = prof.Samples().AppendEmpty();
  s0.Values().Append(int64_t{1}, int64_t{2});
  // The three indices reach the three outcomes in turn: a resolved key, an attribute whose key
  // string is missing, and an attribute that is missing itself.
  s0.AttributeIndices().Append(0, 1, 2);
  // A sample without values or attributes is expected as "Values: []" with no attribute heading.
  prof.Samples().AppendEmpty();

  EXPECT_EQ(Marshal(pd),
            "Mapping #0\n"
            "    Memory start: 4096\n"
            "    Memory limit: 8192\n"
            "    File offset: 16\n"
            "    File name: 2\n"
            "    Attributes: [1 2]\n"
            "Location #0\n"
            "    Mapping index: 0\n"
            "    Address: 4100\n"
            "    Line #0\n"
            "        Function index: 0\n"
            "        Line: 42\n"
            "        Column: 7\n"
            "    Attributes: []\n"
            "Function #0\n"
            "    Name: 1\n"
            "    System name: 1\n"
            "    Filename: 2\n"
            "    Start line: 40\n"
            "Attribute table:\n"
            "     -> Key: Int(1)\n"
            "     -> Value: Str(h1)\n"
            "     -> unit: Int(0)\n"
            "     -> Key: Int(7)\n"
            "     -> Value: Str(5)\n"
            "     -> unit: Int(2)\n"
            "Link table:\n"
            "     -> Trace ID: Str(0102030405060708090a0b0c0d0e0f10)\n"
            "     -> Span ID: Str(1112131415161718)\n"
            "String table:\n"
            "    \n"
            "    host\n"
            "    main.go\n"
            "ResourceProfiles #0\n"
            "Resource SchemaURL: \n"
            "ScopeProfiles #0\n"
            "ScopeProfiles SchemaURL: \n"
            "InstrumentationScope profiler \n"
            "Profile #0\n"
            "    Profile ID     : a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\n"
            "    Start time     : 2020-02-11 20:26:12.000000321 +0000 UTC\n"
            "    DurationNano   : 1000\n"
            "    Dropped attributes count: 2\n"
            "    Sample #0\n"
            "        Values: [1 2]\n"
            "        Attributes:\n"
            "             -> host: Str(h1)\n"
            "             -> [Missing Dictionary Key String Item #7]: Int(5)\n"
            "             -> [Missing Dictionary AttributeTable Item #2]\n"
            "    Sample #1\n"
            "        Values: []\n");
}

// With no tables filled, none of their headings may appear, so the text begins with the resource.
// The resource has no attributes or scopes, which leaves just its two fixed lines.
TEST(OtlpTextTest, ProfilesWithEmptyDictionaryStartWithTheResource) {
  pprofile::Profiles pd = pprofile::NewProfiles();
  pd.ResourceProfiles().AppendEmpty();
  EXPECT_EQ(Marshal(pd), "ResourceProfiles #0\nResource SchemaURL: \n");
}

}  // namespace
}  // namespace kes::debugexporter::otlptext
