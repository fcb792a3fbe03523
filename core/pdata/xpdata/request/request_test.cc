/*
 * Checks the record format byte by byte and through round trips. Some tests compare or hand-build
 * raw bytes, which pins the layout of version, data and context; others marshal a tree with a
 * context and look at what the matching Unmarshal function gives back. Failing inputs are of two
 * kinds: those that CheckFormat refuses and those that fail later, in parsing.
 */
#include "core/pdata/xpdata/request/request.h"

#include <gtest/gtest.h>

#include <set>

#include "core/base/trace_context.h"
#include "core/client/client.h"
#include "tools/testmain/status_matchers.h"

namespace kes::xpdata::request {
namespace {

// Takes ints so that bytes above 0x7F can be listed without a narrowing error. Zero bytes are
// kept, since push_back does not stop at them.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(Request, SmallestRecord) {
  std::string rec = MarshalTraces(Context(), ptrace::NewTraces());
  // Five version bytes, then tag 1A with length 0 for the data and tag 12 with length 0 for the
  // context.
  EXPECT_EQ(rec, B({0x0D, 0x01, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x12, 0x00}));
  auto back = UnmarshalTraces(rec);
  ASSERT_OK(back);
  EXPECT_EQ(back->data.SpanCount(), 0);
  EXPECT_FALSE(trace::SpanContextFromContext(back->ctx).IsValid());
  EXPECT_EQ(client::FromContext(back->ctx).Addr, nullptr);
}

TEST(Request, InvalidFormat) {
  ptrace::Traces td = ptrace::NewTraces();
  td.ResourceSpans().AppendEmpty();
  std::string plain = *ptrace::ProtoMarshaler().MarshalTraces(td);  // begins with 0x0A
  // In turn: a wrong first byte, a prefix one byte short, version 2, and empty input.
  for (const std::string& in : {plain, B({0x0D, 0x01, 0x00, 0x00}), B({0x0D, 0x02, 0x00, 0x00, 0x00}), std::string()}) {
    auto r = UnmarshalTraces(in);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidPayloadFormat()));
  }
  // A later second version field is not examined.
  auto ok = UnmarshalLogs(B({0x0D, 0x01, 0x00, 0x00, 0x00, 0x0D, 0x02, 0x00, 0x00, 0x00}));
  EXPECT_OK(ok);
}

TEST(Request, TruncatedRecordWrapsCause) {
  ptrace::Traces td = ptrace::NewTraces();
  td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty().SetName("span");
  std::string rec = MarshalTraces(Context(), td);
  // Twelve bytes keep the version prefix and the start of the data field but cut its body short,
  // so CheckFormat passes and parsing fails.
  auto r = UnmarshalTraces(rec.substr(0, 12));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to unmarshal traces request: unexpected EOF");
  EXPECT_FALSE(errors::Is(r.error(), ErrInvalidPayloadFormat()));
}

TEST(Request, ContextRoundTrip) {
  trace::SpanContext sc;
  for (int i = 0; i < 16; ++i) sc.trace_id[i] = static_cast<uint8_t>(i + 1);
  for (int i = 0; i < 8; ++i) sc.span_id[i] = static_cast<uint8_t>(i + 20);
  sc.trace_flags = 1;
  sc.trace_state = *trace::TraceState::Parse("a=1,b=2");
  sc.remote = true;
  client::Info info;
  // The explicit length is needed because the address holds zero bytes, where a plain C string
  // would end.
  info.Addr = std::make_shared<client::Addr>(client::Addr::TCP(std::string("\x7f\x00\x00\x01", 4), 4317));
  // One value takes the string branch of EncodeContext; two values and none take the array branch.
  info.Metadata = client::NewMetadata({{"one", {"v"}}, {"two", {"x", "y"}}, {"none", {}}});
  Context ctx = client::NewContext(trace::ContextWithSpanContext(Context(), sc), info);

  plog::Logs ld = plog::NewLogs();
  ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty().Body().SetStr("b");
  ld.MarkReadOnly();  // writing only reads the data
  auto back = UnmarshalLogs(MarshalLogs(ctx, ld));
  ASSERT_OK(back) << back.error().Message();
  EXPECT_EQ(back->data.LogRecordCount(), 1);
  // The read-only mark belongs to the source tree; the restored tree has a state of its own.
  EXPECT_FALSE(back->data.IsReadOnly());
  EXPECT_EQ(trace::SpanContextFromContext(back->ctx), sc);
  client::Info got = client::FromContext(back->ctx);
  ASSERT_NE(got.Addr, nullptr);
  EXPECT_EQ(got.Addr->String(), "127.0.0.1:4317");
  EXPECT_EQ(got.Metadata.Get("one"), std::vector<std::string>{"v"});
  EXPECT_EQ(got.Metadata.Get("two"), (std::vector<std::string>{"x", "y"}));
  std::set<std::string> keys(got.Metadata.Keys().begin(), got.Metadata.Keys().end());
  EXPECT_EQ(keys, (std::set<std::string>{"one", "two", "none"}));
  EXPECT_EQ(got.Auth, nullptr);
}

// The record is built by hand because EncodeContext writes only strings. The integer inside the
// array keeps its place as an empty string, while the integer value of "n" is skipped.
TEST(Request, NonStringArrayElementsReadAsEmpty) {
  pdata::internal::RequestContext rc;
  auto& kv = rc.ClientMetadata.emplace_back();
  kv.Key = "k";
  auto arr = std::make_unique<pdata::internal::ArrayValue>();
  arr->Values.emplace_back().Value.emplace<pdata::internal::AnyValue::kValueStringValue>("a");
  arr->Values.emplace_back().Value.emplace<pdata::internal::AnyValue::kValueIntValue>(2);
  kv.Value.Value.emplace<pdata::internal::AnyValue::kValueArrayValue>(std::move(arr));
  auto& other = rc.ClientMetadata.emplace_back();
  other.Key = "n";
  other.Value.Value.emplace<pdata::internal::AnyValue::kValueIntValue>(1);  // no entry
  Context ctx = internal::DecodeContext(&rc);
  client::Info info = client::FromContext(ctx);
  EXPECT_EQ(info.Metadata.Get("k"), (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(info.Metadata.Get("n").empty());
}

// The bytes C2 3E are the varint 0x42 + 0x3E * 128 = 8002, which is 1000 * 8 + 2: field 1000,
// length-delimited. Its four bytes hold one span, so a count of 1 shows that the group was moved
// into place.
TEST(Request, DeprecatedScopeGroupsMigrateOnRestore) {
  // resource spans holding one scope group in field 1000
  std::string rs = B({0xC2, 0x3E, 0x04, 0x12, 0x02, 0x7A, 0x00});
  // One-byte lengths are enough while the sizes stay below 128: rs has 7 bytes, data 2 + 7 = 9,
  // and the record 5 + 1 + 1 + 9 = 16.
  std::string data = "\x0A" + std::string(1, static_cast<char>(rs.size())) + rs;
  std::string rec = B({0x0D, 0x01, 0x00, 0x00, 0x00, 0x1A}) + std::string(1, static_cast<char>(data.size())) + data;
  auto back = UnmarshalTraces(rec);
  ASSERT_OK(back) << back.error().Message();
  EXPECT_EQ(back->data.SpanCount(), 1);
}

}  // namespace
}  // namespace kes::xpdata::request

namespace kes::xpdata::request {
namespace {

TEST(Request, MetricsAndProfilesRoundTrip) {
  pmetric::Metrics md = pmetric::NewMetrics();
  auto m = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty();
  m.SetName("requests");
  m.SetEmptyGauge().DataPoints().AppendEmpty().SetIntValue(5);
  client::Info info;
  info.Metadata = client::NewMetadata({{"tenant", {"a"}}});
  auto mb = UnmarshalMetrics(MarshalMetrics(client::NewContext(Context(), info), md));
  ASSERT_OK(mb) << mb.error().Message();
  EXPECT_EQ(mb->data.DataPointCount(), 1);
  EXPECT_EQ(client::FromContext(mb->ctx).Metadata.Get("tenant"), std::vector<std::string>{"a"});
  EXPECT_EQ(*pmetric::ProtoMarshaler().MarshalMetrics(mb->data), *pmetric::ProtoMarshaler().MarshalMetrics(md));

  pprofile::Profiles pd = pprofile::NewProfiles();
  // Two entries let the test see that the dictionary came through the swap in UnmarshalProfiles.
  pd.Dictionary().StringTable().Append("");
  pd.Dictionary().StringTable().Append("cpu");
  pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty().Samples().AppendEmpty();
  auto pb = UnmarshalProfiles(MarshalProfiles(Context(), pd));
  ASSERT_OK(pb) << pb.error().Message();
  EXPECT_EQ(pb->data.SampleCount(), 1);
  EXPECT_EQ(pb->data.Dictionary().StringTable().Len(), 2);
  // The prefix is valid, but the data field declares five bytes and none follow.
  auto bad = UnmarshalProfiles(std::string("\x0D\x01\x00\x00\x00\x1A\x05", 7));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "failed to unmarshal profiles request: unexpected EOF");
}

}  // namespace
}  // namespace kes::xpdata::request
