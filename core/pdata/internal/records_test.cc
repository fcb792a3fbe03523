/*
 * Holds the data-model records to exact protobuf bytes and JSON text, and checks what decoding
 * does with wrong types, bad lengths, repeated fields and extreme nesting. Most tests build or
 * decode a record, then compare its fields or its re-encoded form through the helpers Proto, JSON
 * and FromJSON; FromJSON returns the error text, empty on success. The later tests turn to memory:
 * records that outlive the list they were decoded into, copies into existing storage, and the pool
 * that deleted records return to. The last one covers the reference count and the flags of State.
 */
#include "core/pdata/internal/records.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/pdata/internal/json/json.h"
#include "core/pdata/internal/pool.h"
#include "core/pdata/internal/proto/proto.h"
#include "core/pdata/internal/records_testutil.h"
#include "core/pdata/internal/wrappers.h"
#include "tools/testmain/status_matchers.h"

namespace kes::pdata::internal {
namespace {

using testutil::B;
using testutil::FromJSON;
using testutil::JSON;
using testutil::Proto;

// Golden encodings: each case builds a record and names its exact protobuf bytes and JSON text.
TEST(Records, GoldenEncodings) {
  // The encodings are functions, run in the loop at the end. Many capture the builders below by
  // reference, so a builder has to be declared in the test's own scope, not in an inner block.
  struct Case {
    const char* name;
    std::function<std::string()> proto;
    std::function<std::string()> json;
    std::string want_proto;
    std::string want_json;
  };
  auto kv_int = [] {
    KeyValue kv;
    kv.Key = "k";
    kv.Value.Value.emplace<AnyValue::kValueIntValue>(5);
    return kv;
  };
  std::vector<Case> cases;
  {
    // With no case chosen there is nothing to write, not even a tag.
    cases.push_back({"empty AnyValue", [] { return Proto(AnyValue()); }, [] { return JSON(AnyValue()); }, "", "{}"});
    // The embedded value is written even when empty (0x12 0x00), while the empty key is left out.
    cases.push_back({"empty KeyValue", [] { return Proto(KeyValue()); }, [] { return JSON(KeyValue()); },
                     B({0x12, 0x00}), R"({"value":{}})"});
    // Fields come out with the highest number first, because the encoder fills its buffer from the
    // end: the value (field 2, holding int field 3 = 5) precedes the key (field 1, 0x6B is 'k').
    // The JSON text keeps ascending order and quotes the 64-bit integer.
    cases.push_back({"KeyValue k=5", [&] { return Proto(kv_int()); }, [&] { return JSON(kv_int()); },
                     B({0x12, 0x02, 0x18, 0x05, 0x0A, 0x01, 0x6B}), R"({"key":"k","value":{"intValue":"5"}})"});
  }
  // A chosen case is written even when it holds zero; otherwise int 0 would read back as a value
  // with no case.
  auto zero_int = [] {
    AnyValue v;
    v.Value.emplace<AnyValue::kValueIntValue>(0);
    return v;
  };
  cases.push_back({"int 0", [&] { return Proto(zero_int()); }, [&] { return JSON(zero_int()); }, B({0x18, 0x00}),
                   R"({"intValue":"0"})"});
  // The empty element still takes its tag and a zero length (0x0A 0x00) inside the two-byte array,
  // so the list keeps its length of one.
  auto array_one_empty = [] {
    AnyValue v;
    auto arr = std::make_unique<ArrayValue>();
    arr->Values.emplace_back();
    v.Value.emplace<AnyValue::kValueArrayValue>(std::move(arr));
    return v;
  };
  cases.push_back({"array of one empty value", [&] { return Proto(array_one_empty()); },
                   [&] { return JSON(array_one_empty()); }, B({0x2A, 0x02, 0x0A, 0x00}),
                   R"({"arrayValue":{"values":[{}]}})"});
  // 0x10 0x03 is the count. The attribute after it is two bytes long, since its own empty value is
  // written as 0x12 0x00. In JSON this count is a bare number, unlike the quoted intValue.
  auto resource = [] {
    Resource r;
    r.DroppedAttributesCount = 3;
    r.Attributes.emplace_back();
    return r;
  };
  cases.push_back({"resource with count", [&] { return Proto(resource()); }, [&] { return JSON(resource()); },
                   B({0x10, 0x03, 0x0A, 0x02, 0x12, 0x00}), R"({"attributes":[{"value":{}}],"droppedAttributesCount":3})"});
  // An empty string in a repeated field is an element and is written, where an empty single string
  // would be left out.
  auto entity = [] {
    EntityRef e;
    e.IdKeys.emplace_back();
    return e;
  };
  cases.push_back({"entity ref with empty id key", [&] { return Proto(entity()); }, [&] { return JSON(entity()); },
                   B({0x1A, 0x00}), R"({"idKeys":[""]})"});
  // From the left: status (field 15), parent span id (4), span id (2) and trace id (1), each with
  // length zero. Protobuf writes empty identifiers; JSON drops them and keeps only the status.
  cases.push_back({"empty span", [] { return Proto(Span()); }, [] { return JSON(Span()); },
                   B({0x7A, 0x00, 0x22, 0x00, 0x12, 0x00, 0x0A, 0x00}), R"({"status":{}})"});
  // The length 0x08 covers the eight bytes of the empty span above, and the final 0x0A 0x00 is the
  // empty scope.
  auto scope_one_span = [] {
    ScopeSpans ss;
    ss.Spans.emplace_back(new Span());
    return ss;
  };
  cases.push_back({"scope spans with one empty span", [&] { return Proto(scope_one_span()); },
                   [&] { return JSON(scope_one_span()); },
                   B({0x12, 0x08, 0x7A, 0x00, 0x22, 0x00, 0x12, 0x00, 0x0A, 0x00, 0x0A, 0x00}),
                   R"({"scope":{},"spans":[{"status":{}}]})"});
  // Field 1000 has a two-byte tag: 1000 << 3 | 2 = 8002 encodes as 0xC2 0x3E. Its two-byte payload
  // is a ScopeSpans holding just an empty scope, and the last pair is the empty resource.
  auto deprecated = [] {
    ResourceSpans rs;
    rs.DeprecatedScopeSpans.emplace_back(new ScopeSpans());
    return rs;
  };
  cases.push_back({"deprecated scope spans", [&] { return Proto(deprecated()); }, [&] { return JSON(deprecated()); },
                   B({0xC2, 0x3E, 0x02, 0x0A, 0x00, 0x0A, 0x00}),
                   R"({"resource":{},"deprecatedScopeSpans":[{"scope":{}}]})"});
  // As in a span, the empty identifiers are written in protobuf and left out of JSON.
  cases.push_back({"empty span context", [] { return Proto(SpanContext()); }, [] { return JSON(SpanContext()); },
                   B({0x12, 0x00, 0x0A, 0x00}), "{}"});
  // Unlike the records above, nothing here is written when unset, so the encoding is empty.
  cases.push_back({"empty request context", [] { return Proto(RequestContext()); },
                   [] { return JSON(RequestContext()); }, "", "{}"});
  // A negative number is encoded as its 64-bit two's complement, so -1 takes nine 0xFF bytes and a
  // final 0x01 for bit 63.
  auto negative_partial = [] {
    ExportTracePartialSuccess p;
    p.RejectedSpans = -1;
    return p;
  };
  cases.push_back({"negative rejected count", [&] { return Proto(negative_partial()); },
                   [&] { return JSON(negative_partial()); },
                   B({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), R"({"rejectedSpans":"-1"})"});
  // The partial success is embedded and so appears in both encodings even when nothing was
  // rejected.
  cases.push_back({"empty response", [] { return Proto(ExportTraceServiceResponse()); },
                   [] { return JSON(ExportTraceServiceResponse()); }, B({0x0A, 0x00}), R"({"partialSuccess":{}})"});
  // The three empty fields are span id (10), trace id (9) and body (5); JSON keeps only the body.
  cases.push_back({"empty log record", [] { return Proto(LogRecord()); }, [] { return JSON(LogRecord()); },
                   B({0x52, 0x00, 0x4A, 0x00, 0x2A, 0x00}), R"({"body":{}})"});
  // The request context of a queued request.
  auto tcp_port = [] {
    TCPAddr a;
    a.Port = 443;
    return a;
  };
  // 443 is 0x1BB: the low seven bits 0x3B with the continuation bit give 0xBB, then 443 >> 7 = 3.
  // The empty address and zone are not written.
  cases.push_back({"TCP address with only port 443", [&] { return Proto(tcp_port()); },
                   [&] { return JSON(tcp_port()); }, B({0x10, 0xBB, 0x03}), R"({"port":"443"})"});
  auto udp_negative = [] {
    UDPAddr a;
    a.Port = -1;
    a.Zone = "z";
    return a;
  };
  // 0x1A 0x01 0x7A is the zone "z" (field 3), which comes ahead of the ten-byte port (field 2).
  cases.push_back({"UDP address with a negative port", [&] { return Proto(udp_negative()); },
                   [&] { return JSON(udp_negative()); },
                   B({0x1A, 0x01, 0x7A, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
                   R"({"port":"-1","zone":"z"})"});
  // Returns a builder for the given flags. f is captured by value, because the parameter is gone
  // by the time the builder is called.
  auto flags = [](uint32_t f) {
    return [f] {
      SpanContext sc;
      sc.TraceFlags = f;
      return sc;
    };
  };
  // 0x1D is field 3 with the fixed32 wire type, so even the value 1 takes four bytes.
  cases.push_back({"span context with flags 1", [&] { return Proto(flags(1)()); }, [&] { return JSON(flags(1)()); },
                   B({0x1D, 0x01, 0x00, 0x00, 0x00, 0x12, 0x00, 0x0A, 0x00}), R"({"traceFlags":1})"});
  // Four different bytes make the order visible: the lowest, 0x04, goes first. In decimal the
  // value is 16909060.
  cases.push_back({"span context flags are little-endian", [&] { return Proto(flags(0x01020304)()); },
                   [&] { return JSON(flags(0x01020304)()); },
                   B({0x1D, 0x04, 0x03, 0x02, 0x01, 0x12, 0x00, 0x0A, 0x00}), R"({"traceFlags":16909060})"});
  // The bytes of the identifiers all differ, so a reversed, shifted or swapped copy would change
  // the golden bytes.
  auto full_span_context = [] {
    SpanContext sc;
    for (int i = 0; i < 16; ++i) sc.TraceID.bytes[i] = static_cast<uint8_t>(i + 1);
    for (int i = 0; i < 8; ++i) sc.SpanID.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    sc.TraceFlags = 1;
    sc.TraceState = "k=v";
    sc.Remote = true;
    return sc;
  };
  cases.push_back({"span context with every field", [&] { return Proto(full_span_context()); },
                   [&] { return JSON(full_span_context()); },
                   B({0x28, 0x01, 0x22, 0x03, 'k', '=', 'v', 0x1D, 0x01, 0x00, 0x00, 0x00, 0x12, 0x08, 0xA0, 0xA1,
                      0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0x0A, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                      15, 16}),
                   R"({"traceID":"0102030405060708090a0b0c0d0e0f10","spanID":"a0a1a2a3a4a5a6a7","traceFlags":1,)"
                   R"("traceState":"k=v","remote":true})"});
  // The IP case is chosen but its pointer is null; both encoders treat that as no address at all.
  auto ip_without_address = [] {
    RequestContext rc;
    rc.ClientAddress.emplace<RequestContext::kClientAddressIP>(nullptr);
    return rc;
  };
  cases.push_back({"IP case without an address", [&] { return Proto(ip_without_address()); },
                   [&] { return JSON(ip_without_address()); }, "", "{}"});
  // Here the pointer is set and only the address is empty, so the case is written: 0x32 0x00 is
  // field 6 with length zero.
  auto empty_unix = [] {
    RequestContext rc;
    rc.ClientAddress.emplace<RequestContext::kClientAddressUnix>(new UnixAddr());
    return rc;
  };
  cases.push_back({"Unix case with an empty address", [&] { return Proto(empty_unix()); },
                   [&] { return JSON(empty_unix()); }, B({0x32, 0x00}), R"({"unix":{}})"});
  auto full_request_context = [] {
    RequestContext rc;
    rc.SpanContext.reset(new SpanContext());
    rc.SpanContext->Remote = true;
    rc.ClientMetadata.emplace_back();
    rc.ClientMetadata[0].Key = "k";
    auto ip = std::make_unique<IPAddr>();
    // The explicit length is needed because the address holds zero bytes, which would end a plain
    // C string after 0x7F.
    ip->IP = std::string("\x7f\x00\x00\x01", 4);
    ip->Zone = "eth0";
    rc.ClientAddress.emplace<RequestContext::kClientAddressIP>(std::move(ip));
    return rc;
  };
  // Lengths from the inside out: the address is 12 bytes (zone 2 + 4, IP 2 + 4), the metadata
  // entry 5 (an empty value in 2, the key in 3), the span context 6 (remote and two empty
  // identifiers in 2 each). In JSON the IP bytes are base64.
  cases.push_back({"request context with every field", [&] { return Proto(full_request_context()); },
                   [&] { return JSON(full_request_context()); },
                   B({0x1A, 0x0C, 0x12, 0x04, 'e', 't', 'h', '0', 0x0A, 0x04, 0x7F, 0x00, 0x00, 0x01, 0x12, 0x05, 0x12,
                      0x00, 0x0A, 0x01, 'k', 0x0A, 0x06, 0x28, 0x01, 0x12, 0x00, 0x0A, 0x00}),
                   R"({"spanContext":{"remote":true},"clientMetadata":[{"key":"k","value":{}}],)"
                   R"("iP":{"iP":"fwAAAQ==","zone":"eth0"}})"});
  // Negative enumeration values take ten bytes.
  auto negative_kind = [] {
    Span sp;
    sp.Kind = -1;
    return sp;
  };
  // The int32 is widened with its sign, so kind -1 looks like the 64-bit -1 above; JSON writes it
  // as a bare number.
  cases.push_back({"span kind -1", [&] { return Proto(negative_kind()); }, [&] { return JSON(negative_kind()); },
                   B({0x7A, 0x00, 0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x22, 0x00, 0x12,
                      0x00, 0x0A, 0x00}),
                   R"({"kind":-1,"status":{}})"});
  auto negative_severity = [] {
    LogRecord lr;
    lr.SeverityNumber = -1;
    return lr;
  };
  cases.push_back({"severity number -1", [&] { return Proto(negative_severity()); },
                   [&] { return JSON(negative_severity()); },
                   B({0x52, 0x00, 0x4A, 0x00, 0x2A, 0x00, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0x01}),
                   R"({"severityNumber":-1,"body":{}})"});
  // The case name is printed on a mismatch, since the byte strings alone are hard to tell apart.
  for (const auto& c : cases) {
    EXPECT_EQ(c.proto(), c.want_proto) << c.name;
    EXPECT_EQ(c.json(), c.want_json) << c.name;
  }
}

// Enumeration values outside the named ones, negative ones included, come back unchanged from
// both encodings.
TEST(Records, EnumerationValuesTravelUnchanged) {
  // The int32 minimum widens to 0xFFFFFFFF80000000, so it comes back right only if the sign is
  // extended on writing and the upper half dropped on reading.
  for (int32_t kind : {-1, 7, std::numeric_limits<int32_t>::min()}) {
    Span sp;
    sp.Kind = kind;
    sp.Status.Code = 9;
    Span from_proto;
    ASSERT_OK(from_proto.UnmarshalProto(Proto(sp)));
    EXPECT_EQ(from_proto.Kind, kind);
    EXPECT_EQ(from_proto.Status.Code, 9);
    Span from_json;
    EXPECT_EQ(FromJSON(&from_json, JSON(sp)), "");
    EXPECT_EQ(from_json.Kind, kind);
    EXPECT_EQ(from_json.Status.Code, 9);
  }
  // The same round trips for the severity of a log record.
  for (int32_t severity : {-1, 30, std::numeric_limits<int32_t>::min()}) {
    LogRecord lr;
    lr.SeverityNumber = severity;
    LogRecord from_proto;
    ASSERT_OK(from_proto.UnmarshalProto(Proto(lr)));
    EXPECT_EQ(from_proto.SeverityNumber, severity);
    LogRecord from_json;
    EXPECT_EQ(FromJSON(&from_json, JSON(lr)), "");
    EXPECT_EQ(from_json.SeverityNumber, severity);
  }
}

// A field number the record defines, sent with another wire type: decoding stops with the field's
// name. Each row sends one field with a wire type it does not have (and a well-formed payload of
// that type).
TEST(Records, WrongWireTypeNamesTheField) {
  // Encodes one field: the tag, then the smallest payload that is valid for the wire type. With a
  // malformed payload the decoder could fail for another reason and the test would prove less.
  auto field = [](uint32_t num, uint8_t wt) {
    std::string out;
    uint8_t buf[10];
    uint8_t* end = buf + sizeof buf;
    // The number is widened before the shift, so its top bits are not lost. Ten bytes hold the
    // longest varint.
    uint8_t* p = proto::EncodeVarint(end, (uint64_t{num} << 3) | wt);
    out.assign(reinterpret_cast<char*>(p), end - p);
    // A zero byte serves as the varint 0 and as the length 0; the fixed types need their full
    // eight or four bytes. The table has no group wire types, so none are handled.
    switch (wt) {
      case 0: out += B({0x00}); break;
      case 1: out += std::string(8, '\0'); break;
      case 2: out += B({0x00}); break;
      case 5: out += std::string(4, '\0'); break;
    }
    return out;
  };
  // The argument only supplies the record's type. The returned function makes a new record on each
  // call, so no row sees fields left by another.
  auto decode = [](auto record) {
    return [](const std::string& in) {
      decltype(record) r;
      return r.UnmarshalProto(in).Message();
    };
  };
  struct Row {
    const char* record;
    std::function<std::string(const std::string&)> decode;
    uint32_t num;
    uint8_t wt;
    const char* name;
  };
  const auto span = decode(Span());
  const auto event = decode(SpanEvent());
  const auto link = decode(SpanLink());
  const auto status = decode(Status());
  const auto log = decode(LogRecord());
  const auto scope_logs = decode(ScopeLogs());
  const auto resource_logs = decode(ResourceLogs());
  const auto logs_data = decode(LogsData());
  // The expected names are those the decoder reports, not the JSON keys. Field 16 of Span is sent
  // with two wrong types, a varint and a fixed64, and field 1000 covers a two-byte tag.
  const Row rows[] = {
      {"Span", span, 1, 0, "TraceId"},
      {"Span", span, 2, 0, "SpanId"},
      {"Span", span, 3, 0, "TraceState"},
      {"Span", span, 4, 5, "ParentSpanId"},
      {"Span", span, 5, 1, "Name"},
      {"Span", span, 6, 2, "Kind"},
      {"Span", span, 7, 0, "StartTimeUnixNano"},
      {"Span", span, 8, 5, "EndTimeUnixNano"},
      {"Span", span, 9, 0, "Attributes"},
      {"Span", span, 10, 2, "DroppedAttributesCount"},
      {"Span", span, 11, 0, "Events"},
      {"Span", span, 12, 1, "DroppedEventsCount"},
      {"Span", span, 13, 0, "Links"},
      {"Span", span, 14, 2, "DroppedLinksCount"},
      {"Span", span, 15, 0, "Status"},
      {"Span", span, 16, 0, "Flags"},
      {"Span", span, 16, 1, "Flags"},
      {"SpanEvent", event, 1, 0, "TimeUnixNano"},
      {"SpanEvent", event, 2, 0, "Name"},
      {"SpanEvent", event, 3, 0, "Attributes"},
      {"SpanEvent", event, 4, 2, "DroppedAttributesCount"},
      {"SpanLink", link, 1, 0, "TraceId"},
      {"SpanLink", link, 2, 0, "SpanId"},
      {"SpanLink", link, 3, 0, "TraceState"},
      {"SpanLink", link, 4, 0, "Attributes"},
      {"SpanLink", link, 5, 2, "DroppedAttributesCount"},
      {"SpanLink", link, 6, 0, "Flags"},
      {"Status", status, 2, 0, "Message"},
      {"Status", status, 3, 2, "Code"},
      {"LogRecord", log, 1, 0, "TimeUnixNano"},
      {"LogRecord", log, 2, 2, "SeverityNumber"},
      {"LogRecord", log, 3, 0, "SeverityText"},
      {"LogRecord", log, 5, 0, "Body"},
      {"LogRecord", log, 6, 0, "Attributes"},
      {"LogRecord", log, 7, 2, "DroppedAttributesCount"},
      {"LogRecord", log, 8, 0, "Flags"},
      {"LogRecord", log, 9, 0, "TraceId"},
      {"LogRecord", log, 10, 0, "SpanId"},
      {"LogRecord", log, 11, 5, "ObservedTimeUnixNano"},
      {"LogRecord", log, 12, 0, "EventName"},
      {"ScopeLogs", scope_logs, 1, 0, "Scope"},
      {"ScopeLogs", scope_logs, 2, 0, "LogRecords"},
      {"ScopeLogs", scope_logs, 3, 0, "SchemaUrl"},
      {"ResourceLogs", resource_logs, 1, 0, "Resource"},
      {"ResourceLogs", resource_logs, 2, 0, "ScopeLogs"},
      {"ResourceLogs", resource_logs, 3, 0, "SchemaUrl"},
      {"ResourceLogs", resource_logs, 1000, 0, "DeprecatedScopeLogs"},
      {"LogsData", logs_data, 1, 0, "ResourceLogs"},
  };
  for (const auto& r : rows) {
    // fmt prints a uint8_t as a number, so the wire type appears as a digit in the expected text,
    // not as a character.
    EXPECT_EQ(r.decode(field(r.num, r.wt)), fmt::format("proto: wrong wireType = {} for field {}", r.wt, r.name))
        << r.record << " field " << r.num;
  }
}

TEST(Records, ProtoDecodeRules) {
  {  // the later case wins
    AnyValue v;
    // 0x18 0x01 sets the int case to 1, then 0x0A 0x01 0x61 chooses the string case with "a".
    ASSERT_OK(v.UnmarshalProto(B({0x18, 0x01, 0x0A, 0x01, 0x61})));
    EXPECT_EQ(v.GetStringValue(), "a");
  }
  {  // two embedded values merge; scalars: last wins
    KeyValue kv;
    // In order: key "a", value int 1, an empty key, an empty value. The second key overwrites the
    // first, but the empty value has no field to merge and leaves int 1 in place.
    ASSERT_OK(kv.UnmarshalProto(B({0x0A, 0x01, 0x61, 0x12, 0x02, 0x18, 0x01, 0x0A, 0x00, 0x12, 0x00})));
    EXPECT_EQ(kv.Key, "");
    EXPECT_EQ(kv.Value.GetIntValue(), 1);
  }
  {  // appending to what is there
    // Decoding does not clear the record first: two attributes are there and the input adds one.
    Resource r;
    r.Attributes.emplace_back();
    r.Attributes.emplace_back();
    ASSERT_OK(r.UnmarshalProto(B({0x0A, 0x00})));
    EXPECT_EQ(r.Attributes.size(), 3u);
  }
  // Each entry decodes into a new record and must stop with exactly this text. Identifier lengths
  // are strict: 0x0F announces 15 bytes for a trace id, which needs 16, and 0x10 announces 16 for
  // a span id, which needs 8.
  struct Err {
    std::function<Error()> decode;
    const char* want;
  } errs[] = {
      {[] { return AnyValue().UnmarshalProto(B({0x12, 0x00})); }, "proto: wrong wireType = 2 for field BoolValue"},
      {[] { return Resource().UnmarshalProto(B({0x12, 0x00})); },
       "proto: wrong wireType = 2 for field DroppedAttributesCount"},
      {[] { return ScopeSpans().UnmarshalProto(B({0x10, 0x00})); }, "proto: wrong wireType = 0 for field Spans"},
      {[] { return ResourceSpans().UnmarshalProto(B({0x10, 0x00})); },
       "proto: wrong wireType = 0 for field ScopeSpans"},
      {[] { return Span().UnmarshalProto(B({0x0A, 0x0F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})); },
       "unmarshal: invalid TraceID length"},
      {[] { return Span().UnmarshalProto(B({0x12, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})); },
       "unmarshal: invalid SpanID length"},
      {[] { return Span().UnmarshalProto(B({0x2A, 0x05, 0x61})); }, "unexpected EOF"},
      {[] { return AnyValue().UnmarshalProto(B({0x00})); }, "proto: Link: illegal field=0 (tag=0, pos=1)"},
  };
  for (const auto& e : errs) EXPECT_EQ(e.decode().Message(), e.want);
}

// A decoded list is sized once, and its records (cut from shared blocks) live on wherever they
// are moved: past their list, their tree, and on other threads.
TEST(Records, DecodedListsAndTheirRecords) {
  {  // attributes written together: one reservation for all three
    // The input is a name, three empty attributes in a row and a kind. A capacity of exactly 3
    // shows that the run was counted first; growth by doubling would go 1, 2, 4.
    Span s;
    ASSERT_OK(s.UnmarshalProto(B({0x2A, 0x01, 0x61, 0x4A, 0x00, 0x4A, 0x00, 0x4A, 0x00, 0x30, 0x01})));
    EXPECT_EQ(s.Attributes.size(), 3u);
    EXPECT_EQ(s.Attributes.capacity(), 3u);
    EXPECT_EQ(s.Name, "a");
  }
  {  // attributes between other fields all arrive
    // The same field in three separate places: a count that stops at another field must not lose
    // the attributes after it.
    Span s;
    ASSERT_OK(s.UnmarshalProto(B({0x4A, 0x00, 0x2A, 0x01, 0x61, 0x4A, 0x00, 0x30, 0x01, 0x4A, 0x00})));
    EXPECT_EQ(s.Attributes.size(), 3u);
    EXPECT_EQ(s.Kind, 1);
  }
  {  // two lists of one record type in one record (field 2 and field 1000, interleaved)
    // Both lists hold ScopeSpans, so their records come from the same per-type run while the two
    // lists grow in turn.
    ResourceSpans rs;
    ASSERT_OK(rs.UnmarshalProto(B({0xC2, 0x3E, 0x00, 0x12, 0x00, 0xC2, 0x3E, 0x00, 0x12, 0x00})));
    EXPECT_EQ(rs.ScopeSpans.size(), 2u);
    EXPECT_EQ(rs.DeprecatedScopeSpans.size(), 2u);
    // no decoder is running any more: a record made now is made alone
    std::unique_ptr<ScopeSpans> after(NewScopeSpans());
    after->SchemaUrl = "x";
  }
  // 300 spans do not fit into one block of 16384 bytes, which would leave under 55 bytes for each,
  // so decoding has to go through several blocks.
  ScopeSpans src;
  for (int i = 0; i < 300; ++i) {
    auto& sp = src.Spans.emplace_back(NewSpan());
    // A name past the short-string size lives on the heap, so a record that is freed too early or
    // twice is more likely to show up.
    sp->Name = "span number " + std::to_string(i) + " with a name past the short-string size";
    sp->Attributes.emplace_back().Key = "k" + std::to_string(i);
  }
  const std::string bytes = Proto(src);
  auto decoded = std::make_unique<ScopeSpans>();
  ASSERT_OK(decoded->UnmarshalProto(bytes));
  ASSERT_EQ(decoded->Spans.size(), 300u);
  // The whole run was counted before the list grew, so there is no spare capacity.
  EXPECT_EQ(decoded->Spans.capacity(), 300u);

  ScopeSpans kept;
  // Only the pointers move; the spans stay in their blocks. Records 0 and 1 share the first block
  // (a block has at least four slots when that many records are expected), 150 lies in the middle
  // and 299 is the last.
  for (size_t i : {0u, 1u, 150u, 299u}) kept.Spans.push_back(std::move(decoded->Spans[i]));
  decoded.reset();  // the list and every record not moved out are gone
  ASSERT_EQ(kept.Spans.size(), 4u);
  // Index 2 of kept is span 150 and index 3 is span 299; both are read after their list is gone.
  EXPECT_EQ(kept.Spans[2]->Name, "span number 150 with a name past the short-string size");
  EXPECT_EQ(kept.Spans[3]->Attributes.at(0).Key, "k299");
  // Span 1 is destroyed on another thread, which drops a reference on the block it shares with
  // span 0. That block must stay alive.
  std::unique_ptr<Span> far = std::move(kept.Spans[1]);
  std::thread([&far] { far.reset(); }).join();
  // Reads span 0 in full after its neighbour went, and compares it with the source it was encoded
  // from.
  EXPECT_EQ(Proto(*kept.Spans[0]), Proto(*src.Spans[0]));

  // A list cut short by an error: the records decoded so far belong to the list, the rest of
  // the counted block is given back (checked by the leak detector).
  std::string cut = bytes.substr(0, bytes.size() / 2);
  // The spans are of nearly equal size, so half the bytes hold about half of them. The one that is
  // cut ends the decoding with an error, and the whole ones before it stay in the list.
  ScopeSpans partial;
  EXPECT_TRUE(partial.UnmarshalProto(cut));
  EXPECT_GT(partial.Spans.size(), 0u);
  EXPECT_LT(partial.Spans.size(), 300u);
}

TEST(Records, OneofMessageCaseKeptOnFailedDecode) {
  AnyValue v;
  // The int case is set beforehand, so that a failed switch to another case has something to
  // destroy.
  v.Value.emplace<AnyValue::kValueIntValue>(7);
  // an array case whose element is cut short
  Error e = v.UnmarshalProto(B({0x2A, 0x02, 0x0A, 0x05}));
  ASSERT_TRUE(e);
  // The array announces an element of 5 bytes with none left. The old value must survive, so a new
  // case may be put in place only after its payload has decoded.
  EXPECT_EQ(v.GetIntValue(), 7);
}

TEST(Records, DeepNestingFailsWithoutCrashing) {
  // 100,000 nested array values: 0x2A len [0x0A len [ ... ]], built back to front.
  const int depth = 100000;
  // A length comes before its content but is known only after it, so the encoding grows from the
  // innermost value outwards. Appending reversed bytes is cheap; inserting at the front would move
  // the whole string in each round.
  std::string rev;  // the encoding, reversed
  uint8_t lenbuf[10];
  for (int i = 0; i < depth; ++i) {
    // Each round wraps twice: as a list element (0x0A), then as an array value (0x2A). After the
    // first round rev is 00 0A 02 2A, which reads backwards as 2A 02 0A 00.
    for (uint8_t tag : {uint8_t{0x0A}, uint8_t{0x2A}}) {
      uint8_t* p = proto::EncodeVarint(lenbuf + 10, rev.size());
      // The varint goes in last byte first, to match the reversed order. The comparison uses q
      // before the step back, so the byte at p is still pushed.
      for (uint8_t* q = lenbuf + 10; q-- > p;) rev.push_back(static_cast<char>(*q));
      rev.push_back(static_cast<char>(tag));
    }
  }
  std::string inner(rev.rbegin(), rev.rend());
  AnyValue v;
  Error e = v.UnmarshalProto(inner);
  ASSERT_TRUE(e);
  // The decoder must give up at its depth limit of 128, long before the 100,000 levels could
  // exhaust the stack.
  EXPECT_TRUE(errors::Is(e, proto::ErrNestingTooDeep()));

  // The text only opens values and never closes them, so it is an error whatever the depth limit.
  // The test asks for some error in place of a crash, not for a particular one.
  std::string js;
  for (int i = 0; i < depth; ++i) js += R"({"arrayValue":{"values":[)";
  AnyValue jv;
  std::string msg = FromJSON(&jv, js);
  EXPECT_NE(msg, "");
}

TEST(Records, JSONReadAliasesAndEnums) {
  // Reading is lenient: snake_case keys, upper-case hex, an enumeration by name, a 64-bit time as
  // a bare number and NaN as a string are all accepted.
  Span s;
  EXPECT_EQ(FromJSON(&s, R"({"trace_id":"0102030405060708090A0B0C0D0E0F10","kind":"SPAN_KIND_SERVER",
      "status":{"code":2},"start_time_unix_nano":42,"attributes":[{"key":"a","value":{"doubleValue":"NaN"}}]})"),
            "");
  EXPECT_EQ(s.TraceId.Hex(), "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(s.Kind, 2);
  EXPECT_EQ(s.Status.Code, 2);
  EXPECT_EQ(s.StartTimeUnixNano, 42u);
  ASSERT_EQ(s.Attributes.size(), 1u);
  // NaN is not equal to itself, so it has to be checked with isnan.
  EXPECT_TRUE(std::isnan(s.Attributes[0].Value.GetDoubleValue()));
  // Writing has one form only: camelCase keys, lower-case hex, the kind as a number and the time
  // as a quoted string.
  EXPECT_EQ(JSON(s),
            R"({"traceId":"0102030405060708090a0b0c0d0e0f10","kind":2,"startTimeUnixNano":"42",)"
            R"("attributes":[{"key":"a","value":{"doubleValue":"NaN"}}],"status":{"code":2}})");

  // Two bytes of hex where a trace id needs 16. The message is searched for, since the full text
  // may hold more around it.
  Span bad;
  EXPECT_NE(FromJSON(&bad, R"({"traceId":"0102"})").find("ID.UnmarshalJSONIter: length mismatch"), std::string::npos);
  KeyValue kv;
  EXPECT_EQ(FromJSON(&kv, R"({"key_strindex":3})"), "");
  EXPECT_EQ(kv.KeyStrindex, 3);
  RequestContext rc;
  // The port is accepted as a quoted number, and the empty trace id is read as no identifier, not
  // as a wrong length.
  EXPECT_EQ(FromJSON(&rc, R"({"tCP":{"iP":"fwAAAQ==","port":"4317"},"spanContext":{"traceID":"","remote":true}})"),
            "");
  // An assertion that stops the test, because the next lines dereference the address.
  ASSERT_NE(rc.GetTCP(), nullptr);
  EXPECT_EQ(rc.GetTCP()->Port, 4317);
  EXPECT_EQ(rc.GetTCP()->IP, std::string("\x7f\x00\x00\x01", 4));
  EXPECT_TRUE(rc.SpanContext->Remote);
}

TEST(Records, RequestContextDecoding) {
  {  // a later address case replaces an earlier one
    RequestContext rc;
    // A TCP address with port 443 (field 4), then a Unix address named "s" (field 6).
    ASSERT_OK(rc.UnmarshalProto(B({0x22, 0x03, 0x10, 0xBB, 0x03, 0x32, 0x03, 0x0A, 0x01, 's'})));
    EXPECT_EQ(rc.GetTCP(), nullptr);
    ASSERT_NE(rc.GetUnix(), nullptr);
    EXPECT_EQ(rc.GetUnix()->Name, "s");
    // Written again, only the Unix address is left; the replaced one leaves no trace.
    EXPECT_EQ(Proto(rc), B({0x32, 0x03, 0x0A, 0x01, 's'}));
  }
  {  // a case whose address does not decode is not set; the earlier case stays
    RequestContext rc;
    // The TCP address with port 1 is whole. In the UDP address after it the port's only byte,
    // 0xFF, says that more follows, but the payload ends there.
    Error e = rc.UnmarshalProto(B({0x22, 0x02, 0x10, 0x01, 0x2A, 0x02, 0x10, 0xFF}));
    EXPECT_EQ(e.Message(), "unexpected EOF");
    ASSERT_NE(rc.GetTCP(), nullptr);
    EXPECT_EQ(rc.GetTCP()->Port, 1);
    EXPECT_EQ(rc.GetUDP(), nullptr);
  }
  {  // a port of ten bytes is the negative 64-bit value
    TCPAddr a;
    // 0xFE carries the low seven bits 0x7E and the remaining bytes are all ones up to bit 63,
    // which is -2 in two's complement.
    ASSERT_OK(a.UnmarshalProto(B({0x10, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})));
    EXPECT_EQ(a.Port, -2);
  }
  // Bad input for the request context and its parts. The tag gives field and type: 0x18 is field 3
  // as a varint, 0x35 is field 6 as a fixed32. The last entry has ten bytes that all announce
  // another one, so it overflows before the eleventh matters.
  struct Err {
    const char* name;
    std::function<Error()> decode;
    const char* want;
  } errs[] = {
      {"trace id of 15 bytes", [] { return SpanContext().UnmarshalProto(B({0x0A, 0x0F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})); },
       "unmarshal: invalid TraceID length"},
      {"span id of 16 bytes",
       [] { return SpanContext().UnmarshalProto(B({0x12, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})); },
       "unmarshal: invalid SpanID length"},
      {"flags with 3 bytes left", [] { return SpanContext().UnmarshalProto(B({0x1D, 0x01, 0x00, 0x00})); },
       "unexpected EOF"},
      {"flags as a varint", [] { return SpanContext().UnmarshalProto(B({0x18, 0x01})); },
       "proto: wrong wireType = 0 for field TraceFlags"},
      {"remote as bytes", [] { return SpanContext().UnmarshalProto(B({0x2A, 0x00})); },
       "proto: wrong wireType = 2 for field Remote"},
      {"IP case as a varint", [] { return RequestContext().UnmarshalProto(B({0x18, 0x00})); },
       "proto: wrong wireType = 0 for field IP"},
      {"Unix case as fixed32", [] { return RequestContext().UnmarshalProto(B({0x35, 0, 0, 0, 0})); },
       "proto: wrong wireType = 5 for field Unix"},
      {"port as bytes", [] { return UDPAddr().UnmarshalProto(B({0x12, 0x00})); },
       "proto: wrong wireType = 2 for field Port"},
      {"net as a varint", [] { return UnixAddr().UnmarshalProto(B({0x10, 0x00})); },
       "proto: wrong wireType = 0 for field Net"},
      {"port of eleven bytes",
       [] { return TCPAddr().UnmarshalProto(B({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})); },
       "proto: integer overflow"},
  };
  for (const auto& e : errs) EXPECT_EQ(e.decode().Message(), e.want) << e.name;

  // JSON: only the keys with their capitals name the address cases and the IP field.
  struct JSONCase {
    // want_case is the index of the chosen address; 0 means none. A key in the wrong case is
    // skipped without an error: "ip" inside "tCP" still chooses TCP but leaves its IP empty. With
    // two addresses in one object the later one wins.
    const char* in;
    size_t want_case;
    std::string want_ip;
  } json_cases[] = {
      {R"({"iP":{"iP":"fwAAAQ=="}})", RequestContext::kClientAddressIP, std::string("\x7f\x00\x00\x01", 4)},
      {R"({"ip":{"iP":"fwAAAQ=="}})", 0, ""},
      {R"({"IP":{"iP":"fwAAAQ=="}})", 0, ""},
      {R"({"tCP":{"ip":"fwAAAQ==","port":"1"}})", RequestContext::kClientAddressTCP, ""},
      {R"({"tcp":{"port":"1"}})", 0, ""},
      {R"({"uDP":{"port":1},"unix":{"name":"s"}})", RequestContext::kClientAddressUnix, ""},
  };
  for (const auto& c : json_cases) {
    RequestContext rc;
    EXPECT_EQ(FromJSON(&rc, c.in), "") << c.in;
    EXPECT_EQ(rc.ClientAddress.index(), c.want_case) << c.in;
    const IPAddr* ip = rc.GetIP();
    const TCPAddr* tcp = rc.GetTCP();
    // Takes the IP from whichever case is set, or an empty text when neither the IP nor the TCP
    // case is.
    EXPECT_EQ(ip != nullptr ? ip->IP : tcp != nullptr ? tcp->IP : "", c.want_ip) << c.in;
  }
  RequestContext strict;
  // With the strict flag the skipped key becomes an error. rfind with position 0 returns 0 only if
  // the message starts with this text.
  EXPECT_EQ(FromJSON(&strict, R"({"ip":{}})", true).rfind(R"(UnmarshalJSON: unknown field "ip")", 0), 0u);
  TCPAddr strict_addr;
  EXPECT_EQ(FromJSON(&strict_addr, R"({"ip":""})", true).rfind(R"(UnmarshalJSON: unknown field "ip")", 0), 0u);
}

// Identifier payloads and texts: lengths, letter case, and the decoder's errors.
TEST(Records, IdentifierEncodings) {
  // Also supplies shorter and longer identifiers: a prefix of it, or the whole with one more byte.
  const std::string tid = B({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  // A trace id takes 16 bytes, a span id 8, and either may have length 0, which is valid and means
  // empty. These rows check only the error.
  struct ProtoCase {
    const char* name;
    std::string in;
    const char* want_error;
  } proto_cases[] = {
      {"trace id of 16 bytes", B({0x0A, 0x10}) + tid, ""},
      {"trace id of 15 bytes", B({0x0A, 0x0F}) + tid.substr(0, 15), "unmarshal: invalid TraceID length"},
      {"trace id of 17 bytes", B({0x0A, 0x11}) + tid + B({17}), "unmarshal: invalid TraceID length"},
      {"parent span id of 16 bytes", B({0x22, 0x10}) + tid, "unmarshal: invalid SpanID length"},
      {"span id of 0 bytes clears an earlier one", B({0x12, 0x08}) + tid.substr(0, 8) + B({0x12, 0x00}), ""},
      {"trace id of 0 bytes clears an earlier one", B({0x0A, 0x10}) + tid + B({0x0A, 0x00}), ""},
  };
  for (const auto& c : proto_cases) {
    Span sp;
    EXPECT_EQ(sp.UnmarshalProto(c.in).Message(), c.want_error) << c.name;
  }
  Span cleared;
  // Sets the span id and clears it, then does the same with the trace id, so a decoder that
  // ignored a zero length would leave the old bytes in place.
  ASSERT_OK(cleared.UnmarshalProto(B({0x12, 0x08}) + tid.substr(0, 8) + B({0x12, 0x00, 0x0A, 0x10}) + tid +
                                   B({0x0A, 0x00})));
  EXPECT_TRUE(cleared.SpanId.IsEmpty());
  EXPECT_TRUE(cleared.TraceId.IsEmpty());

  // Texts under the trace identifier (16 bytes) and the span identifier (8 bytes).
  struct TextCase {
    // The length is checked in whole bytes first: 31 digits make 15 and fail with nothing stored,
    // while 33 digits make 16, pass, and fail only on the odd digit after all 16 bytes are stored.
    // A bad digit keeps the bytes before it: "01020304g5..." leaves 01020304 followed by zeros. An
    // invalid final character is reported in preference to the odd length.
    const char* json;
    std::string want_trace;  // hex of the identifier after reading
    std::string want_span;
    const char* want_error;  // the recorded error's start; "" for none
  } text_cases[] = {
      {R"({"traceId":"0102030405060708090a0b0c0d0e0f10"})", "0102030405060708090a0b0c0d0e0f10", "", ""},
      {R"({"traceId":"0102030405060708090A0B0C0D0E0F10"})", "0102030405060708090a0b0c0d0e0f10", "", ""},
      {R"({"traceId":""})", "", "", ""},
      {R"({"traceId":"0102030405060708090a0b0c0d0e0f"})", "", "", "ID.UnmarshalJSONIter: length mismatch"},
      {R"({"traceId":"0102030405060708090a0b0c0d0e0f1"})", "", "", "ID.UnmarshalJSONIter: length mismatch"},
      {R"({"traceId":"0102030405060708090a0b0c0d0e0f101"})", "0102030405060708090a0b0c0d0e0f10", "",
       "ID.UnmarshalJSONIter: encoding/hex: odd length hex string"},
      {R"({"traceId":"0102030405060708090a0b0c0d0e0f10g"})", "0102030405060708090a0b0c0d0e0f10", "",
       "ID.UnmarshalJSONIter: encoding/hex: invalid byte: U+0067 'g'"},
      {R"({"traceId":"01020304g5060708090a0b0c0d0e0f10"})", "01020304000000000000000000000000", "",
       "ID.UnmarshalJSONIter: encoding/hex: invalid byte: U+0067 'g'"},
      {R"({"traceId":"0102030405060708090a0b0c0d0e0f1g"})", "0102030405060708090a0b0c0d0e0f00", "",
       "ID.UnmarshalJSONIter: encoding/hex: invalid byte: U+0067 'g'"},
      {R"({"spanId":"a0a1a2a3a4a5a6a7"})", "", "a0a1a2a3a4a5a6a7", ""},
      {R"({"span_id":"A0A1A2A3A4A5A6A7"})", "", "a0a1a2a3a4a5a6a7", ""},
      {R"({"spanId":"a0a1a2a3a4a5a6a"})", "", "", "ID.UnmarshalJSONIter: length mismatch"},
      {R"({"spanId":"a0a1a2a3a4a5a6a7a"})", "", "a0a1a2a3a4a5a6a7",
       "ID.UnmarshalJSONIter: encoding/hex: odd length hex string"},
      {R"({"spanId":"a0a1a2a3a4a5a6 7"})", "", "a0a1a2a3a4a5a600",
       "ID.UnmarshalJSONIter: encoding/hex: invalid byte: U+0020 ' '"},
  };
  for (const auto& c : text_cases) {
    Span sp;
    const std::string err = FromJSON(&sp, c.json);
    // Only the start is compared, since the recorded error may go on after the expected part.
    EXPECT_EQ(err.substr(0, std::string(c.want_error).size()), c.want_error) << c.json << ": " << err;
    // An empty prefix matches every message, so success needs this exact check.
    if (*c.want_error == '\0') {
      EXPECT_EQ(err, "") << c.json;
    }
    // The identifiers are checked after errors too. An empty one prints as an empty string, not as
    // zeros.
    EXPECT_EQ(sp.TraceId.String(), c.want_trace) << c.json;
    EXPECT_EQ(sp.SpanId.String(), c.want_span) << c.json;
  }
  // Written back, a text read in upper case is lower case.
  Span upper;
  EXPECT_EQ(FromJSON(&upper, R"({"traceId":"0102030405060708090A0B0C0D0E0F10"})"), "");
  EXPECT_EQ(JSON(upper), R"({"traceId":"0102030405060708090a0b0c0d0e0f10","status":{}})");
}

// Lifecycle: copies, list copies and deletion, with the pooling gate in either position.
TEST(Records, CopyRules) {
  Span src;
  src.Name = "n";
  src.Attributes.emplace_back();
  src.Attributes[0].Key = "a";
  src.Events.emplace_back(NewSpanEvent());
  src.Events[0]->Name = "e";
  // Copying a record onto itself must return it unharmed, not clear it before reading.
  EXPECT_EQ(CopySpan(&src, &src), &src);
  Span dst;
  // A null source yields null, whatever the destination.
  EXPECT_EQ(CopySpan(&dst, nullptr), nullptr);
  // With a null destination the copy goes into a new record, which the caller owns.
  std::unique_ptr<Span> fresh(CopySpan(nullptr, &src));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(Proto(*fresh), Proto(src));

  // A pointer list of 2 copied into one of length 5 and capacity 5.
  std::vector<std::unique_ptr<SpanEvent>> two, five;
  for (int i = 0; i < 2; ++i) two.emplace_back(NewSpanEvent());
  five.reserve(5);
  for (int i = 0; i < 5; ++i) five.emplace_back(NewSpanEvent());
  // Remembers the first record's address, to tell reuse from replacement after the copy.
  SpanEvent* first = five[0].get();
  CopySpanEventPtrSlice(five, two);
  EXPECT_EQ(five.size(), 2u);
  EXPECT_EQ(five.capacity(), 5u);
  EXPECT_EQ(five[0].get(), first);  // destination records are reused
  // release gives up ownership before the record is deleted, so the list's own destructor finds
  // null pointers and does not delete it again.
  for (auto& e : five) DeleteSpanEvent(e.release(), true);
  for (auto& e : two) DeleteSpanEvent(e.release(), true);

  // A value list of 3 copied into one of capacity 2 gets new storage of exactly 3.
  std::vector<KeyValue> three(3), small;
  // A capacity of 2 is too small for three values, which forces the copy to allocate.
  small.reserve(2);
  CopyKeyValueSlice(small, three);
  EXPECT_EQ(small.size(), 3u);
  EXPECT_EQ(small.capacity(), 3u);

  // Copying bytes gives an independent copy.
  AnyValue b;
  b.Value.emplace<AnyValue::kValueBytesValue>("xy");
  AnyValue bc;
  CopyAnyValue(&bc, &b);
  // Changing the copy must not reach the source, which would happen if both shared one buffer.
  std::get<AnyValue::kValueBytesValue>(bc.Value)[0] = 'z';
  EXPECT_EQ(b.GetBytesValue(), "xy");
}

TEST(Records, DeleteWithPoolingReturnsRecords) {
  // With the gate off, deleted records do not go to the pool and the counts below would not hold.
  if (!UseProtoPooling()) GTEST_SKIP() << "pooling gate is off";
  Span* s = NewSpan();
  s->Events.emplace_back(NewSpanEvent());
  s->Events.emplace_back(NewSpanEvent());
  s->Events[0]->Name = "dirty";
  // The pool belongs to the thread and may already hold events from earlier tests, so the test
  // compares with the count before.
  size_t before = Pool<SpanEvent>::CachedOnThisThread();
  // Deleting the span also returns its two events, hence the count of 2 more.
  DeleteSpan(s, true);
  EXPECT_EQ(Pool<SpanEvent>::CachedOnThisThread(), before + 2);
  // Taken from the pool, where one of the records was named "dirty" when it was deleted.
  SpanEvent* again = NewSpanEvent();
  EXPECT_EQ(again->Name, "");  // pooled records come back zeroed
  DeleteSpanEvent(again, true);
}

TEST(State, ReferenceCountingAndFlags) {
  // A new State starts with one reference. Ref makes it two, the first Unref leaves one and
  // returns false, and the second reaches zero and returns true, which tells the caller that it
  // was the last.
  State s;
  EXPECT_EQ(s.refs(), 1);
  s.Ref();
  EXPECT_FALSE(s.Unref());
  EXPECT_TRUE(s.Unref());
  // One Unref too many ends the process. EXPECT_DEATH runs the statement in a child process, so
  // the count here is not changed by it.
  EXPECT_DEATH(s.Unref(), "Cannot unref freed data");
  State t;
  // Only the first call returns true, so a caller learns whether it was the one to take ownership.
  EXPECT_TRUE(t.MarkPipelineOwned());
  EXPECT_FALSE(t.MarkPipelineOwned());
  EXPECT_FALSE(t.IsReadOnly());
  // Marking twice is allowed and changes nothing more; from then on AssertMutable ends the
  // process.
  t.MarkReadOnly();
  t.MarkReadOnly();
  EXPECT_TRUE(t.IsReadOnly());
  EXPECT_DEATH(t.AssertMutable(), "invalid access to shared data");
}

}  // namespace
}  // namespace kes::pdata::internal
