#include "core/pdata/internal/records.h"

#include <gtest/gtest.h>

#include <cmath>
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
    cases.push_back({"empty AnyValue", [] { return Proto(AnyValue()); }, [] { return JSON(AnyValue()); }, "", "{}"});
    cases.push_back({"empty KeyValue", [] { return Proto(KeyValue()); }, [] { return JSON(KeyValue()); },
                     B({0x12, 0x00}), R"({"value":{}})"});
    cases.push_back({"KeyValue k=5", [&] { return Proto(kv_int()); }, [&] { return JSON(kv_int()); },
                     B({0x12, 0x02, 0x18, 0x05, 0x0A, 0x01, 0x6B}), R"({"key":"k","value":{"intValue":"5"}})"});
  }
  auto zero_int = [] {
    AnyValue v;
    v.Value.emplace<AnyValue::kValueIntValue>(0);
    return v;
  };
  cases.push_back({"int 0", [&] { return Proto(zero_int()); }, [&] { return JSON(zero_int()); }, B({0x18, 0x00}),
                   R"({"intValue":"0"})"});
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
  auto resource = [] {
    Resource r;
    r.DroppedAttributesCount = 3;
    r.Attributes.emplace_back();
    return r;
  };
  cases.push_back({"resource with count", [&] { return Proto(resource()); }, [&] { return JSON(resource()); },
                   B({0x10, 0x03, 0x0A, 0x02, 0x12, 0x00}), R"({"attributes":[{"value":{}}],"droppedAttributesCount":3})"});
  auto entity = [] {
    EntityRef e;
    e.IdKeys.emplace_back();
    return e;
  };
  cases.push_back({"entity ref with empty id key", [&] { return Proto(entity()); }, [&] { return JSON(entity()); },
                   B({0x1A, 0x00}), R"({"idKeys":[""]})"});
  cases.push_back({"empty span", [] { return Proto(Span()); }, [] { return JSON(Span()); },
                   B({0x7A, 0x00, 0x22, 0x00, 0x12, 0x00, 0x0A, 0x00}), R"({"status":{}})"});
  auto scope_one_span = [] {
    ScopeSpans ss;
    ss.Spans.emplace_back(new Span());
    return ss;
  };
  cases.push_back({"scope spans with one empty span", [&] { return Proto(scope_one_span()); },
                   [&] { return JSON(scope_one_span()); },
                   B({0x12, 0x08, 0x7A, 0x00, 0x22, 0x00, 0x12, 0x00, 0x0A, 0x00, 0x0A, 0x00}),
                   R"({"scope":{},"spans":[{"status":{}}]})"});
  auto deprecated = [] {
    ResourceSpans rs;
    rs.DeprecatedScopeSpans.emplace_back(new ScopeSpans());
    return rs;
  };
  cases.push_back({"deprecated scope spans", [&] { return Proto(deprecated()); }, [&] { return JSON(deprecated()); },
                   B({0xC2, 0x3E, 0x02, 0x0A, 0x00, 0x0A, 0x00}),
                   R"({"resource":{},"deprecatedScopeSpans":[{"scope":{}}]})"});
  cases.push_back({"empty span context", [] { return Proto(SpanContext()); }, [] { return JSON(SpanContext()); },
                   B({0x12, 0x00, 0x0A, 0x00}), "{}"});
  cases.push_back({"empty request context", [] { return Proto(RequestContext()); },
                   [] { return JSON(RequestContext()); }, "", "{}"});
  auto negative_partial = [] {
    ExportTracePartialSuccess p;
    p.RejectedSpans = -1;
    return p;
  };
  cases.push_back({"negative rejected count", [&] { return Proto(negative_partial()); },
                   [&] { return JSON(negative_partial()); },
                   B({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), R"({"rejectedSpans":"-1"})"});
  cases.push_back({"empty response", [] { return Proto(ExportTraceServiceResponse()); },
                   [] { return JSON(ExportTraceServiceResponse()); }, B({0x0A, 0x00}), R"({"partialSuccess":{}})"});
  cases.push_back({"empty log record", [] { return Proto(LogRecord()); }, [] { return JSON(LogRecord()); },
                   B({0x52, 0x00, 0x4A, 0x00, 0x2A, 0x00}), R"({"body":{}})"});
  for (const auto& c : cases) {
    EXPECT_EQ(c.proto(), c.want_proto) << c.name;
    EXPECT_EQ(c.json(), c.want_json) << c.name;
  }
}

TEST(Records, ProtoDecodeRules) {
  {  // the later case wins
    AnyValue v;
    ASSERT_OK(v.UnmarshalProto(B({0x18, 0x01, 0x0A, 0x01, 0x61})));
    EXPECT_EQ(v.GetStringValue(), "a");
  }
  {  // two embedded values merge; scalars: last wins
    KeyValue kv;
    ASSERT_OK(kv.UnmarshalProto(B({0x0A, 0x01, 0x61, 0x12, 0x02, 0x18, 0x01, 0x0A, 0x00, 0x12, 0x00})));
    EXPECT_EQ(kv.Key, "");
    EXPECT_EQ(kv.Value.GetIntValue(), 1);
  }
  {  // appending to what is there
    Resource r;
    r.Attributes.emplace_back();
    r.Attributes.emplace_back();
    ASSERT_OK(r.UnmarshalProto(B({0x0A, 0x00})));
    EXPECT_EQ(r.Attributes.size(), 3u);
  }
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
    Span s;
    ASSERT_OK(s.UnmarshalProto(B({0x2A, 0x01, 0x61, 0x4A, 0x00, 0x4A, 0x00, 0x4A, 0x00, 0x30, 0x01})));
    EXPECT_EQ(s.Attributes.size(), 3u);
    EXPECT_EQ(s.Attributes.capacity(), 3u);
    EXPECT_EQ(s.Name, "a");
  }
  {  // attributes between other fields all arrive
    Span s;
    ASSERT_OK(s.UnmarshalProto(B({0x4A, 0x00, 0x2A, 0x01, 0x61, 0x4A, 0x00, 0x30, 0x01, 0x4A, 0x00})));
    EXPECT_EQ(s.Attributes.size(), 3u);
    EXPECT_EQ(s.Kind, 1);
  }
  {  // two lists of one record type in one record (field 2 and field 1000, interleaved)
    ResourceSpans rs;
    ASSERT_OK(rs.UnmarshalProto(B({0xC2, 0x3E, 0x00, 0x12, 0x00, 0xC2, 0x3E, 0x00, 0x12, 0x00})));
    EXPECT_EQ(rs.ScopeSpans.size(), 2u);
    EXPECT_EQ(rs.DeprecatedScopeSpans.size(), 2u);
    // no decoder is running any more: a record made now is made alone
    std::unique_ptr<ScopeSpans> after(NewScopeSpans());
    after->SchemaUrl = "x";
  }
  ScopeSpans src;
  for (int i = 0; i < 300; ++i) {
    auto& sp = src.Spans.emplace_back(NewSpan());
    sp->Name = "span number " + std::to_string(i) + " with a name past the short-string size";
    sp->Attributes.emplace_back().Key = "k" + std::to_string(i);
  }
  const std::string bytes = Proto(src);
  auto decoded = std::make_unique<ScopeSpans>();
  ASSERT_OK(decoded->UnmarshalProto(bytes));
  ASSERT_EQ(decoded->Spans.size(), 300u);
  EXPECT_EQ(decoded->Spans.capacity(), 300u);

  ScopeSpans kept;
  for (size_t i : {0u, 1u, 150u, 299u}) kept.Spans.push_back(std::move(decoded->Spans[i]));
  decoded.reset();  // the list and every record not moved out are gone
  ASSERT_EQ(kept.Spans.size(), 4u);
  EXPECT_EQ(kept.Spans[2]->Name, "span number 150 with a name past the short-string size");
  EXPECT_EQ(kept.Spans[3]->Attributes.at(0).Key, "k299");
  std::unique_ptr<Span> far = std::move(kept.Spans[1]);
  std::thread([&far] { far.reset(); }).join();
  EXPECT_EQ(Proto(*kept.Spans[0]), Proto(*src.Spans[0]));

  // A list cut short by an error: the records decoded so far belong to the list, the rest of
  // the counted block is given back (checked by the leak detector).
  std::string cut = bytes.substr(0, bytes.size() / 2);
  ScopeSpans partial;
  EXPECT_TRUE(partial.UnmarshalProto(cut));
  EXPECT_GT(partial.Spans.size(), 0u);
  EXPECT_LT(partial.Spans.size(), 300u);
}

TEST(Records, OneofMessageCaseKeptOnFailedDecode) {
  AnyValue v;
  v.Value.emplace<AnyValue::kValueIntValue>(7);
  // an array case whose element is cut short
  Error e = v.UnmarshalProto(B({0x2A, 0x02, 0x0A, 0x05}));
  ASSERT_TRUE(e);
  EXPECT_EQ(v.GetIntValue(), 7);
}

TEST(Records, DeepNestingFailsWithoutCrashing) {
  // 100,000 nested array values: 0x2A len [0x0A len [ ... ]], built back to front.
  const int depth = 100000;
  std::string rev;  // the encoding, reversed
  uint8_t lenbuf[10];
  for (int i = 0; i < depth; ++i) {
    for (uint8_t tag : {uint8_t{0x0A}, uint8_t{0x2A}}) {
      uint8_t* p = proto::EncodeVarint(lenbuf + 10, rev.size());
      for (uint8_t* q = lenbuf + 10; q-- > p;) rev.push_back(static_cast<char>(*q));
      rev.push_back(static_cast<char>(tag));
    }
  }
  std::string inner(rev.rbegin(), rev.rend());
  AnyValue v;
  Error e = v.UnmarshalProto(inner);
  ASSERT_TRUE(e);
  EXPECT_TRUE(errors::Is(e, proto::ErrNestingTooDeep()));

  std::string js;
  for (int i = 0; i < depth; ++i) js += R"({"arrayValue":{"values":[)";
  AnyValue jv;
  std::string msg = FromJSON(&jv, js);
  EXPECT_NE(msg, "");
}

TEST(Records, JSONReadAliasesAndEnums) {
  Span s;
  EXPECT_EQ(FromJSON(&s, R"({"trace_id":"0102030405060708090A0B0C0D0E0F10","kind":"SPAN_KIND_SERVER",
      "status":{"code":2},"start_time_unix_nano":42,"attributes":[{"key":"a","value":{"doubleValue":"NaN"}}]})"),
            "");
  EXPECT_EQ(s.TraceId.Hex(), "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(s.Kind, 2);
  EXPECT_EQ(s.Status.Code, 2);
  EXPECT_EQ(s.StartTimeUnixNano, 42u);
  ASSERT_EQ(s.Attributes.size(), 1u);
  EXPECT_TRUE(std::isnan(s.Attributes[0].Value.GetDoubleValue()));
  EXPECT_EQ(JSON(s),
            R"({"traceId":"0102030405060708090a0b0c0d0e0f10","kind":2,"startTimeUnixNano":"42",)"
            R"("attributes":[{"key":"a","value":{"doubleValue":"NaN"}}],"status":{"code":2}})");

  Span bad;
  EXPECT_NE(FromJSON(&bad, R"({"traceId":"0102"})").find("ID.UnmarshalJSONIter: length mismatch"), std::string::npos);
  KeyValue kv;
  EXPECT_EQ(FromJSON(&kv, R"({"key_strindex":3})"), "");
  EXPECT_EQ(kv.KeyStrindex, 3);
  RequestContext rc;
  EXPECT_EQ(FromJSON(&rc, R"({"tCP":{"iP":"fwAAAQ==","port":"4317"},"spanContext":{"traceID":"","remote":true}})"),
            "");
  ASSERT_NE(rc.GetTCP(), nullptr);
  EXPECT_EQ(rc.GetTCP()->Port, 4317);
  EXPECT_EQ(rc.GetTCP()->IP, std::string("\x7f\x00\x00\x01", 4));
  EXPECT_TRUE(rc.SpanContext->Remote);
}

// Lifecycle: copies, list copies and deletion, with the pooling gate in either position.
TEST(Records, CopyRules) {
  Span src;
  src.Name = "n";
  src.Attributes.emplace_back();
  src.Attributes[0].Key = "a";
  src.Events.emplace_back(NewSpanEvent());
  src.Events[0]->Name = "e";
  EXPECT_EQ(CopySpan(&src, &src), &src);
  Span dst;
  EXPECT_EQ(CopySpan(&dst, nullptr), nullptr);
  std::unique_ptr<Span> fresh(CopySpan(nullptr, &src));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(Proto(*fresh), Proto(src));

  // A pointer list of 2 copied into one of length 5 and capacity 5.
  std::vector<std::unique_ptr<SpanEvent>> two, five;
  for (int i = 0; i < 2; ++i) two.emplace_back(NewSpanEvent());
  five.reserve(5);
  for (int i = 0; i < 5; ++i) five.emplace_back(NewSpanEvent());
  SpanEvent* first = five[0].get();
  CopySpanEventPtrSlice(five, two);
  EXPECT_EQ(five.size(), 2u);
  EXPECT_EQ(five.capacity(), 5u);
  EXPECT_EQ(five[0].get(), first);  // destination records are reused
  for (auto& e : five) DeleteSpanEvent(e.release(), true);
  for (auto& e : two) DeleteSpanEvent(e.release(), true);

  // A value list of 3 copied into one of capacity 2 gets new storage of exactly 3.
  std::vector<KeyValue> three(3), small;
  small.reserve(2);
  CopyKeyValueSlice(small, three);
  EXPECT_EQ(small.size(), 3u);
  EXPECT_EQ(small.capacity(), 3u);

  // Copying bytes gives an independent copy.
  AnyValue b;
  b.Value.emplace<AnyValue::kValueBytesValue>("xy");
  AnyValue bc;
  CopyAnyValue(&bc, &b);
  std::get<AnyValue::kValueBytesValue>(bc.Value)[0] = 'z';
  EXPECT_EQ(b.GetBytesValue(), "xy");
}

TEST(Records, DeleteWithPoolingReturnsRecords) {
  if (!UseProtoPooling()) GTEST_SKIP() << "pooling gate is off";
  Span* s = NewSpan();
  s->Events.emplace_back(NewSpanEvent());
  s->Events.emplace_back(NewSpanEvent());
  s->Events[0]->Name = "dirty";
  size_t before = Pool<SpanEvent>::CachedOnThisThread();
  DeleteSpan(s, true);
  EXPECT_EQ(Pool<SpanEvent>::CachedOnThisThread(), before + 2);
  SpanEvent* again = NewSpanEvent();
  EXPECT_EQ(again->Name, "");  // pooled records come back zeroed
  DeleteSpanEvent(again, true);
}

TEST(State, ReferenceCountingAndFlags) {
  State s;
  EXPECT_EQ(s.refs(), 1);
  s.Ref();
  EXPECT_FALSE(s.Unref());
  EXPECT_TRUE(s.Unref());
  EXPECT_DEATH(s.Unref(), "Cannot unref freed data");
  State t;
  EXPECT_TRUE(t.MarkPipelineOwned());
  EXPECT_FALSE(t.MarkPipelineOwned());
  EXPECT_FALSE(t.IsReadOnly());
  t.MarkReadOnly();
  t.MarkReadOnly();
  EXPECT_TRUE(t.IsReadOnly());
  EXPECT_DEATH(t.AssertMutable(), "invalid access to shared data");
}

}  // namespace
}  // namespace kes::pdata::internal
