/*
 * Checks the sizers against hand-counted containers and against the marshaler's real output. The
 * count tests compare each level with the known number of elements. The bytes tests compare the
 * top size with the encoded length, then rebuild it from the children's deltas, which is the
 * additivity that merging and splitting relies on.
 */
#include "core/exporter/exporterhelper/internal/sizer/sizer.h"

#include <gtest/gtest.h>

#include <string>
#include "tools/testmain/status_matchers.h"

namespace kes::exporterhelper::sizer {
namespace {

TEST(DeltaSizeTest, ProtoDeltaRule) {
  struct Case {
    int64_t n, want;
  };
  LogsBytesSizer logs;
  TracesBytesSizer traces;
  // The cases sit on both sides of each varint step: 127 still has a one-byte length (127 + 1 + 1
  // = 129), 128 needs two (131), 16383 is the last with two (16386) and 16384 needs three (16388).
  for (auto c : std::vector<Case>{{0, 2}, {1, 3}, {127, 129}, {128, 131}, {16383, 16386}, {16384, 16388}}) {
    EXPECT_EQ(logs.DeltaSize(c.n), c.want) << c.n;
    EXPECT_EQ(traces.DeltaSize(c.n), c.want) << c.n;
  }
  LogsCountSizer lc;
  TracesCountSizer tc;
  for (int64_t n : {0, 1, 128, 16384}) {
    EXPECT_EQ(lc.DeltaSize(n), n);
    EXPECT_EQ(tc.DeltaSize(n), n);
  }
}

// Builds an uneven tree so that a mix-up of levels shows in the counts: resource r has r + 1
// scopes, and scope s has 2s + 1 records, giving 1, 4 and 9 records per resource.
plog::Logs SampleLogs() {
  plog::Logs ld = plog::NewLogs();
  for (int r = 0; r < 3; ++r) {
    auto rl = ld.ResourceLogs().AppendEmpty();
    rl.Resource().Attributes().PutStr("service.name", "svc-" + std::to_string(r));
    rl.SetSchemaUrl("https://example.com/schema");
    for (int s = 0; s < r + 1; ++s) {
      auto sl = rl.ScopeLogs().AppendEmpty();
      sl.Scope().SetName("scope");
      for (int i = 0; i < 2 * s + 1; ++i) {
        // Bodies run from 10 to 210 bytes, so some records need a one-byte length prefix and
        // others two.
        sl.LogRecords().AppendEmpty().Body().SetStr(std::string(static_cast<size_t>(10 + 50 * i), 'x'));
      }
    }
  }
  return ld;
}

// Two resources with two scopes of three spans each, 12 spans in all. The first host value is
// empty and the second has 200 characters, which puts the two resources on different sides of the
// one-byte length limit.
ptrace::Traces SampleTraces() {
  ptrace::Traces td = ptrace::NewTraces();
  for (int r = 0; r < 2; ++r) {
    auto rs = td.ResourceSpans().AppendEmpty();
    rs.Resource().Attributes().PutStr("host", std::string(static_cast<size_t>(200 * r), 'h'));
    for (int s = 0; s < 2; ++s) {
      auto ss = rs.ScopeSpans().AppendEmpty();
      for (int i = 0; i < 3; ++i) ss.Spans().AppendEmpty().SetName(std::string(static_cast<size_t>(40 * i), 'n'));
    }
  }
  return td;
}

TEST(LogsSizerTest, CountsPerLevel) {
  plog::Logs ld = SampleLogs();
  LogsCountSizer c;
  EXPECT_EQ(c.LogsSize(ld), ld.LogRecordCount());
  EXPECT_EQ(c.LogsSize(ld), 1 + (1 + 3) + (1 + 3 + 5));
  // The last resource has scopes of 1, 3 and 5 records.
  EXPECT_EQ(c.ResourceLogsSize(ld.ResourceLogs().At(2)), 9);
  EXPECT_EQ(c.ScopeLogsSize(ld.ResourceLogs().At(2).ScopeLogs().At(1)), 3);
  EXPECT_EQ(c.LogRecordSize(ld.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0)), 1);
}

TEST(LogsSizerTest, BytesAreAdditive) {
  plog::Logs ld = SampleLogs();
  LogsBytesSizer b;
  auto encoded = b.MarshalLogs(ld);
  ASSERT_OK(encoded);
  EXPECT_EQ(b.LogsSize(ld), static_cast<int64_t>(encoded->size()));
  int64_t top = 0;
  for (int64_t i = 0; i < ld.ResourceLogs().Len(); ++i) {
    auto rl = ld.ResourceLogs().At(i);
    top += b.DeltaSize(b.ResourceLogsSize(rl));
    int64_t scopes = 0;
    for (int64_t j = 0; j < rl.ScopeLogs().Len(); ++j) {
      auto sl = rl.ScopeLogs().At(j);
      scopes += b.DeltaSize(b.ScopeLogsSize(sl));
      int64_t records = 0;
      for (int64_t k = 0; k < sl.LogRecords().Len(); ++k)
        records += b.DeltaSize(b.LogRecordSize(sl.LogRecords().At(k)));
      // Only an upper bound, because the scope's own name takes bytes beside the records.
      EXPECT_LE(records, b.ScopeLogsSize(sl));
    }
    // The resource attributes and the schema URL account for the rest.
    EXPECT_LE(scopes, b.ResourceLogsSize(rl));
  }
  // Equality holds at the top, since the outer message has no fields of its own beside the
  // resource entries.
  EXPECT_EQ(top, b.LogsSize(ld));
}

TEST(TracesSizerTest, CountsAndBytes) {
  ptrace::Traces td = SampleTraces();
  TracesCountSizer c;
  EXPECT_EQ(c.TracesSize(td), 12);
  EXPECT_EQ(c.ResourceSpansSize(td.ResourceSpans().At(1)), 6);
  EXPECT_EQ(c.ScopeSpansSize(td.ResourceSpans().At(1).ScopeSpans().At(0)), 3);
  EXPECT_EQ(c.SpanSize(td.ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(0)), 1);

  TracesBytesSizer b;
  auto encoded = b.MarshalTraces(td);
  ASSERT_OK(encoded);
  EXPECT_EQ(b.TracesSize(td), static_cast<int64_t>(encoded->size()));
  int64_t top = 0;
  for (int64_t i = 0; i < td.ResourceSpans().Len(); ++i)
    top += b.DeltaSize(b.ResourceSpansSize(td.ResourceSpans().At(i)));
  // The same exact sum as for logs: the outer message holds nothing but its resource entries.
  EXPECT_EQ(top, b.TracesSize(td));
}

TEST(MetricsSizerTest, CountsPerLevel) {
  pmetric::Metrics md = pmetric::NewMetrics();
  auto sm = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty();
  auto g = sm.Metrics().AppendEmpty();
  g.SetName("g");
  g.SetEmptyGauge().DataPoints().AppendEmpty().SetIntValue(1);
  g.Gauge().DataPoints().AppendEmpty().SetIntValue(2);
  auto h = sm.Metrics().AppendEmpty();
  h.SetEmptyHistogram().DataPoints().AppendEmpty();
  // Has a name but no data type, so it reaches the default case of DataPointsLen.
  auto empty = sm.Metrics().AppendEmpty();
  empty.SetName("no data");
  MetricsCountSizer c;
  EXPECT_EQ(c.MetricSize(empty), 0) << "a metric without data";
  EXPECT_EQ(c.MetricSize(g), 2);
  // Two gauge points, one histogram point and none from the metric without data.
  EXPECT_EQ(c.ScopeMetricsSize(sm), 3);
  EXPECT_EQ(c.ResourceMetricsSize(md.ResourceMetrics().At(0)), 3);
  EXPECT_EQ(c.MetricsSize(md), 3);
  EXPECT_EQ(c.DeltaSize(7), 7);

  MetricsBytesSizer b;
  EXPECT_EQ(b.DeltaSize(128), 131);
  auto encoded = b.MarshalMetrics(md);
  ASSERT_OK(encoded);
  EXPECT_EQ(b.MetricsSize(md), static_cast<int64_t>(encoded->size()));
  // With a single resource, its delta alone must make up the whole encoded size.
  EXPECT_EQ(b.DeltaSize(b.ResourceMetricsSize(md.ResourceMetrics().At(0))), b.MetricsSize(md));
  int64_t metrics = 0;
  for (int64_t i = 0; i < sm.Metrics().Len(); ++i) metrics += b.DeltaSize(b.MetricSize(sm.Metrics().At(i)));
  EXPECT_LE(metrics, b.ScopeMetricsSize(sm));
}

// Fixes the two units of the profiles count sizer: 2 profiles of 5 samples give 10 for the whole
// container, while the lower levels see 2 profiles.
TEST(ProfilesSizerTest, SamplesForTheWholeProfilesBelow) {
  pprofile::Profiles pd = pprofile::NewProfiles();
  auto sp = pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty();
  for (int p = 0; p < 2; ++p) {
    auto prof = sp.Profiles().AppendEmpty();
    for (int s = 0; s < 5; ++s) prof.Samples().AppendEmpty();
  }
  ProfilesCountSizer c;
  EXPECT_EQ(c.ProfilesSize(pd), 10);
  EXPECT_EQ(c.ResourceProfilesSize(pd.ResourceProfiles().At(0)), 2);
  EXPECT_EQ(c.ScopeProfilesSize(sp), 2);
  EXPECT_EQ(c.ProfileSize(sp.Profiles().At(0)), 1);
  ProfilesBytesSizer b;
  auto encoded = b.MarshalProfiles(pd);
  ASSERT_OK(encoded);
  EXPECT_EQ(b.ProfilesSize(pd), static_cast<int64_t>(encoded->size()));
  EXPECT_GT(b.ProfileSize(sp.Profiles().At(0)), 0);
}

}  // namespace
}  // namespace kes::exporterhelper::sizer
