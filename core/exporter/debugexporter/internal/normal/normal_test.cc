/*
 * Pins the normal text format down to single spaces and line feeds. The golden tests build a batch
 * through the pdata setters, render it with Marshal and compare the whole string, so a change in a
 * separator or in the order of lines fails them. The point tests call the Write...DataPoints
 * functions directly on one metric, which leaves out the resource and scope headers.
 */
#include "core/exporter/debugexporter/internal/normal/normal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/exporter/debugexporter/internal/marshaler_test_util.h"

namespace kes::debugexporter::normal {
namespace {

using testutil::SomeSpanID;
using testutil::SomeTraceID;

using Format = testutil::Marshalers<NormalTracesMarshaler, NormalLogsMarshaler, NormalMetricsMarshaler,
                                   NormalProfilesMarshaler>;
// Overload resolution on the data's type picks the marshaler, so the tests use one call for all
// four signals.
std::string Marshal(const auto& data) { return Format::Marshal(data); }

TEST(NormalTest, EmptyContainersRenderNothing) { Format::ExpectEmptyContainersRenderNothing(); }

// Covers one value of each kind put in below, in insertion order. The nested map is expected as
// JSON, and the empty value leaves nothing after the equals sign.
TEST(NormalTest, Attributes) {
  auto m = pcommon::NewMap();
  EXPECT_TRUE(WriteAttributes(m).empty());
  EXPECT_EQ(WriteAttributesString(m), "");
  m.PutStr("a", "x y");
  m.PutInt("b", -3);
  m.PutDouble("c", 1.5);
  m.PutBool("d", true);
  m.PutEmptyMap("e").PutStr("k", "v");
  // The bytes 01 02 are expected in base64: the bit groups 000000, 010000 and 001000 give "AQI",
  // padded with one "=".
  m.PutEmptyBytes("f").Append(uint8_t{1}, uint8_t{2});
  m.PutEmpty("g");
  EXPECT_EQ(WriteAttributes(m),
            (std::vector<std::string>{"a=x y", "b=-3", "c=1.5", "d=true", "e={\"k\":\"v\"}", "f=AQI=", "g="}));
  EXPECT_EQ(WriteAttributesString(m), " a=x y b=-3 c=1.5 d=true e={\"k\":\"v\"} f=AQI= g=");
}

// The first resource has every optional part filled in; the second has scopes with only one part
// each, to check the spacing around what is absent.
TEST(NormalTest, TracesGolden) {
  ptrace::Traces td = ptrace::NewTraces();
  auto rs = td.ResourceSpans().AppendEmpty();
  rs.SetSchemaUrl("https://schema/r");
  rs.Resource().Attributes().PutStr("service.name", "svc");
  rs.Resource().Attributes().PutInt("n", 1);
  auto ss = rs.ScopeSpans().AppendEmpty();
  ss.SetSchemaUrl("https://schema/s");
  ss.Scope().SetName("lib");
  ss.Scope().SetVersion("1.0");
  ss.Scope().Attributes().PutStr("k", "v");
  auto span = ss.Spans().AppendEmpty();
  span.SetName("op");
  span.SetTraceID(SomeTraceID());
  span.SetSpanID(SomeSpanID());
  span.Attributes().PutInt("a", 1);
  span.Attributes().PutBool("b", true);
  // Without ids both id texts are empty, but the spaces in front of them stay, so the line is
  // "zero" and two spaces.
  ss.Spans().AppendEmpty().SetName("zero");
  // A blank scope still gets its numbered header, with nothing after the index.
  rs.ScopeSpans().AppendEmpty();
  auto rs2 = td.ResourceSpans().AppendEmpty();
  // Scope numbering starts again at 0 under the second resource. URL only, version only and name
  // only must each follow the index after exactly one space.
  rs2.ScopeSpans().AppendEmpty().SetSchemaUrl("https://only-url");
  rs2.ScopeSpans().AppendEmpty().Scope().SetVersion("2");
  auto named = rs2.ScopeSpans().AppendEmpty();
  named.Scope().SetName("only-name");

  EXPECT_EQ(Marshal(td),
            "ResourceTraces #0 [https://schema/r] service.name=svc n=1\n"
            "ScopeTraces #0 lib@1.0 [https://schema/s] k=v\n"
            "op 0102030405060708090a0b0c0d0e0f10 1112131415161718 a=1 b=true\n"
            "zero  \n"
            "ScopeTraces #1\n"
            "ResourceTraces #1\n"
            "ScopeTraces #0 [https://only-url]\n"
            "ScopeTraces #1 @2\n"
            "ScopeTraces #2 only-name\n");
}

// Shows the space after the body in three settings: before nothing, before attributes, and after
// an empty body, where the line is that single space.
TEST(NormalTest, LogsGolden) {
  plog::Logs ld = plog::NewLogs();
  auto rl = ld.ResourceLogs().AppendEmpty();
  rl.Resource().Attributes().PutStr("host", "h1");
  auto sl = rl.ScopeLogs().AppendEmpty();
  sl.Scope().SetName("logger");
  sl.LogRecords().AppendEmpty().Body().SetStr("hello");
  auto lr = sl.LogRecords().AppendEmpty();
  // A map body is expected as JSON on the same line as the attributes.
  lr.Body().SetEmptyMap().PutInt("x", 1);
  lr.Attributes().PutStr("a", "b");
  lr.Attributes().PutDouble("c", 0.25);
  sl.LogRecords().AppendEmpty();

  EXPECT_EQ(Marshal(ld),
            "ResourceLog #0 host=h1\n"
            "ScopeLog #0 logger\n"
            "hello \n"
            "{\"x\":1} a=b c=0.25\n"
            " \n");
}

TEST(NormalTest, NumberPoints) {
  struct Case {
    const char* name;
    int kind;  // 0 none, 1 int, 2 double
    int64_t i;
    double d;
    std::string want;
  };
  // The doubles sit around the switch to exponent form: 123456 stays plain while 1000000 becomes
  // 1e+06, and 0.1 stays plain while 0.00001 becomes 1e-05. The last case sets no value at all and
  // keeps the space after the braces.
  const Case cases[] = {
      {"int", 1, 5, 0, "load{} 5\n"},
      {"negative int", 1, -7, 0, "load{} -7\n"},
      {"big double", 2, 0, 1000000, "load{} 1e+06\n"},
      {"small double", 2, 0, 0.1, "load{} 0.1\n"},
      {"tiny double", 2, 0, 0.00001, "load{} 1e-05\n"},
      {"plain double", 2, 0, 123456, "load{} 123456\n"},
      {"infinity", 2, 0, std::numeric_limits<double>::infinity(), "load{} +Inf\n"},
      {"nan", 2, 0, std::nan(""), "load{} NaN\n"},
      {"no value", 0, 0, 0, "load{} \n"},
  };
  for (const auto& c : cases) {
    // A fresh metric per case keeps each expected string to a single line.
    auto m = pmetric::NewMetric();
    m.SetName("load");
    auto p = m.SetEmptyGauge().DataPoints().AppendEmpty();
    if (c.kind == 1) p.SetIntValue(c.i);
    if (c.kind == 2) p.SetDoubleValue(c.d);
    EXPECT_EQ(WriteNumberDataPoints(m, m.Gauge().DataPoints()), c.want) << c.name;
  }
  auto m = pmetric::NewMetric();
  m.SetName("load");
  auto p = m.SetEmptyGauge().DataPoints().AppendEmpty();
  p.SetIntValue(5);
  p.Attributes().PutInt("a", 1);
  p.Attributes().PutStr("b", "x");
  // Attributes inside the braces are joined by a comma without a space, unlike those in header
  // lines.
  EXPECT_EQ(WriteNumberDataPoints(m, m.Gauge().DataPoints()), "load{a=1,b=x} 5\n");
}

TEST(NormalTest, HistogramPoints) {
  auto m = pmetric::NewMetric();
  m.SetName("latency");
  auto h = m.SetEmptyHistogram();
  auto p = h.DataPoints().AppendEmpty();
  p.SetCount(9);
  p.SetSum(20);
  p.ExplicitBounds().Append(1.0, 5.0);
  // Three counts for two bounds: the third is the overflow bucket and appears as a bare 4.
  p.BucketCounts().Append(uint64_t{2}, uint64_t{3}, uint64_t{4});
  auto q = h.DataPoints().AppendEmpty();
  q.Attributes().PutStr("route", "/");
  // No sum is set on this point, so "sum=" must be missing while min and max appear.
  q.SetCount(1);
  q.SetMin(0.5);
  q.SetMax(0.5);
  q.ExplicitBounds().Append(0.001);
  // As many counts as bounds, so every count is labelled; a zero count is still written.
  q.BucketCounts().Append(uint64_t{0});
  // A point left at its defaults prints just its count.
  h.DataPoints().AppendEmpty();
  EXPECT_EQ(WriteHistogramDataPoints(m),
            "latency{} count=9 sum=20 le1=2 le5=3 4\n"
            "latency{route=/} count=1 min=0.5 max=0.5 le0.001=0\n"
            "latency{} count=0\n");
}

TEST(NormalTest, ExponentialHistogramPoints) {
  auto m = pmetric::NewMetric();
  m.SetName("size");
  auto h = m.SetEmptyExponentialHistogram();
  auto p = h.DataPoints().AppendEmpty();
  p.SetCount(10);
  p.SetSum(-1.5);
  p.SetScale(0);
  p.SetZeroCount(2);
  p.Negative().SetOffset(0);
  // At scale 0 the base is 2, so these buckets end at -1 and -2. The second one holds the lower
  // values and is expected first: "le-2=5 le-1=4".
  p.Negative().BucketCounts().Append(uint64_t{4}, uint64_t{5});
  // Offset -1 makes the first positive bucket end at 2^0 = 1 and the next at 2^1 = 2.
  p.Positive().SetOffset(-1);
  p.Positive().BucketCounts().Append(uint64_t{3}, uint64_t{1});
  // No zero count and no negative buckets: the first item is the lowest positive bucket.
  auto q = h.DataPoints().AppendEmpty();
  q.SetCount(3);
  q.SetScale(1);
  // Scale 1 makes the base the square root of 2; the bucket at index 1 ends at its square, 2.
  q.Positive().SetOffset(1);
  q.Positive().BucketCounts().Append(uint64_t{3});
  EXPECT_EQ(WriteExponentialHistogramDataPoints(m),
            "size{} count=10 sum=-1.5 le-2=5 le-1=4 zero=2 le1=3 le2=1\n"
            "size{} count=3 le2=3\n");
}

// The sum is expected with six decimals and the quantiles in short form, listed in the order they
// were added.
TEST(NormalTest, SummaryPoints) {
  auto m = pmetric::NewMetric();
  m.SetName("rpc");
  auto p = m.SetEmptySummary().DataPoints().AppendEmpty();
  p.SetCount(3);
  p.SetSum(6);
  auto q1 = p.QuantileValues().AppendEmpty();
  q1.SetQuantile(0.5);
  q1.SetValue(2);
  auto q2 = p.QuantileValues().AppendEmpty();
  q2.SetQuantile(1);
  q2.SetValue(3);
  EXPECT_EQ(WriteSummaryDataPoints(m), "rpc{} count=3 sum=6.000000 q0.5=2 q1=3\n");
}

TEST(NormalTest, MetricsGolden) {
  pmetric::Metrics md = pmetric::NewMetrics();
  auto rm = md.ResourceMetrics().AppendEmpty();
  rm.SetSchemaUrl("https://schema/r");
  auto sm = rm.ScopeMetrics().AppendEmpty();
  sm.Scope().SetName("meter");
  sm.Scope().SetVersion("0.1");
  auto gauge = sm.Metrics().AppendEmpty();
  gauge.SetName("load");
  auto gp = gauge.SetEmptyGauge().DataPoints().AppendEmpty();
  gp.SetIntValue(5);
  gp.Attributes().PutInt("a", 1);
  gp.Attributes().PutStr("b", "x");
  // Has a name but no data type, so the expected text goes straight from "load" to "requests".
  sm.Metrics().AppendEmpty().SetName("nodata");
  auto sum = sm.Metrics().AppendEmpty();
  sum.SetName("requests");
  auto s = sum.SetEmptySum();
  s.DataPoints().AppendEmpty().SetDoubleValue(2.5);
  // One sum mixes a double and an integer point: the value type is decided per point, not per
  // metric.
  s.DataPoints().AppendEmpty().SetIntValue(7);
  auto summary = sm.Metrics().AppendEmpty();
  summary.SetName("rpc");
  auto sp = summary.SetEmptySummary().DataPoints().AppendEmpty();
  sp.SetCount(1);
  sp.SetSum(0.125);

  EXPECT_EQ(Marshal(md),
            "ResourceMetrics #0 [https://schema/r]\n"
            "ScopeMetrics #0 meter@0.1\n"
            "load{a=1,b=x} 5\n"
            "requests{} 2.5\n"
            "requests{} 7\n"
            "rpc{} count=1 sum=0.125000\n");
}

TEST(NormalTest, ProfilesGolden) {
  pprofile::Profiles pd = pprofile::NewProfiles();
  auto dict = pd.Dictionary();
  dict.StringTable().Append("", "k1", "host");
  // Occupies index 0, so the two attributes below land at indices 1 and 2, the values used in
  // AttributeIndices.
  dict.AttributeTable().AppendEmpty();
  auto a1 = dict.AttributeTable().AppendEmpty();
  a1.SetKeyStrindex(1);
  a1.Value().SetStr("v1");
  auto a2 = dict.AttributeTable().AppendEmpty();
  // Lies beyond the three strings of the table: the key becomes a placeholder while the value 7 is
  // kept.
  a2.SetKeyStrindex(99);
  a2.Value().SetInt(7);

  auto rp = pd.ResourceProfiles().AppendEmpty();
  rp.Resource().Attributes().PutStr("service.name", "prof");
  auto sp = rp.ScopeProfiles().AppendEmpty();
  sp.Scope().SetName("profiler");
  auto p1 = sp.Profiles().AppendEmpty();
  pprofile::ProfileID id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  p1.SetProfileID(id);
  p1.Samples().AppendEmpty();
  p1.Samples().AppendEmpty();
  // Index 1 resolves, 2 has the bad key, 3 is one past the end of the three entries and -1 is
  // below the range. All four must appear, in this order.
  p1.AttributeIndices().Append(1, 2, 3, -1);
  // Without an id the line begins with the space before "samples=", and without attribute indices
  // it ends right after the number.
  auto p2 = sp.Profiles().AppendEmpty();
  for (int i = 0; i < 3; ++i) p2.Samples().AppendEmpty();

  EXPECT_EQ(Marshal(pd),
            "ResourceProfiles #0 service.name=prof\n"
            "ScopeProfiles #0 profiler\n"
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf samples=2 k1=v1 [Missing Dictionary Key String Item #99]=7 "
            "[Missing Dictionary AttributeTable Item #3] [Missing Dictionary AttributeTable Item #-1]\n"
            " samples=3\n");
}

}  // namespace
}  // namespace kes::debugexporter::normal
