/*
 * Checks Merge by building small batches with AddMetric, merging them and comparing the outcome as
 * a compact text from Shape. The cases cover empty batches, duplicates within the source, which
 * fields decide a match, which fields the destination keeps, and merging a batch with its own
 * copy.
 */
#include "collection/internal/exp/metrics/merge.h"

#include <gtest/gtest.h>

#include <string>

namespace kes::exp::metrics {
namespace {

// Appends a resource with attribute "r" = res, one scope "s" and one metric of the kind with
// one point of value v (gauges and sums) or count v (histograms and summaries).
pmetric::Metric AddMetric(const pmetric::Metrics& md, std::string_view res, std::string_view name,
                          pmetric::MetricType kind, int64_t v, std::string_view unit = "") {
  // A new resource entry is appended on each call, even when res was used before, so two calls
  // with "a" give two entries with equal identity. Tests rely on this to produce duplicates.
  auto rm = md.ResourceMetrics().AppendEmpty();
  rm.Resource().Attributes().PutStr("r", res);
  auto sm = rm.ScopeMetrics().AppendEmpty();
  sm.Scope().SetName("s");
  auto m = sm.Metrics().AppendEmpty();
  m.SetName(name);
  m.SetUnit(unit);
  switch (kind) {
    case pmetric::MetricTypeGauge: m.SetEmptyGauge().DataPoints().AppendEmpty().SetIntValue(v); break;
    case pmetric::MetricTypeSum: m.SetEmptySum().DataPoints().AppendEmpty().SetIntValue(v); break;
    case pmetric::MetricTypeHistogram: m.SetEmptyHistogram().DataPoints().AppendEmpty().SetCount(v); break;
    case pmetric::MetricTypeExponentialHistogram:
      m.SetEmptyExponentialHistogram().DataPoints().AppendEmpty().SetCount(v);
      break;
    case pmetric::MetricTypeSummary: m.SetEmptySummary().DataPoints().AppendEmpty().SetCount(v); break;
    // An empty kind sets no data, which leaves the metric with type Empty and no point list.
    default: break;
  }
  // The returned handle lets a test set further fields, such as the description, on the metric
  // inside md.
  return m;
}

// "res/scope/metric:points" per metric, in order, for comparing shapes.
std::string Shape(const pmetric::Metrics& md) {
  // Each resource gets one pair of brackets and each metric ends with a space, so one resource
  // holding metric m with two points under scope s reads "[s/m:2 ]". Scopes have no marker of
  // their own.
  std::string out;
  for (auto [i, rm] : md.ResourceMetrics().All()) {
    out += "[";
    for (auto [j, sm] : rm.ScopeMetrics().All()) {
      for (auto [k, m] : sm.Metrics().All()) {
        int64_t n = 0;
        switch (m.Type()) {
          case pmetric::MetricTypeGauge: n = m.Gauge().DataPoints().Len(); break;
          case pmetric::MetricTypeSum: n = m.Sum().DataPoints().Len(); break;
          case pmetric::MetricTypeHistogram: n = m.Histogram().DataPoints().Len(); break;
          case pmetric::MetricTypeExponentialHistogram: n = m.ExponentialHistogram().DataPoints().Len(); break;
          case pmetric::MetricTypeSummary: n = m.Summary().DataPoints().Len(); break;
          default: break;
        }
        out += std::string(sm.Scope().Name()) + "/" + std::string(m.Name()) + ":" + std::to_string(n) + " ";
      }
    }
    out += "]";
  }
  return out;
}

TEST(MergeTest, EmptySourceAndEmptyDestination) {
  auto src = pmetric::NewMetrics();
  AddMetric(src, "a", "m", pmetric::MetricTypeGauge, 1);
  AddMetric(src, "b", "n", pmetric::MetricTypeSum, 2);
  auto dest = pmetric::NewMetrics();
  // Merging an empty source must not add entries to the destination.
  Merge(dest, pmetric::NewMetrics());
  EXPECT_EQ(dest.ResourceMetrics().Len(), 0);
  Merge(dest, src);
  EXPECT_EQ(Shape(dest), "[s/m:1 ][s/n:1 ]");
  // The copy shares nothing with the source.
  dest.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0).SetName("changed");
  EXPECT_EQ(src.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0).Name(), "m");
}

TEST(MergeTest, SourceEntriesOfOneResourceMergeIntoTheirFirstCopy) {
  auto src = pmetric::NewMetrics();
  AddMetric(src, "a", "m", pmetric::MetricTypeGauge, 1);
  AddMetric(src, "a", "m", pmetric::MetricTypeGauge, 2);
  auto dest = pmetric::NewMetrics();
  Merge(dest, src);
  // The destination starts empty, so the first "a" entry is appended whole. The second then
  // matches that new entry at resource, scope and metric level, and only its point is added: one
  // metric with two points instead of two resources.
  EXPECT_EQ(Shape(dest), "[s/m:2 ]");
  auto pts = dest.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0).Gauge().DataPoints();
  // The values show that points keep the order of the source.
  EXPECT_EQ(pts.At(0).IntValue(), 1);
  EXPECT_EQ(pts.At(1).IntValue(), 2);
}

TEST(MergeTest, MatchesByIdentityOnly) {
  struct Case {
    const char* name;
    pmetric::MetricType dest_kind, src_kind;
    const char* dest_unit;
    const char* src_unit;
    const char* want;
  } cases[] = {
      {"same metric", pmetric::MetricTypeSum, pmetric::MetricTypeSum, "s", "s", "[s/m:2 ]"},
      {"gauge and sum", pmetric::MetricTypeGauge, pmetric::MetricTypeSum, "", "", "[s/m:1 s/m:1 ]"},
      {"units differ", pmetric::MetricTypeHistogram, pmetric::MetricTypeHistogram, "s", "ms", "[s/m:1 s/m:1 ]"},
      {"exponential", pmetric::MetricTypeExponentialHistogram, pmetric::MetricTypeExponentialHistogram, "", "",
       "[s/m:2 ]"},
      {"summary", pmetric::MetricTypeSummary, pmetric::MetricTypeSummary, "", "", "[s/m:2 ]"},
      {"no data", pmetric::MetricTypeEmpty, pmetric::MetricTypeEmpty, "", "", "[s/m:0 ]"},
  };
  // Resource and scope are equal in every case, so only the metric level decides. A match gives
  // one metric with both points, while a mismatch in kind or unit gives two metrics under the same
  // scope. The empty kind matches too, but has nothing to append.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dest = pmetric::NewMetrics();
    AddMetric(dest, "a", "m", c.dest_kind, 1, c.dest_unit);
    auto src = pmetric::NewMetrics();
    AddMetric(src, "a", "m", c.src_kind, 1, c.src_unit);
    Merge(dest, src);
    EXPECT_EQ(Shape(dest), c.want);
  }
}

TEST(MergeTest, DestinationKeepsItsOwnFields) {
  auto dest = pmetric::NewMetrics();
  AddMetric(dest, "a", "m", pmetric::MetricTypeGauge, 1).SetDescription("dest");
  dest.ResourceMetrics().At(0).SetSchemaUrl("dest-url");
  AddMetric(dest, "a", "other", pmetric::MetricTypeGauge, 1);  // second entry of the same resource
  auto src = pmetric::NewMetrics();
  AddMetric(src, "a", "m", pmetric::MetricTypeGauge, 7).SetDescription("src");
  src.ResourceMetrics().At(0).SetSchemaUrl("src-url");
  Merge(dest, src);
  // Both destination entries have the resource identity "a". The first one takes the source point,
  // and the second stays separate because Merge does not join entries already in the destination.
  EXPECT_EQ(Shape(dest), "[s/m:2 ][s/other:1 ]");
  // On a match only points are copied, so the source's schema URL and description are dropped.
  EXPECT_EQ(dest.ResourceMetrics().At(0).SchemaUrl(), "dest-url");
  EXPECT_EQ(dest.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0).Description(), "dest");
}

TEST(MergeTest, MergingACopyDoublesEveryPointList) {
  auto md = pmetric::NewMetrics();
  AddMetric(md, "a", "g", pmetric::MetricTypeGauge, 1);
  AddMetric(md, "b", "h", pmetric::MetricTypeHistogram, 3);
  // The merge needs a separate copy, because appending to a list while reading from it would keep
  // extending the loop.
  auto copy = pmetric::NewMetrics();
  md.CopyTo(copy);
  Merge(copy, md);
  // Every source entry finds its twin, so the point counts go from 1 to 2 and no entry is added.
  EXPECT_EQ(Shape(copy), "[s/g:2 ][s/h:2 ]");
}

}  // namespace
}  // namespace kes::exp::metrics
