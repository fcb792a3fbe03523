/*
 * Checks that an export request is a view of a trace tree and that its codecs treat deprecated
 * scope groups as intended. Changes and the read-only mark pass between a request and its Traces,
 * since both use one tree and one state. Protobuf decoding migrates deprecated groups by itself,
 * whereas JSON decoding does so only through UnmarshalJSONAndMigrate. Span counts reveal which
 * happened, because spans in a deprecated group aren't counted until they are moved.
 */
#include "core/pdata/ptrace/ptraceotlp/request.h"

#include <gtest/gtest.h>

#include <string>

#include "core/pdata/internal/records.h"
#include "core/pdata/internal/root.h"
#include "tools/testmain/status_matchers.h"

namespace kes::ptraceotlp {
namespace {

namespace in = pdata::internal;

// The protobuf of a request whose one resource entry carries a scope group with the given spans
// in the deprecated field 1000 and, when current is set, another one with one span in place.
std::string WithDeprecatedGroup(int deprecated_spans, bool current) {
  in::ExportTraceServiceRequest r;
  // Built from the raw records, as the wrappers can't reach the deprecated list. Encoding keeps
  // the group in its old field, so the decoder under test has something to move.
  auto* rs = r.ResourceSpans.emplace_back(new in::ResourceSpans()).get();
  auto* old = rs->DeprecatedScopeSpans.emplace_back(new in::ScopeSpans()).get();
  old->Scope.Name = "old";
  for (int i = 0; i < deprecated_spans; ++i) old->Spans.emplace_back(new in::Span())->Name = "o";
  if (current) {
    auto* cur = rs->ScopeSpans.emplace_back(new in::ScopeSpans()).get();
    cur->Scope.Name = "current";
    cur->Spans.emplace_back(new in::Span())->Name = "c";
  }
  return in::MarshalProtoBytes(r);
}

TEST(ExportRequest, NewRequestIsEmpty) {
  ExportRequest req = NewExportRequest();
  EXPECT_EQ(req.Traces().SpanCount(), 0);
  // An empty request has no entries to write, so its protobuf form is zero bytes long, while JSON
  // still needs the braces.
  EXPECT_EQ(req.MarshalProto().value(), "");
  EXPECT_EQ(req.MarshalJSON().value(), "{}");
  EXPECT_FALSE(req.IsReadOnly());
  EXPECT_EQ(req.state()->refs(), 1);
}

TEST(ExportRequest, SharesTheTreeWithItsTraces) {
  ptrace::Traces td = ptrace::NewTraces();
  ExportRequest req = NewExportRequestFromTraces(td);
  EXPECT_EQ(req.orig(), td.orig());
  EXPECT_EQ(req.state(), td.state());
  // The temporary Traces is only another handle, so the span added through it shows up in td.
  req.Traces().ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty().SetName("s");
  EXPECT_EQ(td.SpanCount(), 1);
  EXPECT_EQ(td.state()->refs(), 1);  // the request is no new owner
  td.MarkReadOnly();
  // The mark was set through td and is seen here because the state is shared.
  EXPECT_TRUE(req.IsReadOnly());
  EXPECT_TRUE(req.Traces().IsReadOnly());
  // Encoding never looks at the read-only bit.
  EXPECT_EQ(req.MarshalProto().value().size(), td.orig()->SizeProto());
}

TEST(ExportRequest, CodecsRoundTripAndAppend) {
  ExportRequest req = NewExportRequest();
  auto ss = req.Traces().ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty();
  ss.Spans().AppendEmpty().SetName("a");
  std::string proto = req.MarshalProto().value();
  std::string json = req.MarshalJSON().value();
  EXPECT_EQ(json,
            R"({"resourceSpans":[{"resource":{},"scopeSpans":[{"scope":{},"spans":[{"name":"a","status":{}}]}]}]})");

  ExportRequest back = NewExportRequest();
  ASSERT_OK(back.UnmarshalProto(proto));
  ASSERT_OK(back.UnmarshalProto(proto));  // appends
  // Decoding the same bytes twice gives two entries: a caller who wants a replacement must start
  // from a new request.
  EXPECT_EQ(back.Traces().ResourceSpans().Len(), 2);
  ExportRequest fromJSON = NewExportRequest();
  ASSERT_OK(
      fromJSON.UnmarshalJSON(R"({"unknown":1,"resource_spans":[{"scopeSpans":[{"spans":[{"name":"a","status":{}}]}]}]})"));
  // The JSON above has an unknown key, a snake_case name and no resource or scope objects. It
  // still gives the same bytes, so unknown keys are skipped and missing objects equal empty ones.
  EXPECT_EQ(fromJSON.MarshalProto().value(), proto);
}

TEST(ExportRequest, ProtobufDecodingMovesDeprecatedScopeGroupsIntoPlace) {
  struct Case {
    const char* name;
    std::string in;
    int64_t spans;
    std::string scope;
  } cases[] = {
      {"only deprecated", WithDeprecatedGroup(2, false), 2, "old"},
      {"both", WithDeprecatedGroup(2, true), 1, "current"},
  };
  for (const auto& c : cases) {
    ExportRequest req = NewExportRequest();
    ASSERT_OK(req.UnmarshalProto(c.in)) << c.name;
    EXPECT_EQ(req.Traces().SpanCount(), c.spans) << c.name;
    const auto& rs = req.orig()->ResourceSpans.at(0);
    // One group is left in both cases: either the old one moved into place, or the current one
    // with the old one discarded.
    ASSERT_EQ(rs->ScopeSpans.size(), 1u) << c.name;
    EXPECT_EQ(rs->ScopeSpans[0]->Scope.Name, c.scope) << c.name;
    EXPECT_TRUE(rs->DeprecatedScopeSpans.empty()) << c.name;
  }
}

TEST(ExportRequest, ProtobufDecodingErrorMovesNothing) {
  ExportRequest req = NewExportRequest();
  // The two extra bytes break the decoding only after the complete first entry has been read, so
  // the failure leaves a partly filled tree.
  Error err = req.UnmarshalProto(WithDeprecatedGroup(2, false) + std::string("\x08\x01", 2));
  EXPECT_EQ(err.Message(), "proto: wrong wireType = 0 for field ResourceSpans");
  ASSERT_EQ(req.orig()->ResourceSpans.size(), 1u);
  EXPECT_EQ(req.orig()->ResourceSpans[0]->DeprecatedScopeSpans.size(), 1u);
  // The entry is there, but its 2 spans still sit in the deprecated group, which the count passes
  // over.
  EXPECT_EQ(req.Traces().SpanCount(), 0);
}

TEST(ExportRequest, JSONDecodingKeepsDeprecatedGroupsUnlessAskedToMigrate) {
  const std::string json =
      R"({"resourceSpans":[{"resource":{},"deprecatedScopeSpans":[{"scope":{},"spans":[{"name":"a","status":{}},{"name":"b","status":{}}]}]}]})";
  ExportRequest kept = NewExportRequest();
  ASSERT_OK(kept.UnmarshalJSON(json));
  EXPECT_EQ(kept.Traces().SpanCount(), 0);
  // Encoding writes the unmoved group under its deprecated key again, so the text comes back
  // unchanged.
  EXPECT_EQ(kept.MarshalJSON().value(), json);

  ExportRequest migrated = NewExportRequest();
  ASSERT_OK(migrated.UnmarshalJSONAndMigrate(json));
  EXPECT_EQ(migrated.Traces().SpanCount(), 2);
  EXPECT_EQ(
      migrated.MarshalJSON().value(),
      R"({"resourceSpans":[{"resource":{},"scopeSpans":[{"scope":{},"spans":[{"name":"a","status":{}},{"name":"b","status":{}}]}]}]})");

  ExportRequest bad = NewExportRequest();
  // The text breaks off inside the array. An Error converts to true when it holds a failure, so
  // this expects decoding to fail.
  EXPECT_TRUE(bad.UnmarshalJSONAndMigrate(R"({"resourceSpans":[{"deprecatedScopeSpans":[{}]},)"));
  EXPECT_EQ(bad.Traces().SpanCount(), 0);
}

}  // namespace
}  // namespace kes::ptraceotlp
