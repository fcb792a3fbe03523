// The metric records themselves: their exact protobuf and OTLP/JSON forms, the decoding rules and
// the record operations (copy, list copy, delete).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/pdata/internal/json/json.h"
#include "core/pdata/internal/pool.h"
#include "core/pdata/internal/proto/proto.h"
#include "core/pdata/internal/records_testutil.h"
#include "core/pdata/internal/records.h"

namespace kes::pdata::internal {
namespace {

using testutil::B;
using testutil::FromJSON;
using testutil::JSON;
using testutil::Proto;

// The count constructor matters: a string made from a plain literal of NUL bytes would end at the
// first one.
std::string Zeros(size_t n) { return std::string(n, '\0'); }

// The 8 little-endian bytes of a double.
std::string D(double d) {
  // The memcpy reads the bit pattern without breaking the aliasing rules, and taking the low byte
  // first makes the result independent of the host's byte order. For example, 0.5 has the bits
  // 0x3FE0000000000000 and becomes six zero bytes, 0xE0 and 0x3F.
  uint64_t v;
  std::memcpy(&v, &d, 8);
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// Returns the error text, so success and failure are checked alike: a decode that worked gives "".
// The record is not reset here, so a second call on the same record shows what is merged and what
// is replaced.
template <typename R>
std::string Decode(R* r, std::string_view in) {
  return r->UnmarshalProto(in).Message();
}

// Builds each record once for each encoder and compares the results with literals. The expected
// protobuf fixes the order of the fields as well, so a changed write order fails here even if a
// decoder would read the same record from it. A tag is the field number shifted left by three plus
// the wire type: 0x31 is 6 * 8 + 1, field 6 as a fixed64.
TEST(MetricRecords, GoldenEncodings) {
  struct Case {
    const char* name;
    std::function<std::string()> proto;
    std::function<std::string()> json;  // null for records without a JSON form
    std::string want_proto;
    std::string want_json;
  };
  std::vector<Case> cases;
  // The closures run in the loop further down, after this call has returned, so they hold build by
  // value. Calling it anew for each form keeps one encoder from seeing a record the other has
  // used.
  auto add = [&](const char* name, auto build, std::string want_proto, std::string want_json) {
    cases.push_back({name, [build] { return Proto(build()); }, [build] { return JSON(build()); },
                     std::move(want_proto), std::move(want_json)});
  };

  // Zero times, zero flags and an unset value are all left out, so nothing remains to write.
  add("empty number point", [] { return NumberDataPoint(); }, "", "{}");
  // Holding the integer 0 is different from holding no value: the tag and eight zero bytes are
  // written. JSON gives 64-bit integers as strings.
  add("number point holding the integer 0", [] {
        NumberDataPoint p;
        p.Value.emplace<NumberDataPoint::kValueAsInt>(0);
        return p;
      },
      B({0x31}) + Zeros(8), R"({"asInt":"0"})");
  // The protobuf order is the reverse of the JSON order: flags (0x40) lead and attributes (0x3A)
  // close. The attribute takes five bytes, first its empty value as 12 00, then its key as 0A 01
  // 61.
  add("number point with attributes, times, value and flags", [] {
        NumberDataPoint p;
        p.Attributes.emplace_back().Key = "a";
        p.StartTimeUnixNano = 1;
        p.TimeUnixNano = 2;
        p.Value.emplace<NumberDataPoint::kValueAsInt>(5);
        p.Flags = 1;
        return p;
      },
      B({0x40, 0x01, 0x31, 0x05}) + Zeros(7) + B({0x19, 0x02}) + Zeros(7) + B({0x11, 0x01}) + Zeros(7) +
          B({0x3A, 0x05, 0x12, 0x00, 0x0A, 0x01, 0x61}),
      R"({"attributes":[{"key":"a","value":{}}],"startTimeUnixNano":"1","timeUnixNano":"2","asInt":"5","flags":1})");
  // The exemplar has length 4 although nothing was set in it, because its two empty identifiers
  // are still written. The double follows under 0x21, field 4 as a fixed64.
  add("number point holding a double with an exemplar", [] {
        NumberDataPoint p;
        p.Value.emplace<NumberDataPoint::kValueAsDouble>(-2.5);
        p.Exemplars.emplace_back();
        return p;
      },
      B({0x2A, 0x04, 0x22, 0x00, 0x2A, 0x00, 0x21}) + D(-2.5), R"({"asDouble":-2.5,"exemplars":[{}]})");
  // Span id (field 4) and trace id (field 5) are written with length 0 when empty, whereas JSON
  // omits them.
  add("empty exemplar", [] { return Exemplar(); }, B({0x22, 0x00, 0x2A, 0x00}), "{}");
  // Set identifiers have lengths 0x08 and 0x10 in protobuf and become lower-case hex digits in
  // JSON, two for each byte.
  add("exemplar with identifiers, time and value", [] {
        Exemplar e;
        for (int i = 0; i < 16; ++i) e.TraceId.bytes[i] = static_cast<uint8_t>(i + 1);
        for (int i = 0; i < 8; ++i) e.SpanId.bytes[i] = static_cast<uint8_t>(0xA0 + i);
        e.TimeUnixNano = 3;
        e.Value.emplace<Exemplar::kValueAsDouble>(1.5);
        e.FilteredAttributes.emplace_back().Key = "f";
        return e;
      },
      B({0x22, 0x08, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0x2A, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
         13, 14, 15, 16, 0x19}) +
          D(1.5) + B({0x11, 0x03}) + Zeros(7) + B({0x3A, 0x05, 0x12, 0x00, 0x0A, 0x01, 0x66}),
      R"({"filteredAttributes":[{"key":"f","value":{}}],"timeUnixNano":"3","asDouble":1.5,)"
      R"("traceId":"0102030405060708090a0b0c0d0e0f10","spanId":"a0a1a2a3a4a5a6a7"})");
  // The integer is a fixed64 in two's complement, so -1 is eight 0xFF bytes and not a varint.
  add("exemplar holding a negative integer", [] {
        Exemplar e;
        e.Value.emplace<Exemplar::kValueAsInt>(-1);
        return e;
      },
      B({0x22, 0x00, 0x2A, 0x00, 0x31}) + std::string(8, '\xFF'), R"({"asInt":"-1"})");
  // The two bucket ranges are part of the point and are written even when empty, in both forms:
  // 0x4A is field 9 and 0x42 is field 8.
  add("empty exponential histogram point", [] { return ExponentialHistogramDataPoint(); }, B({0x4A, 0x00, 0x42, 0x00}),
      R"({"positive":{},"negative":{}})");
  // Scale and offset use zigzag coding, which maps n to 2n from 0 upwards and to -2n - 1 below it:
  // scale -1 becomes 30 01 and offset 2 becomes 08 04. The minimum of 0 is written because SetMin
  // marks it present, and the NaN threshold because NaN does not compare equal to 0.
  add("exponential histogram point with scale -1, zero bucket and presence bits", [] {
        ExponentialHistogramDataPoint p;
        p.Scale = -1;
        p.ZeroCount = 4;
        p.ZeroThreshold = std::numeric_limits<double>::quiet_NaN();
        p.SetMin(0);
        p.Positive.Offset = 2;
        return p;
      },
      B({0x71}) + D(std::numeric_limits<double>::quiet_NaN()) + B({0x61}) + Zeros(8) +
          B({0x4A, 0x00, 0x42, 0x02, 0x08, 0x04, 0x39, 0x04}) + Zeros(7) + B({0x30, 0x01}),
      R"({"scale":-1,"zeroCount":"4","positive":{"offset":2},"negative":{},"min":0,"zeroThreshold":"NaN"})");
  // Zigzag turns -3 into 5. The counts form one packed run of three bytes: 01 for 1, then AC 02
  // for 300, whose low seven bits are 0x2C with the continuation bit added and whose remaining
  // bits are 2.
  add("bucket range with offset -3 and counts 1, 300", [] {
        ExponentialHistogramDataPointBuckets b;
        b.Offset = -3;
        b.BucketCounts = {1, 300};
        return b;
      },
      B({0x12, 0x03, 0x01, 0xAC, 0x02, 0x08, 0x05}), R"({"offset":-3,"bucketCounts":["1","300"]})");
  // SetSum records presence along with the value, so a sum of 0 is told apart from no sum.
  add("histogram point with sum 0 present", [] {
        HistogramDataPoint p;
        p.SetSum(0);
        return p;
      },
      B({0x29}) + Zeros(8), R"({"sum":0})");
  // Assigning the member directly leaves the presence bit clear, and the encoders go by the bit:
  // the 5 appears in neither form.
  add("histogram point with a stored sum but no presence bit", [] {
        HistogramDataPoint p;
        p.Sum = 5;
        return p;
      },
      "", "{}");
  // Bucket counts are fixed64 here, so two of them need 16 bytes (0x10), unlike the varint counts
  // of an exponential range. Both are 1, stored low byte first, which is why the zero runs stand
  // between and after the ones.
  add("histogram point with count, buckets, bounds, min and max", [] {
        HistogramDataPoint p;
        p.Count = 2;
        p.BucketCounts = {1, 1};
        p.ExplicitBounds = {0.5};
        p.SetMin(-1);
        p.SetMax(2);
        return p;
      },
      B({0x61}) + D(2) + B({0x59}) + D(-1) + B({0x3A, 0x08}) + D(0.5) + B({0x32, 0x10, 0x01}) + Zeros(7) + B({0x01}) +
          Zeros(7) + B({0x21, 0x02}) + Zeros(7),
      R"({"count":"2","bucketCounts":["1","1"],"explicitBounds":[0.5],"min":-1,"max":2})");
  // A summary's sum has no presence bit and is skipped when it equals 0. Since -0.0 compares equal
  // to 0.0, the sign is dropped too.
  add("summary point with sum -0", [] {
        SummaryDataPoint p;
        p.Sum = -0.0;
        return p;
      },
      "", "{}");
  // NaN compares unequal to 0 and is therefore written. The quantile entry takes nine bytes, one
  // for the tag and eight for 0.5; its zero value is left out.
  add("summary point with sum NaN and a quantile", [] {
        SummaryDataPoint p;
        p.Sum = std::numeric_limits<double>::quiet_NaN();
        p.QuantileValues.emplace_back(NewSummaryDataPointValueAtQuantile());
        p.QuantileValues[0]->Quantile = 0.5;
        return p;
      },
      B({0x32, 0x09, 0x09}) + D(0.5) + B({0x29}) + D(std::numeric_limits<double>::quiet_NaN()),
      R"({"sum":"NaN","quantileValues":[{"quantile":0.5}]})");
  // The chosen kind is written even when its record is empty, as 2A 00, because the choice itself
  // is information.
  add("metric named m with an empty gauge", [] {
        Metric m;
        m.Name = "m";
        m.Data.emplace<Metric::kDataGauge>(NewGauge());
        return m;
      },
      B({0x2A, 0x00, 0x0A, 0x01, 0x6D}), R"({"name":"m","gauge":{}})");
  // With no kind chosen there is no trace of one: just the unit (field 3) and then the name (field
  // 1).
  add("metric without data", [] {
        Metric m;
        m.Name = "m";
        m.Unit = "s";
        return m;
      },
      B({0x1A, 0x01, 0x73, 0x0A, 0x01, 0x6D}), R"({"name":"m","unit":"s"})");
  // Fields 10 and 12 give the tags 0x52 and 0x62. The metadata entry has length 2, because a
  // key-value pair writes its value even if that is empty.
  add("metric with an exponential histogram and metadata", [] {
        Metric m;
        m.Data.emplace<Metric::kDataExponentialHistogram>(NewExponentialHistogram());
        m.Metadata.emplace_back();
        return m;
      },
      B({0x62, 0x02, 0x12, 0x00, 0x52, 0x00}), R"({"exponentialHistogram":{},"metadata":[{"value":{}}]})");
  // A nested empty point still counts as an element, so it is written as 0A 00 and not dropped.
  add("monotonic cumulative sum", [] {
        Sum s;
        s.IsMonotonic = true;
        s.AggregationTemporality = 2;
        s.DataPoints.emplace_back(NewNumberDataPoint());
        return s;
      },
      B({0x18, 0x01, 0x10, 0x02, 0x0A, 0x00}), R"({"dataPoints":[{}],"aggregationTemporality":2,"isMonotonic":true})");
  // A negative enum is sign-extended to 64 bits before it is written as a varint, which takes ten
  // bytes: nine of 0xFF and a last 0x01 for the top bit.
  add("sum with temporality -1", [] {
        Sum s;
        s.AggregationTemporality = -1;
        return s;
      },
      B({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), R"({"aggregationTemporality":-1})");
  add("delta histogram", [] {
        Histogram h;
        h.AggregationTemporality = 1;
        return h;
      },
      B({0x10, 0x01}), R"({"aggregationTemporality":1})");
  add("summary with one empty point", [] {
        Summary s;
        s.DataPoints.emplace_back(NewSummaryDataPoint());
        return s;
      },
      B({0x0A, 0x00}), R"({"dataPoints":[{}]})");
  // Scope and resource are embedded records, so they appear even when empty, here and in the next
  // case.
  add("empty scope metrics", [] { return ScopeMetrics(); }, B({0x0A, 0x00}), R"({"scope":{}})");
  add("empty resource metrics", [] { return ResourceMetrics(); }, B({0x0A, 0x00}), R"({"resource":{}})");
  // The tag of field 1000 needs two bytes: 1000 * 8 + 2 is 8002, whose low seven bits 0x42 become
  // 0xC2 with the continuation bit, and 8002 >> 7 is 0x3E. The encoder itself does not move the
  // group.
  add("resource metrics with a deprecated scope group", [] {
        ResourceMetrics rm;
        rm.DeprecatedScopeMetrics.emplace_back(NewScopeMetrics());
        rm.SchemaUrl = "u";
        return rm;
      },
      B({0xC2, 0x3E, 0x02, 0x0A, 0x00, 0x1A, 0x01, 0x75, 0x0A, 0x00}),
      R"({"resource":{},"schemaUrl":"u","deprecatedScopeMetrics":[{"scope":{}}]})");
  add("empty export request", [] { return ExportMetricsServiceRequest(); }, "", "{}");
  // The partial success is embedded, so even an empty response has two bytes, while an empty
  // request has none.
  add("empty response", [] { return ExportMetricsServiceResponse(); }, B({0x0A, 0x00}), R"({"partialSuccess":{}})");
  // Length 5 is made up of the message, 12 01 78, and the count, 08 03.
  add("response with 3 rejected points and the message x", [] {
        ExportMetricsServiceResponse r;
        r.PartialSuccess.RejectedDataPoints = 3;
        r.PartialSuccess.ErrorMessage = "x";
        return r;
      },
      B({0x0A, 0x05, 0x12, 0x01, 0x78, 0x08, 0x03}),
      R"({"partialSuccess":{"rejectedDataPoints":"3","errorMessage":"x"}})");
  for (const auto& c : cases) {
    EXPECT_EQ(c.proto(), c.want_proto) << c.name;
    EXPECT_EQ(c.json(), c.want_json) << c.name;
  }

  // The queue container has no JSON form.
  MetricsRequest req;
  // The version is a fixed32 (0x0D is field 1, wire type 5). The data container 1A 00 is written
  // even when empty.
  req.FormatVersion = 1;
  EXPECT_EQ(Proto(req), B({0x0D, 0x01, 0x00, 0x00, 0x00, 0x1A, 0x00}));
  // The context is held by pointer: null writes nothing, as above, but an empty context writes 12
  // 00.
  req.RequestContext.reset(NewRequestContext());
  EXPECT_EQ(Proto(req), B({0x0D, 0x01, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x12, 0x00}));
  // The lengths nest: the empty resource is 0A 00, its entry 0A 02 adds two bytes, and so the
  // container has length 4.
  req.MetricsData.ResourceMetrics.emplace_back(NewResourceMetrics());
  EXPECT_EQ(Proto(req), B({0x0D, 0x01, 0x00, 0x00, 0x00, 0x1A, 0x04, 0x0A, 0x02, 0x0A, 0x00, 0x12, 0x00}));
  // A data container and an export request of the same list are the same bytes.
  ExportMetricsServiceRequest same;
  // In both records the resource list is field 1, so bytes from one can be decoded as the other.
  same.ResourceMetrics.emplace_back(NewResourceMetrics());
  EXPECT_EQ(Proto(same), Proto(req.MetricsData));
}

// Every known field refuses every wire type but its own (repeated numbers accept two).
TEST(MetricRecords, WrongWireTypeNamesTheField) {
  // The wire types in ok are left out of the test for that field; the other values from 0 to 7
  // must be refused.
  struct Field {
    int num;
    const char* name;
    std::vector<int> ok;
  };
  struct Rec {
    const char* record;
    std::function<Error(std::string_view)> decode;
    std::vector<Field> fields;
  };
  // The argument serves just to name the record type. The returned function decodes into a new
  // record each time, so no input sees what an earlier one left behind.
  auto dec = [](auto proto) {
    return [](std::string_view in) {
      decltype(proto) r;
      return r.UnmarshalProto(in);
    };
  };
  const std::vector<int> kLen = {2}, kI64 = {1}, kVarint = {0};
  std::vector<Rec> recs = {
      {"NumberDataPoint", dec(NumberDataPoint()),
       {{7, "Attributes", kLen}, {2, "StartTimeUnixNano", kI64}, {3, "TimeUnixNano", kI64}, {4, "AsDouble", kI64},
        {6, "AsInt", kI64}, {5, "Exemplars", kLen}, {8, "Flags", kVarint}}},
      {"HistogramDataPoint", dec(HistogramDataPoint()),
       {{9, "Attributes", kLen}, {2, "StartTimeUnixNano", kI64}, {3, "TimeUnixNano", kI64}, {4, "Count", kI64},
        {5, "Sum", kI64}, {6, "BucketCounts", {1, 2}}, {7, "ExplicitBounds", {1, 2}}, {8, "Exemplars", kLen},
        {10, "Flags", kVarint}, {11, "Min", kI64}, {12, "Max", kI64}}},
      {"ExponentialHistogramDataPoint", dec(ExponentialHistogramDataPoint()),
       {{1, "Attributes", kLen}, {2, "StartTimeUnixNano", kI64}, {3, "TimeUnixNano", kI64}, {4, "Count", kI64},
        {5, "Sum", kI64}, {6, "Scale", kVarint}, {7, "ZeroCount", kI64}, {8, "Positive", kLen}, {9, "Negative", kLen},
        {10, "Flags", kVarint}, {11, "Exemplars", kLen}, {12, "Min", kI64}, {13, "Max", kI64},
        {14, "ZeroThreshold", kI64}}},
      {"ExponentialHistogramDataPointBuckets", dec(ExponentialHistogramDataPointBuckets()),
       {{1, "Offset", kVarint}, {2, "BucketCounts", {0, 2}}}},
      {"SummaryDataPoint", dec(SummaryDataPoint()),
       {{7, "Attributes", kLen}, {2, "StartTimeUnixNano", kI64}, {3, "TimeUnixNano", kI64}, {4, "Count", kI64},
        {5, "Sum", kI64}, {6, "QuantileValues", kLen}, {8, "Flags", kVarint}}},
      {"SummaryDataPointValueAtQuantile", dec(SummaryDataPointValueAtQuantile()),
       {{1, "Quantile", kI64}, {2, "Value", kI64}}},
      {"Exemplar", dec(Exemplar()),
       {{7, "FilteredAttributes", kLen}, {2, "TimeUnixNano", kI64}, {3, "AsDouble", kI64}, {6, "AsInt", kI64},
        {5, "TraceId", kLen}, {4, "SpanId", kLen}}},
      {"Gauge", dec(Gauge()), {{1, "DataPoints", kLen}}},
      {"Sum", dec(Sum()), {{1, "DataPoints", kLen}, {2, "AggregationTemporality", kVarint}, {3, "IsMonotonic", kVarint}}},
      {"Histogram", dec(Histogram()), {{1, "DataPoints", kLen}, {2, "AggregationTemporality", kVarint}}},
      {"ExponentialHistogram", dec(ExponentialHistogram()),
       {{1, "DataPoints", kLen}, {2, "AggregationTemporality", kVarint}}},
      {"Summary", dec(Summary()), {{1, "DataPoints", kLen}}},
      {"Metric", dec(Metric()),
       {{1, "Name", kLen}, {2, "Description", kLen}, {3, "Unit", kLen}, {5, "Gauge", kLen}, {7, "Sum", kLen},
        {9, "Histogram", kLen}, {10, "ExponentialHistogram", kLen}, {11, "Summary", kLen}, {12, "Metadata", kLen}}},
      {"ScopeMetrics", dec(ScopeMetrics()), {{1, "Scope", kLen}, {2, "Metrics", kLen}, {3, "SchemaUrl", kLen}}},
      {"ResourceMetrics", dec(ResourceMetrics()),
       {{1, "Resource", kLen}, {2, "ScopeMetrics", kLen}, {3, "SchemaUrl", kLen}, {1000, "DeprecatedScopeMetrics", kLen}}},
      {"MetricsData", dec(MetricsData()), {{1, "ResourceMetrics", kLen}}},
      {"ExportMetricsServiceRequest", dec(ExportMetricsServiceRequest()), {{1, "ResourceMetrics", kLen}}},
      {"ExportMetricsServiceResponse", dec(ExportMetricsServiceResponse()), {{1, "PartialSuccess", kLen}}},
      {"ExportMetricsPartialSuccess", dec(ExportMetricsPartialSuccess()),
       {{1, "RejectedDataPoints", kVarint}, {2, "ErrorMessage", kLen}}},
      {"MetricsRequest", dec(MetricsRequest()),
       {{2, "RequestContext", kLen}, {3, "MetricsData", kLen}, {1, "FormatVersion", {5}}}},
  };
  int checked = 0;
  for (const auto& r : recs) {
    for (const auto& f : r.fields) {
      // Covers all eight values that three bits can hold, including 6 and 7, which protobuf does
      // not define. A known field must refuse those too and not skip them like an unknown one.
      for (int wt = 0; wt < 8; ++wt) {
        if (std::find(f.ok.begin(), f.ok.end(), wt) != f.ok.end()) continue;
        uint8_t tag[10];
        // EncodeVarint fills the buffer backwards from the end it is given and returns the first
        // byte written. Ten bytes hold the longest 64-bit varint. For field 1000 with wire type 0
        // the tag is 8000, so p is tag + 8 and the input is C0 3E.
        uint8_t* p = proto::EncodeVarint(tag + 10, (static_cast<uint64_t>(f.num) << 3) | static_cast<uint64_t>(wt));
        std::string in(reinterpret_cast<char*>(p), static_cast<size_t>(tag + 10 - p));
        // The input holds a tag and no value, so the wire type has to be checked before the value
        // is read; otherwise the error would be about the missing bytes.
        EXPECT_EQ(r.decode(in).Message(),
                  "proto: wrong wireType = " + std::to_string(wt) + " for field " + std::string(f.name))
            << r.record << " field " << f.num;
        ++checked;
      }
    }
  }
  // Keeps the loops from passing without testing anything. The table has 82 fields with 85
  // accepted wire types, which leaves 82 * 8 - 85 = 571 checks.
  EXPECT_GT(checked, 500);
}

TEST(MetricRecords, DecodingRules) {
  {  // packed and unpacked bucket counts of a range read the same; packed runs concatenate
    // In this record 0x12 starts a packed run of field 2 and 0x10 a single element. The third
    // input has a run with 1, a single 2 and a run with 3, which must end up in wire order.
    ExponentialHistogramDataPointBuckets packed, unpacked, twice;
    ASSERT_EQ(Decode(&packed, B({0x12, 0x03, 0x01, 0xAC, 0x02})), "");
    ASSERT_EQ(Decode(&unpacked, B({0x10, 0x01, 0x10, 0xAC, 0x02})), "");
    ASSERT_EQ(Decode(&twice, B({0x12, 0x01, 0x01, 0x10, 0x02, 0x12, 0x01, 0x03})), "");
    EXPECT_EQ(packed.BucketCounts, (std::vector<uint64_t>{1, 300}));
    EXPECT_EQ(unpacked.BucketCounts, packed.BucketCounts);
    EXPECT_EQ(twice.BucketCounts, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(Proto(unpacked), Proto(packed));
  }
  {  // histogram lists: single elements of wire type 1 and packed runs, mixed
    // Wire order is kept across the two layouts: the single 7 comes before the two zeros of the
    // 16-byte run, and the bound 1.5 before 2.5.
    HistogramDataPoint p;
    // bucket 7 as a single element, a packed run of two zero counts, one bound each way
    std::string in = B({0x31, 0x07}) + Zeros(7) + B({0x32, 0x10}) + Zeros(16) + B({0x39}) + D(1.5) +
                     B({0x3A, 0x08}) + D(2.5);
    ASSERT_EQ(Decode(&p, in), "");
    EXPECT_EQ(p.BucketCounts, (std::vector<uint64_t>{7, 0, 0}));
    EXPECT_EQ(p.ExplicitBounds, (std::vector<double>{1.5, 2.5}));
  }
  {  // value choice: the last case wins
    NumberDataPoint p;
    // Double and integer are different fields (0x21 and 0x31) of one choice, so reading the second
    // discards the first.
    ASSERT_EQ(Decode(&p, B({0x21}) + D(1) + B({0x31, 0x02}) + Zeros(7)), "");
    EXPECT_EQ(p.Value.index(), NumberDataPoint::kValueAsInt);
    EXPECT_EQ(p.GetAsInt(), 2);
    // The getter of a case that is not held returns 0 and does not fail.
    EXPECT_EQ(p.GetAsDouble(), 0.0);
    // The rule also holds across calls and for a repeated case: 3 replaces the 2 read before, then
    // 4 replaces 3.
    ASSERT_EQ(Decode(&p, B({0x31, 0x03}) + Zeros(7) + B({0x31, 0x04}) + Zeros(7)), "");
    EXPECT_EQ(p.GetAsInt(), 4);
  }
  {  // an exemplar of four bytes has empty identifiers and no value
    Exemplar e;
    // Sets a byte beforehand to show that an identifier of length 0 clears the old one and does
    // not leave it alone.
    e.TraceId.bytes[0] = 9;
    ASSERT_EQ(Decode(&e, B({0x22, 0x00, 0x2A, 0x00})), "");
    EXPECT_TRUE(e.TraceId.IsEmpty());
    EXPECT_TRUE(e.SpanId.IsEmpty());
    EXPECT_EQ(e.Value.index(), 0u);
  }
  {  // presence bits are set by decoding, also for 0
    HistogramDataPoint p;
    // Field 5 is the sum and 0x61 is field 12, the maximum. The sign of -0.0 is checked too,
    // because a field with presence passes on its exact bits.
    ASSERT_EQ(Decode(&p, B({0x29}) + Zeros(8) + B({0x61}) + D(-0.0)), "");
    EXPECT_TRUE(p.HasSum());
    EXPECT_FALSE(p.HasMin());
    EXPECT_TRUE(p.HasMax());
    EXPECT_TRUE(std::signbit(p.Max));
  }
  {  // a NaN written is a NaN read; -0 of a field without presence is not written and reads as +0
    SummaryDataPoint s;
    // Sum is left out of the encoding, so back keeps its default of +0. The NaN is checked with
    // isnan, as NaN is unequal to itself.
    s.Sum = -0.0;
    s.QuantileValues.emplace_back(NewSummaryDataPointValueAtQuantile());
    s.QuantileValues[0]->Quantile = std::numeric_limits<double>::quiet_NaN();
    SummaryDataPoint back;
    ASSERT_EQ(Decode(&back, Proto(s)), "");
    EXPECT_FALSE(std::signbit(back.Sum));
    EXPECT_TRUE(std::isnan(back.QuantileValues[0]->Quantile));
  }
  {  // sint32 extremes and a negative temporality survive a round trip
    ExponentialHistogramDataPoint p;
    // The extremes map to the ends of the unsigned range: the smallest value becomes 4294967295
    // and the largest 4294967294, so a signed shift or a narrow type in the zigzag step would show
    // up.
    p.Scale = std::numeric_limits<int32_t>::min();
    p.Negative.Offset = std::numeric_limits<int32_t>::max();
    ExponentialHistogramDataPoint back;
    ASSERT_EQ(Decode(&back, Proto(p)), "");
    EXPECT_EQ(back.Scale, p.Scale);
    EXPECT_EQ(back.Negative.Offset, p.Negative.Offset);
    Sum s;
    // The ten-byte varint is cut back to 32 bits and gives -1 again. The 5 after 0x18 shows that a
    // boolean is true for values other than 1 as well.
    ASSERT_EQ(Decode(&s, B({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x18, 0x05})), "");
    EXPECT_EQ(s.AggregationTemporality, -1);
    EXPECT_TRUE(s.IsMonotonic);
    // The fifth byte 0x10 adds 16 << 28, which is 2^32, and the low 32 bits of that are 0.
    ASSERT_EQ(Decode(&s, B({0x10, 0x80, 0x80, 0x80, 0x80, 0x10})), "");  // 2^32: the low 32 bits
    EXPECT_EQ(s.AggregationTemporality, 0);
  }
  {  // unknown fields are skipped, the rest still decodes
    NumberDataPoint p;
    // The tag 98 06 is 0x18 + 6 * 128 = 792, which is 99 * 8 with wire type 0.
    ASSERT_EQ(Decode(&p, B({0x98, 0x06, 0x01, 0x40, 0x02})), "");  // field 99 varint, then flags
    EXPECT_EQ(p.Flags, 2u);
    Metric m;
    // Metric knows no field 4 or 6. They arrive here as a length-delimited value, a varint and a
    // fixed64, so skipping must step over each layout correctly to reach the name.
    ASSERT_EQ(Decode(&m, B({0x22, 0x01, 0x00, 0x20, 0x05, 0x31}) + Zeros(8) + B({0x0A, 0x01, 0x6E})), "");
    EXPECT_EQ(m.Name, "n");
  }
  {  // metric kinds: the last one wins, a failing one leaves the earlier one in place
    Metric m;
    // A gauge with one point (field 5) is followed by a sum with temporality 1 (field 7).
    ASSERT_EQ(Decode(&m, B({0x2A, 0x02, 0x0A, 0x00, 0x3A, 0x02, 0x10, 0x01})), "");
    ASSERT_NE(m.GetSum(), nullptr);
    EXPECT_EQ(m.GetGauge(), nullptr);
    EXPECT_EQ(m.GetSum()->AggregationTemporality, 1);
    // The histogram in field 9 announces a point of five bytes and then ends. The choice changes
    // only after a kind has been decoded in full, so the sum is still there.
    EXPECT_EQ(Decode(&m, B({0x4A, 0x02, 0x0A, 0x05})), "unexpected EOF");
    EXPECT_NE(m.GetSum(), nullptr);
    EXPECT_EQ(JSON(m), R"({"sum":{"aggregationTemporality":1}})");
  }
  {  // field 1000 goes to the deprecated list; two resource entries in wire order
    ExportMetricsServiceRequest req;
    // The first entry holds just the schema URL "a". The second holds an empty scope group under
    // the two-byte tag C2 3E.
    ASSERT_EQ(Decode(&req, B({0x0A, 0x03, 0x1A, 0x01, 0x61, 0x0A, 0x05, 0xC2, 0x3E, 0x02, 0x0A, 0x00})), "");
    ASSERT_EQ(req.ResourceMetrics.size(), 2u);
    EXPECT_EQ(req.ResourceMetrics[0]->SchemaUrl, "a");
    EXPECT_TRUE(req.ResourceMetrics[1]->ScopeMetrics.empty());
    EXPECT_EQ(req.ResourceMetrics[1]->DeprecatedScopeMetrics.size(), 1u);
  }
  {  // the queue container: every request context replaces the one before, data merges
    MetricsRequest r;
    // The first context carries a field and the second is empty. The size of 0 afterwards shows
    // that the second took its place and was not merged, while the two data containers add up to
    // two resource entries.
    ASSERT_EQ(Decode(&r, B({0x0D, 0x01, 0, 0, 0, 0x12, 0x02, 0x1A, 0x00, 0x1A, 0x02, 0x0A, 0x00, 0x12, 0x00,
                            0x1A, 0x02, 0x0A, 0x00})),
              "");
    EXPECT_EQ(r.FormatVersion, 1u);
    ASSERT_NE(r.RequestContext, nullptr);
    EXPECT_EQ(r.RequestContext->SizeProto(), 0u);
    EXPECT_EQ(r.MetricsData.ResourceMetrics.size(), 2u);
    EXPECT_EQ(Decode(&r, B({0x0D, 0x01, 0x00})), "unexpected EOF");
  }
  {  // a decoded point re-encodes to its input when that input came from this encoder
    // The fields stand in the encoder's own order, flags first and attributes last. The same
    // fields in another order would decode to an equal point but encode to different bytes.
    const std::string in = B({0x40, 0x01, 0x31, 0x05}) + Zeros(7) + B({0x19, 0x02}) + Zeros(7) +
                           B({0x3A, 0x05, 0x12, 0x00, 0x0A, 0x01, 0x61});
    NumberDataPoint p;
    ASSERT_EQ(Decode(&p, in), "");
    EXPECT_EQ(Proto(p), in);
  }

  // Each input breaks one rule, and the exact text is compared. For packed fixed64 lists the
  // length reported is what remains after the whole elements: 12 bytes hold one count, so 4 are
  // left. The packed varint 80 01 fails because its run has just one byte, although the second
  // lies in the buffer. The negative length is the ten-byte varint for -1.
  struct Err {
    const char* name;
    std::function<std::string()> decode;
    const char* want;
  } errs[] = {
      {"attributes as a varint", [] { NumberDataPoint p; return Decode(&p, B({0x38, 0x00})); },
       "proto: wrong wireType = 0 for field Attributes"},
      {"packed bucket counts of 12 bytes",
       [] { HistogramDataPoint p; return Decode(&p, B({0x32, 0x0C}) + Zeros(12)); },
       "proto: invalid field len = 4 for field BucketCounts"},
      {"packed bounds of 3 bytes", [] { HistogramDataPoint p; return Decode(&p, B({0x3A, 0x03, 1, 2, 3})); },
       "proto: invalid field len = 3 for field ExplicitBounds"},
      {"trace id of 8 bytes", [] { Exemplar e; return Decode(&e, B({0x2A, 0x08}) + Zeros(8)); },
       "unmarshal: invalid TraceID length"},
      {"span id of 16 bytes", [] { Exemplar e; return Decode(&e, B({0x22, 0x10}) + Zeros(16)); },
       "unmarshal: invalid SpanID length"},
      {"eleven-byte varint",
       [] { NumberDataPoint p; return Decode(&p, B({0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})); },
       "proto: integer overflow"},
      {"cut fixed64", [] { NumberDataPoint p; return Decode(&p, B({0x11, 0x01, 0x02})); }, "unexpected EOF"},
      {"cut fixed32", [] { MetricsRequest r; return Decode(&r, B({0x0D, 0x01, 0x02, 0x03})); }, "unexpected EOF"},
      {"packed varint running past its run",
       [] { ExponentialHistogramDataPointBuckets b; return Decode(&b, B({0x12, 0x01, 0x80, 0x01})); },
       "unexpected EOF"},
      {"length past the end", [] { ScopeMetrics s; return Decode(&s, B({0x12, 0x05, 0x0A})); }, "unexpected EOF"},
      {"negative length",
       [] { Metric m; return Decode(&m, B({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})); },
       "proto: negative length found during unmarshaling"},
      {"gauge as a varint", [] { Metric m; return Decode(&m, B({0x28, 0x00})); },
       "proto: wrong wireType = 0 for field Gauge"},
      {"field number 0", [] { Gauge g; return Decode(&g, B({0x02, 0x00})); }, "proto: Link: illegal field=0 (tag=2, pos=1)"},
      {"nested failure comes back unchanged",
       [] { ExportMetricsServiceRequest r; return Decode(&r, B({0x0A, 0x06, 0x12, 0x04, 0x12, 0x02, 0x28, 0x00})); },
       "proto: wrong wireType = 0 for field Gauge"},
      {"end group without start", [] { Summary s; return Decode(&s, B({0x14, 0x00})); }, "proto: unexpected end of group"},
  };
  // The closures return the text and do not assert, so a failing case is reported with its name
  // and the rest still run.
  for (const auto& e : errs) EXPECT_EQ(e.decode(), e.want) << e.name;
}

TEST(MetricRecords, JSONReading) {
  {  // temporality by name or number; a string of digits is a name
    // Names and numbers are accepted, but the string "1" is looked up as a name and refused. Null
    // is refused as well and does not count as the default.
    Sum a, b, c;
    EXPECT_EQ(FromJSON(&a, R"({"aggregationTemporality":"AGGREGATION_TEMPORALITY_DELTA"})"), "");
    EXPECT_EQ(FromJSON(&b, R"({"aggregation_temporality":1})"), "");
    EXPECT_EQ(a.AggregationTemporality, 1);
    EXPECT_EQ(b.AggregationTemporality, 1);
    EXPECT_EQ(FromJSON(&c, R"({"aggregationTemporality":"AGGREGATION_TEMPORALITY_CUMULATIVE"})"), "");
    EXPECT_EQ(c.AggregationTemporality, 2);
    Histogram h;
    EXPECT_EQ(FromJSON(&h, R"({"aggregationTemporality":"AGGREGATION_TEMPORALITY_UNSPECIFIED"})"), "");
    EXPECT_EQ(h.AggregationTemporality, 0);
    ExponentialHistogram bad;
    EXPECT_NE(FromJSON(&bad, R"({"aggregationTemporality":"1"})").find("ReadEnumValue: unknown string value"),
              std::string::npos);
    Sum null_enum;
    EXPECT_NE(FromJSON(&null_enum, R"({"aggregationTemporality":null})").find("ReadEnumValue: unsupported value type"),
              std::string::npos);
  }
  {  // times as numbers or strings; negatives and fractions are errors
    NumberDataPoint a, b, neg, frac;
    // The value lies above 2^53, so a reader that went through a double would lose the final 1.
    // Both spellings of the member and both value forms must give the same number.
    EXPECT_EQ(FromJSON(&a, R"({"timeUnixNano":1700000000000000001})"), "");
    EXPECT_EQ(FromJSON(&b, R"({"time_unix_nano":"1700000000000000001"})"), "");
    EXPECT_EQ(a.TimeUnixNano, 1700000000000000001u);
    EXPECT_EQ(b.TimeUnixNano, a.TimeUnixNano);
    EXPECT_NE(FromJSON(&neg, R"({"timeUnixNano":-1})"), "");
    EXPECT_NE(FromJSON(&frac, R"({"timeUnixNano":1.5})"), "");
  }
  {  // identifiers: empty, wrong length, upper case
    Exemplar e;
    // An empty string is a valid way to write an empty identifier.
    EXPECT_EQ(FromJSON(&e, R"({"traceId":""})"), "");
    EXPECT_TRUE(e.TraceId.IsEmpty());
    Exemplar short30, short31;
    // 30 digits make 15 bytes, one short of a trace id; 31 digits do not even make whole bytes.
    // Both give the same kind of error.
    EXPECT_NE(FromJSON(&short30, R"({"traceId":"0102030405060708090a0b0c0d0e0f"})").find("length mismatch"),
              std::string::npos);
    EXPECT_NE(FromJSON(&short31, R"({"traceId":"0102030405060708090a0b0c0d0e0f1"})").find("length mismatch"),
              std::string::npos);
    Exemplar up;
    // Upper-case digits are read, but the encoder writes lower case, so this text does not come
    // back as it went in.
    EXPECT_EQ(FromJSON(&up, R"({"span_id":"A0A1A2A3A4A5A6A7"})"), "");
    EXPECT_EQ(JSON(up), R"({"spanId":"a0a1a2a3a4a5a6a7"})");
  }
  {  // two kinds: the later wins and is the only one written back
    Metric m;
    // The gauge had a point, yet nothing of it remains: the later kind replaces the whole record
    // and the two are not merged.
    EXPECT_EQ(FromJSON(&m, R"({"gauge":{"dataPoints":[{}]},"sum":{"isMonotonic":true}})"), "");
    EXPECT_EQ(JSON(m), R"({"sum":{"isMonotonic":true}})");
    Metric snake;
    EXPECT_EQ(FromJSON(&snake, R"({"exponential_histogram":{"data_points":[{"zero_count":"2"}]}})"), "");
    // Members read in snake case are written in camel case. The empty bucket ranges appear
    // although the input did not mention them.
    EXPECT_EQ(JSON(snake), R"({"exponentialHistogram":{"dataPoints":[{"zeroCount":"2","positive":{},"negative":{}}]}})");
  }
  {  // presence bits are set by reading, also for 0; NaN as a string
    HistogramDataPoint p;
    // Values that JSON numbers cannot express come as strings. Reading marks all three fields
    // present, so the encoder writes them again, in its own order: sum, min, max.
    EXPECT_EQ(FromJSON(&p, R"({"sum":0,"max":"NaN","min":"-Infinity"})"), "");
    EXPECT_TRUE(p.HasSum());
    EXPECT_TRUE(p.HasMax());
    EXPECT_TRUE(std::isnan(p.Max));
    EXPECT_EQ(p.Min, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(JSON(p), R"({"sum":0,"min":"-Infinity","max":"NaN"})");
    SummaryDataPoint s;
    EXPECT_EQ(FromJSON(&s, R"({"sum":"NaN"})"), "");
    EXPECT_TRUE(std::isnan(s.Sum));
  }
  {  // spellings mixed: scalars take the later value, lists append both
    HistogramDataPoint p;
    // The two spellings name one member. The start time is set to 5 and then to 6, while the
    // counts collect 1, 2 and 3, given as strings and as a number.
    EXPECT_EQ(FromJSON(&p, R"({"bucketCounts":["1"],"bucket_counts":[2,"3"],"start_time_unix_nano":5,)"
                           R"("startTimeUnixNano":"6","explicit_bounds":[1e-7],"explicitBounds":["Infinity"]})"),
              "");
    EXPECT_EQ(p.BucketCounts, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(p.StartTimeUnixNano, 6u);
    EXPECT_EQ(p.ExplicitBounds, (std::vector<double>{1e-7, std::numeric_limits<double>::infinity()}));
    EXPECT_EQ(JSON(p), R"({"startTimeUnixNano":"6","bucketCounts":["1","2","3"],"explicitBounds":[1e-07,"Infinity"]})");
    // Null inside a list of numbers is an error; it is neither skipped nor read as 0.
    HistogramDataPoint null_bound;
    EXPECT_NE(FromJSON(&null_bound, R"({"explicitBounds":[null]})").find("ReadFloat64: unsupported value type"),
              std::string::npos);
  }
  {  // value cases and flags
    NumberDataPoint p;
    EXPECT_EQ(FromJSON(&p, R"({"as_int":"-7","flags":1})"), "");
    EXPECT_EQ(p.GetAsInt(), -7);
    EXPECT_EQ(p.Flags, 1u);
    // This reads into the same record again: the double replaces the integer -7, while the flags,
    // not named this time, keep their 1.
    EXPECT_EQ(FromJSON(&p, R"({"asDouble":1e300})"), "");
    EXPECT_EQ(p.GetAsDouble(), 1e300);
    EXPECT_EQ(JSON(p), R"({"asDouble":1e+300,"flags":1})");
  }
  {  // unknown members: skipped, or refused when disallowed (at any depth)
    ScopeMetrics s;
    // Skipping has to pass over nested objects and lists as a whole, so that schemaUrl after them
    // is still read.
    EXPECT_EQ(FromJSON(&s, R"({"x":{"deep":[{"a":[1,{"b":null}]}]},"schemaUrl":"u"})"), "");
    EXPECT_EQ(s.SchemaUrl, "u");
    ScopeMetrics strict;
    // The third argument turns unknown members into errors. The unknown member sits inside scope,
    // which shows that the setting is handed down to nested records.
    std::string msg = FromJSON(&strict, R"({"scope":{"name":"n","bogus":1}})", true);
    // Searching from position 0 and expecting 0 tests for a prefix, so text after the field name
    // is allowed to vary.
    EXPECT_EQ(msg.rfind(R"(UnmarshalJSON: unknown field "bogus")", 0), 0u) << msg;
  }
  {  // deprecated scope groups are read into their own list by the record
    ResourceMetrics rm;
    // Reading a single record does no migration; moving the groups into place is a separate step
    // over the resource list.
    EXPECT_EQ(FromJSON(&rm, R"({"deprecated_scope_metrics":[{"metrics":[{"name":"a"}]}]})"), "");
    EXPECT_TRUE(rm.ScopeMetrics.empty());
    EXPECT_EQ(rm.DeprecatedScopeMetrics.size(), 1u);
  }
  {  // the partial success, both spellings
    ExportMetricsServiceResponse r;
    EXPECT_EQ(FromJSON(&r, R"({"partial_success":{"rejected_data_points":4,"error_message":"m"}})"), "");
    EXPECT_EQ(r.PartialSuccess.RejectedDataPoints, 4);
    EXPECT_EQ(r.PartialSuccess.ErrorMessage, "m");
  }
}

// Copies, list copies and deletion, with the pooling gate in either position.
TEST(MetricRecords, CopyRules) {
  Metric src;
  src.Name = "s";
  src.Data.emplace<Metric::kDataSum>(NewSum());
  src.GetSum()->DataPoints.emplace_back(NewNumberDataPoint());
  // Copying a record onto itself must return it unchanged; clearing the target first would destroy
  // the source.
  EXPECT_EQ(CopyMetric(&src, &src), &src);
  Metric keep;
  keep.Name = "keep";
  // A null source returns null and leaves the target as it was.
  EXPECT_EQ(CopyMetric(&keep, nullptr), nullptr);
  EXPECT_EQ(keep.Name, "keep");
  // With a null target the copy function allocates the record, and the caller owns the result,
  // here through fresh.
  std::unique_ptr<Metric> fresh(CopyMetric(nullptr, &src));
  EXPECT_EQ(Proto(*fresh), Proto(src));

  // A sum copied over a gauge: new case, new kind record.
  Metric dst;
  dst.Data.emplace<Metric::kDataGauge>(NewGauge());
  CopyMetric(&dst, &src);
  ASSERT_NE(dst.GetSum(), nullptr);
  // The copy is deep: dst gets a sum record of its own, so a later change to one metric cannot
  // reach the other.
  EXPECT_NE(dst.GetSum(), src.GetSum());
  EXPECT_EQ(dst.GetGauge(), nullptr);
  EXPECT_EQ(dst.GetSum()->DataPoints.size(), 1u);

  // A point without a value copied over one holding AsInt 5.
  NumberDataPoint none, five;
  five.Value.emplace<NumberDataPoint::kValueAsInt>(5);
  // Copying no value must clear the old one, or the target would still report 5.
  CopyNumberDataPoint(&five, &none);
  EXPECT_EQ(five.Value.index(), 0u);

  // Presence: only the bits of the source survive; cleared fields hold 0.
  HistogramDataPoint h, hd;
  h.SetMin(-2);
  // The source has a sum of 9 without its bit, and the target a present sum of 1. The copy must
  // end with 0 and no bit, so neither the stale 9 nor the old 1 survives.
  h.Sum = 9;  // stored without its bit
  hd.SetSum(1);
  hd.SetMax(3);
  CopyHistogramDataPoint(&hd, &h);
  EXPECT_FALSE(hd.HasSum());
  EXPECT_TRUE(hd.HasMin());
  EXPECT_FALSE(hd.HasMax());
  EXPECT_EQ(hd.Sum, 0.0);
  EXPECT_EQ(hd.Min, -2.0);
  EXPECT_EQ(hd.Max, 0.0);

  // Number lists are refilled in place when there is room.
  HistogramDataPoint four, roomy;
  four.BucketCounts = {1, 2, 3, 4};
  // Room for ten elements is enough for four, so the copy must reuse the block; comparing data()
  // before and after proves it.
  roomy.BucketCounts.reserve(10);
  roomy.BucketCounts = {9};
  const uint64_t* storage = roomy.BucketCounts.data();
  CopyHistogramDataPoint(&roomy, &four);
  EXPECT_EQ(roomy.BucketCounts, four.BucketCounts);
  EXPECT_EQ(roomy.BucketCounts.data(), storage);

  // Pointer-list copies: 3 into 5 (capacity 8), 5 into 3 (capacity 4), 5 into 3 (capacity 6).
  auto make = [](size_t n, size_t cap) {
    // Capacity is reserved explicitly, because the checks below depend on whether the elements
    // fit. The flags 100, 101 and so on tell the points apart.
    std::vector<std::unique_ptr<NumberDataPoint>> v;
    v.reserve(cap);
    for (size_t i = 0; i < n; ++i) {
      v.emplace_back(NewNumberDataPoint());
      v.back()->Flags = static_cast<uint32_t>(100 + i);
    }
    return v;
  };
  // Takes each record out of its unique_ptr and hands it to the delete function, which can return
  // it to a pool; the vector's own destructor would simply free it.
  auto release = [](std::vector<std::unique_ptr<NumberDataPoint>>& v) {
    for (auto& e : v) DeleteNumberDataPoint(e.release(), true);
  };
  auto three = make(3, 3), five_pts = make(5, 5);
  {
    auto d = make(5, 8);
    NumberDataPoint* first = d[0].get();
    // Shrinking drops the last two points but keeps the block and the first records, which are
    // overwritten in place.
    CopyNumberDataPointPtrSlice(d, three);
    EXPECT_EQ(d.size(), 3u);
    EXPECT_EQ(d.capacity(), 8u);
    EXPECT_EQ(d[0].get(), first);
    EXPECT_EQ(d[2]->Flags, 102u);
    release(d);
  }
  {
    auto d = make(3, 4);
    NumberDataPoint* first = d[0].get();
    // Five pointers do not fit into a capacity of 4, so the array is replaced by one of exactly 5.
    // The existing records move over to it, which is why d[0] is still the same object.
    CopyNumberDataPointPtrSlice(d, five_pts);
    EXPECT_EQ(d.size(), 5u);
    EXPECT_EQ(d.capacity(), 5u);
    EXPECT_EQ(d[0].get(), first);
    EXPECT_EQ(d[4]->Flags, 104u);
    release(d);
  }
  {
    auto d = make(3, 6);
    const auto* array = d.data();
    // Capacity 6 is enough, so the array stays where it is and two new records are added behind
    // the three present.
    CopyNumberDataPointPtrSlice(d, five_pts);
    EXPECT_EQ(d.size(), 5u);
    EXPECT_EQ(d.capacity(), 6u);
    EXPECT_EQ(d.data(), array);
    release(d);
  }
  // Value-list copy into too little room gets storage of exactly n.
  std::vector<Exemplar> ex3(3), small;
  ex3[2].Value.emplace<Exemplar::kValueAsInt>(1);
  // Room for two is too little for three. Vector growth may reserve more than was asked for, so
  // the capacity of exactly 3 is a rule of the copy function.
  small.reserve(2);
  CopyExemplarSlice(small, ex3);
  EXPECT_EQ(small.size(), 3u);
  EXPECT_EQ(small.capacity(), 3u);
  EXPECT_EQ(small[2].GetAsInt(), 1);
  release(three);
  release(five_pts);
}

TEST(MetricRecords, DeleteReturnsTheTreeToThePools) {
  // Builds a metric with a gauge and two points, all from the New functions. The flag set on one
  // point gives the reset something to clear.
  Metric* m = NewMetric();
  m->Name = "m";
  m->Data.emplace<Metric::kDataGauge>(NewGauge());
  m->GetGauge()->DataPoints.emplace_back(NewNumberDataPoint());
  m->GetGauge()->DataPoints.emplace_back(NewNumberDataPoint());
  m->GetGauge()->DataPoints[0]->Flags = 7;
  // Without pooling there are two things to check: records can be cleared in place, and deleting
  // leaves the thread's cache as it was.
  if (!UseProtoPooling()) {
    Metric kept;
    kept.Name = "x";
    kept.Data.emplace<Metric::kDataSummary>(NewSummary());
    // With false the contents are released and the fields reset, but the record itself is kept.
    // That is required here, because kept lives on the stack and must not be freed.
    DeleteMetric(&kept, false);
    EXPECT_EQ(kept.Name, "");
    EXPECT_EQ(kept.Data.index(), 0u);
    size_t before = Pool<NumberDataPoint>::CachedOnThisThread();
    DeleteMetric(m, true);
    EXPECT_EQ(Pool<NumberDataPoint>::CachedOnThisThread(), before);
    return;
  }
  // The counts are taken before the delete and compared as differences, because earlier tests on
  // this thread may have left records in the pools.
  size_t points = Pool<NumberDataPoint>::CachedOnThisThread();
  size_t gauges = Pool<Gauge>::CachedOnThisThread();
  size_t metrics = Pool<Metric>::CachedOnThisThread();
  DeleteMetric(m, true);
  // Deleting the metric has to walk the whole tree: two points, one gauge and the metric itself go
  // back to the pool of their own type.
  EXPECT_EQ(Pool<NumberDataPoint>::CachedOnThisThread(), points + 2);
  EXPECT_EQ(Pool<Gauge>::CachedOnThisThread(), gauges + 1);
  EXPECT_EQ(Pool<Metric>::CachedOnThisThread(), metrics + 1);
  // The pool is not empty at this point, so this can be one of the points just returned, even the
  // one that held 7.
  NumberDataPoint* again = NewNumberDataPoint();
  EXPECT_EQ(again->Flags, 0u);  // pooled records come back zeroed
  DeleteNumberDataPoint(again, true);
  // The name and the chosen kind must be gone as well, or a reused metric would start with data
  // from its former life.
  Metric* m2 = NewMetric();
  EXPECT_EQ(m2->Name, "");
  EXPECT_EQ(m2->Data.index(), 0u);
  DeleteMetric(m2, true);
}

}  // namespace
}  // namespace kes::pdata::internal
