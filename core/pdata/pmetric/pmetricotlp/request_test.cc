/*
 * Tests the export request as a view of a metrics tree and as a wire format. The first tests cover
 * an empty request and the sharing of record and state with a Metrics. The others compare encoded
 * forms, append by repeated decoding, and follow scope groups in the deprecated field through both
 * decoders, on success and on error.
 */
#include "core/pdata/pmetric/pmetricotlp/request.h"

#include <gtest/gtest.h>

#include <string>

#include "core/pdata/internal/records.h"
#include "core/pdata/internal/root.h"
#include "tools/testmain/status_matchers.h"

namespace kes::pmetricotlp {
namespace {

namespace in = pdata::internal;

// The protobuf of a request whose one resource entry carries a scope group with the given number
// of gauge metrics (one point each) in the deprecated field 1000 and, when current is set,
// another group with one metric in place.
std::string WithDeprecatedGroup(int deprecated_metrics, bool current) {
  // Encoding a hand-built record gets the old layout onto the wire, since the encoder writes the
  // deprecated list as it stands.
  in::ExportMetricsServiceRequest r;
  auto* rm = r.ResourceMetrics.emplace_back(new in::ResourceMetrics()).get();
  auto* old = rm->DeprecatedScopeMetrics.emplace_back(new in::ScopeMetrics()).get();
  old->Scope.Name = "old";
  for (int i = 0; i < deprecated_metrics; ++i) {
    auto* m = old->Metrics.emplace_back(new in::Metric()).get();
    m->Name = "o";
    auto& g = m->Data.emplace<in::Metric::kDataGauge>(new in::Gauge());
    g->DataPoints.emplace_back(new in::NumberDataPoint());
  }
  if (current) {
    auto* cur = rm->ScopeMetrics.emplace_back(new in::ScopeMetrics()).get();
    cur->Scope.Name = "current";
    cur->Metrics.emplace_back(new in::Metric())->Name = "c";
  }
  return in::MarshalProtoBytes(r);
}

TEST(ExportRequest, NewRequestIsEmpty) {
  ExportRequest req = NewExportRequest();
  EXPECT_EQ(req.Metrics().MetricCount(), 0);
  EXPECT_EQ(req.MarshalProto().value(), "");
  EXPECT_EQ(req.MarshalJSON().value(), "{}");
  EXPECT_FALSE(req.IsReadOnly());
  EXPECT_EQ(req.state()->refs(), 1);
}

TEST(ExportRequest, SharesTheTreeWithItsMetrics) {
  pmetric::Metrics md = pmetric::NewMetrics();
  ExportRequest req = NewExportRequestFromMetrics(md);
  EXPECT_EQ(req.orig(), md.orig());
  EXPECT_EQ(req.state(), md.state());
  // The change goes in through the request's view and is then counted through md, which shows that
  // both read one record.
  req.Metrics().ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty().SetName("m");
  EXPECT_EQ(md.MetricCount(), 1);
  EXPECT_EQ(md.state()->refs(), 1);  // the request is no new owner
  md.MarkReadOnly();
  EXPECT_TRUE(req.IsReadOnly());
  EXPECT_TRUE(req.Metrics().IsReadOnly());
  // The mark was set through md, yet a write through the request dies, because the check reads the
  // shared state.
  EXPECT_DEATH(req.Metrics().ResourceMetrics().AppendEmpty(), "invalid access to shared data");
  // Encoding never looks at the read-only bit.
  EXPECT_EQ(req.MarshalProto().value().size(), md.orig()->SizeProto());
  EXPECT_OK(req.MarshalJSON());
}

TEST(ExportRequest, CodecsRoundTripAndAppend) {
  ExportRequest req = NewExportRequest();
  auto m = req.Metrics().ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty();
  m.SetName("a");
  auto sum = m.SetEmptySum();
  sum.SetAggregationTemporality(pmetric::AggregationTemporalityCumulative);
  sum.DataPoints().AppendEmpty().SetIntValue(3);
  std::string proto = req.MarshalProto().value();
  std::string json = req.MarshalJSON().value();
  // The 64-bit value appears as the string "3" and the temporality as the number 2.
  EXPECT_EQ(json,
            R"({"resourceMetrics":[{"resource":{},"scopeMetrics":[{"scope":{},"metrics":[{"name":"a","sum":)"
            R"({"dataPoints":[{"asInt":"3"}],"aggregationTemporality":2}}]}]}]})");

  ExportRequest back = NewExportRequest();
  ASSERT_OK(back.UnmarshalProto(proto));
  ASSERT_OK(back.UnmarshalProto(proto));  // appends
  EXPECT_EQ(back.Metrics().ResourceMetrics().Len(), 2);
  EXPECT_EQ(back.Metrics().DataPointCount(), 2);
  ExportRequest from_json = NewExportRequest();
  // Mixes snake case and camel case, a bare number for a 64-bit value, an enum name and an unknown
  // member; the result must still encode to the same bytes as proto.
  ASSERT_OK(from_json.UnmarshalJSON(R"({"unknown":1,"resource_metrics":[{"scopeMetrics":[{"metrics":[{"name":"a","sum":)"
                                    R"({"data_points":[{"as_int":3}],"aggregationTemporality":"AGGREGATION_TEMPORALITY_CUMULATIVE"}}]}]}]})"));
  EXPECT_EQ(from_json.MarshalProto().value(), proto);
  // The entry announces two bytes, 12 05; inside it, field 2 claims five more bytes that are not
  // there.
  EXPECT_EQ(NewExportRequest().UnmarshalProto(std::string("\x0A\x02\x12\x05", 4)).Message(), "unexpected EOF");
}

TEST(ExportRequest, ProtobufDecodingMovesDeprecatedScopeGroupsIntoPlace) {
  // When a current group exists it wins: of two old metrics and one current metric, just the
  // current one remains. The deprecated list ends up empty in both cases.
  struct Case {
    const char* name;
    std::string in;
    int64_t metrics;
    std::string scope;
  } cases[] = {
      {"only deprecated", WithDeprecatedGroup(2, false), 2, "old"},
      {"both", WithDeprecatedGroup(2, true), 1, "current"},
  };
  for (const auto& c : cases) {
    ExportRequest req = NewExportRequest();
    ASSERT_OK(req.UnmarshalProto(c.in)) << c.name;
    EXPECT_EQ(req.Metrics().MetricCount(), c.metrics) << c.name;
    const auto& rm = req.orig()->ResourceMetrics.at(0);
    ASSERT_EQ(rm->ScopeMetrics.size(), 1u) << c.name;
    EXPECT_EQ(rm->ScopeMetrics[0]->Scope.Name, c.scope) << c.name;
    EXPECT_TRUE(rm->DeprecatedScopeMetrics.empty()) << c.name;
  }
}

TEST(ExportRequest, ProtobufDecodingErrorMovesNothing) {
  ExportRequest req = NewExportRequest();
  // The appended bytes are field 1 with wire type 0, where a length-delimited entry is required.
  // The explicit length 2 fixes how many bytes are taken. The first entry has already been decoded
  // by then, so it stays, with its group still in the deprecated list.
  Error err = req.UnmarshalProto(WithDeprecatedGroup(2, false) + std::string("\x08\x01", 2));
  EXPECT_EQ(err.Message(), "proto: wrong wireType = 0 for field ResourceMetrics");
  ASSERT_EQ(req.orig()->ResourceMetrics.size(), 1u);
  EXPECT_EQ(req.orig()->ResourceMetrics[0]->DeprecatedScopeMetrics.size(), 1u);
  EXPECT_EQ(req.Metrics().MetricCount(), 0);
}

TEST(ExportRequest, JSONDecodingKeepsDeprecatedGroupsUnlessAskedToMigrate) {
  const std::string json =
      R"({"resourceMetrics":[{"resource":{},"deprecatedScopeMetrics":[{"scope":{},"metrics":[{"name":"a"},{"name":"b"}]}]}]})";
  ExportRequest kept = NewExportRequest();
  ASSERT_OK(kept.UnmarshalJSON(json));
  // The two metrics are invisible to the wrappers but not lost, as encoding gives back the same
  // document.
  EXPECT_EQ(kept.Metrics().MetricCount(), 0);
  EXPECT_EQ(kept.MarshalJSON().value(), json);

  ExportRequest migrated = NewExportRequest();
  ASSERT_OK(migrated.UnmarshalJSONAndMigrate(json));
  EXPECT_EQ(migrated.Metrics().MetricCount(), 2);
  EXPECT_EQ(migrated.MarshalJSON().value(),
            R"({"resourceMetrics":[{"resource":{},"scopeMetrics":[{"scope":{},"metrics":[{"name":"a"},{"name":"b"}]}]}]})");

  ExportRequest bad = NewExportRequest();
  // The document breaks off after its first entry, so decoding fails and the migration is not
  // reached.
  EXPECT_TRUE(bad.UnmarshalJSONAndMigrate(R"({"resourceMetrics":[{"deprecatedScopeMetrics":[{}]},)"));
  EXPECT_EQ(bad.Metrics().MetricCount(), 0);
}

}  // namespace
}  // namespace kes::pmetricotlp
