/*
 * Checks data point counting and the cutting of metrics containers. BuildMetrics turns a nested
 * layout of counts into sum metrics whose points carry their position as an attribute; Describe
 * and AllPoints read those positions back, with and without the grouping, so tests can compare
 * plain strings. Layouts yield only sums, so the other kinds are covered by calling SplitMetric
 * directly. A cut changes src, so the table and loop tests build a new container for each cut.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/processor/batchprocessor/split.h"

namespace kes::batchprocessor {
namespace {

// Per resource entry, per scope entry, the point counts of its sum metrics (-1: a metric without
// data). Metric m of scope j of resource i is named m<i>.<j>.<m>; its point k has the attribute
// p=<i>.<j>.<m>.<k>.
using MetricsLayout = std::vector<std::vector<std::vector<int>>>;

pmetric::Metrics BuildMetrics(const MetricsLayout& layout) {
  pmetric::Metrics md = pmetric::NewMetrics();
  for (size_t i = 0; i < layout.size(); ++i) {
    auto rm = md.ResourceMetrics().AppendEmpty();
    rm.Resource().Attributes().PutStr("id", "r" + std::to_string(i));
    rm.SetSchemaUrl("https://r" + std::to_string(i));
    for (size_t j = 0; j < layout[i].size(); ++j) {
      auto sm = rm.ScopeMetrics().AppendEmpty();
      sm.Scope().SetName("s" + std::to_string(i) + "." + std::to_string(j));
      sm.SetSchemaUrl("https://s");
      for (size_t m = 0; m < layout[i][j].size(); ++m) {
        auto metric = sm.Metrics().AppendEmpty();
        const std::string name = std::to_string(i) + "." + std::to_string(j) + "." + std::to_string(m);
        metric.SetName("m" + name);
        // Leaves the metric without a kind, so its type stays Empty. A count of 0 is different: it
        // gives a sum that has no points.
        if (layout[i][j][m] < 0) continue;
        auto sum = metric.SetEmptySum();
        for (int k = 0; k < layout[i][j][m]; ++k) {
          auto p = sum.DataPoints().AppendEmpty();
          p.Attributes().PutStr("p", name + "." + std::to_string(k));
          // The value repeats the point's index within its metric, so a test can tell from the
          // value alone which points went to which piece.
          p.SetIntValue(k);
        }
      }
    }
  }
  return md;
}

// Returns the position attributes of the metric's points in order, or an empty list for a metric
// without data. The collecting lambda is generic because each kind has its own slice type.
std::vector<std::string> PointIDs(const pmetric::Metric& m) {
  std::vector<std::string> out;
  auto collect = [&](auto points) {
    for (auto [_, p] : points.All()) {
      auto [v, ok] = p.Attributes().Get("p");
      // A point that lost its attribute shows up as "?" and fails the comparison, instead of
      // silently shortening the list.
      out.emplace_back(ok ? v.Str() : "?");
    }
  };
  switch (m.Type()) {
    case pmetric::MetricTypeGauge: collect(m.Gauge().DataPoints()); break;
    case pmetric::MetricTypeSum: collect(m.Sum().DataPoints()); break;
    case pmetric::MetricTypeHistogram: collect(m.Histogram().DataPoints()); break;
    case pmetric::MetricTypeExponentialHistogram: collect(m.ExponentialHistogram().DataPoints()); break;
    case pmetric::MetricTypeSummary: collect(m.Summary().DataPoints()); break;
    default: break;
  }
  return out;
}

// "r0[s0.0(m0.0.0{0.0.0.0 0.0.0.1} m0.0.1{})]": entries by id and name, points by attribute.
std::string Describe(const pmetric::Metrics& md) {
  std::string out;
  for (auto [_, rm] : md.ResourceMetrics().All()) {
    if (!out.empty()) out += ' ';
    out += std::string(rm.Resource().Attributes().Get("id").first.Str()) + "[";
    for (int64_t j = 0; j < rm.ScopeMetrics().Len(); ++j) {
      auto sm = rm.ScopeMetrics().At(j);
      if (j > 0) out += ' ';
      out += std::string(sm.Scope().Name()) + "(";
      for (int64_t m = 0; m < sm.Metrics().Len(); ++m) {
        auto metric = sm.Metrics().At(m);
        if (m > 0) out += ' ';
        out += std::string(metric.Name()) + "{";
        auto ids = PointIDs(metric);
        for (size_t k = 0; k < ids.size(); ++k) out += (k > 0 ? " " : "") + ids[k];
        out += "}";
      }
      out += ")";
    }
    out += "]";
  }
  return out;
}

// Flattens the container to its point ids in depth-first order. Dropping the entry boundaries lets
// the lists of two pieces be joined and compared with the original, even though the straddling
// entry appears in both.
std::vector<std::string> AllPoints(const pmetric::Metrics& md) {
  std::vector<std::string> out;
  for (auto [_, rm] : md.ResourceMetrics().All()) {
    for (auto [_, sm] : rm.ScopeMetrics().All()) {
      for (auto [_, m] : sm.Metrics().All()) {
        for (auto& id : PointIDs(m)) out.push_back(id);
      }
    }
  }
  return out;
}

TEST(SplitMetricsTest, Counts) {
  // Resource 0 has one scope with 2 + 0 + 3 = 5 points, where -1 is the metric without data, and
  // an empty scope that adds nothing. Resource 1 has a single point.
  pmetric::Metrics md = BuildMetrics({{{2, -1, 3}, {}}, {{1}}});
  EXPECT_EQ(MetricDPC(md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(1)), 0);
  EXPECT_EQ(ScopeMetricsDPC(md.ResourceMetrics().At(0).ScopeMetrics().At(0)), 5);
  EXPECT_EQ(ResourceMetricsDPC(md.ResourceMetrics().At(0)), 5);
  EXPECT_EQ(ResourceMetricsDPC(md.ResourceMetrics().At(1)), 1);
}

TEST(SplitMetricsTest, SizeAtOrAboveCountReturnsSourceUntouched) {
  pmetric::Metrics src = BuildMetrics({{{2, 3}}});
  const std::string before = Describe(src);
  // Size 5 equals the 2 + 3 points, so this is the boundary at which no cut happens. Equal orig()
  // values show that the result refers to the same data and is not a copy.
  pmetric::Metrics got = SplitMetrics(5, src);
  EXPECT_EQ(got.orig(), src.orig());
  EXPECT_EQ(Describe(src), before);
}

TEST(SplitMetricsTest, Cuts) {
  struct Case {
    const char* name;
    MetricsLayout layout;
    int64_t size;
    std::string dest;
    std::string src;
  };
  // Each case gives the exact content of both pieces. In the last one size is 4: r0 has 1 + 2 = 3
  // points and moves whole, which leaves room for 1 of the 2 points in r1, so r1 appears in both
  // pieces. The two cases with -1 pin down which side a metric without data falls on: it travels
  // before the cut and stays after it.
  const Case cases[] = {
      {"straddling metric", {{{5}}}, 3, "r0[s0.0(m0.0.0{0.0.0.0 0.0.0.1 0.0.0.2})]",
       "r0[s0.0(m0.0.0{0.0.0.3 0.0.0.4})]"},
      {"whole metric then straddling metric", {{{2, 3}}}, 3, "r0[s0.0(m0.0.0{0.0.0.0 0.0.0.1} m0.0.1{0.0.1.0})]",
       "r0[s0.0(m0.0.1{0.0.1.1 0.0.1.2})]"},
      {"metric filling the room moves whole", {{{2, 3}}}, 2, "r0[s0.0(m0.0.0{0.0.0.0 0.0.0.1})]",
       "r0[s0.0(m0.0.1{0.0.1.0 0.0.1.1 0.0.1.2})]"},
      {"metric without data before the cut travels", {{{-1, 2}}}, 1, "r0[s0.0(m0.0.0{} m0.0.1{0.0.1.0})]",
       "r0[s0.0(m0.0.1{0.0.1.1})]"},
      {"metric without data after the cut stays", {{{1, -1, 1}}}, 1, "r0[s0.0(m0.0.0{0.0.0.0})]",
       "r0[s0.0(m0.0.1{} m0.0.2{0.0.2.0})]"},
      {"across resources and scopes", {{{1}, {2}}, {{2}}}, 4,
       "r0[s0.0(m0.0.0{0.0.0.0}) s0.1(m0.1.0{0.1.0.0 0.1.0.1})] r1[s1.0(m1.0.0{1.0.0.0})]",
       "r1[s1.0(m1.0.0{1.0.0.1})]"},
  };
  for (const auto& c : cases) {
    pmetric::Metrics src = BuildMetrics(c.layout);
    // Taken before the cut, because SplitMetrics removes points from src.
    const int64_t total = src.DataPointCount();
    pmetric::Metrics dest = SplitMetrics(c.size, src);
    EXPECT_EQ(Describe(dest), c.dest) << c.name;
    EXPECT_EQ(Describe(src), c.src) << c.name;
    EXPECT_EQ(dest.DataPointCount(), c.size) << c.name;
    EXPECT_EQ(src.DataPointCount(), total - c.size) << c.name;
  }
}

// Cuts a sum of 5 points at 3 and checks that the new piece has copies of the descriptive fields,
// while the metric left in src keeps its own.
TEST(SplitMetricsTest, SplitSumKeepsDescriptorSettingsAndMetadataOnBothPieces) {
  pmetric::Metrics src = BuildMetrics({{{5}}});
  auto m = src.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0);
  m.SetDescription("requests");
  m.SetUnit("{request}");
  m.Metadata().PutStr("origin", "scrape");
  m.Sum().SetAggregationTemporality(pmetric::AggregationTemporalityCumulative);
  m.Sum().SetIsMonotonic(true);

  pmetric::Metrics dest = SplitMetrics(3, src);
  auto rm = dest.ResourceMetrics().At(0);
  EXPECT_EQ(rm.Resource().Attributes().Get("id").first.Str(), "r0");
  EXPECT_EQ(rm.SchemaUrl(), "https://r0");
  EXPECT_EQ(rm.ScopeMetrics().At(0).Scope().Name(), "s0.0");
  EXPECT_EQ(rm.ScopeMetrics().At(0).SchemaUrl(), "https://s");
  auto piece = rm.ScopeMetrics().At(0).Metrics().At(0);
  // Fetched after the cut, so this is the metric as SplitMetrics left it in src.
  auto rest = src.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0);
  for (auto metric : {piece, rest}) {
    EXPECT_EQ(metric.Name(), "m0.0.0");
    EXPECT_EQ(metric.Description(), "requests");
    EXPECT_EQ(metric.Unit(), "{request}");
    ASSERT_EQ(metric.Type(), pmetric::MetricTypeSum);
    EXPECT_EQ(metric.Sum().AggregationTemporality(), pmetric::AggregationTemporalityCumulative);
    EXPECT_TRUE(metric.Sum().IsMonotonic());
    // The length check catches metadata entries that were added twice or left over, which looking
    // up the one key would miss.
    EXPECT_EQ(metric.Metadata().Len(), 1);
    EXPECT_EQ(metric.Metadata().Get("origin").first.Str(), "scrape");
  }
  EXPECT_EQ(piece.Sum().DataPoints().Len(), 3);
  EXPECT_EQ(rest.Sum().DataPoints().Len(), 2);
  // Values equal the original indexes 0 to 4, so the cut at 3 puts 2 last in the new piece and 3
  // first in the rest.
  EXPECT_EQ(piece.Sum().DataPoints().At(2).IntValue(), 2);
  EXPECT_EQ(rest.Sum().DataPoints().At(0).IntValue(), 3);
}

// Runs SplitMetric on each kind in turn. The same src is reused, since setting a new empty kind
// replaces the previous data, while dest must be empty and is therefore appended anew for each
// block.
TEST(SplitMetricsTest, SplitMetricOfEveryKind) {
  auto src = pmetric::NewMetric();
  auto dest_holder = pmetric::NewMetrics();
  auto dest_list = dest_holder.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();

  // Gauge.
  {
    auto g = src.SetEmptyGauge();
    // The values are 0.5, 1.5 and 2.5, so after moving two points the one left must be 2.5.
    for (int k = 0; k < 3; ++k) g.DataPoints().AppendEmpty().SetDoubleValue(k + 0.5);
    auto dest = dest_list.AppendEmpty();
    EXPECT_EQ(SplitMetric(src, dest, 2), std::make_pair(int64_t{2}, false));
    ASSERT_EQ(dest.Type(), pmetric::MetricTypeGauge);
    EXPECT_EQ(dest.Gauge().DataPoints().Len(), 2);
    EXPECT_EQ(src.Gauge().DataPoints().Len(), 1);
    EXPECT_EQ(src.Gauge().DataPoints().At(0).DoubleValue(), 2.5);
  }
  // Histogram.
  {
    auto h = src.SetEmptyHistogram();
    h.SetAggregationTemporality(pmetric::AggregationTemporalityDelta);
    for (int k = 0; k < 2; ++k) {
      auto p = h.DataPoints().AppendEmpty();
      // The count matches the buckets: 2 + 3 + 4 = 9 for the first point and 2 + 3 + 5 = 10 for
      // the second. Two bounds make three buckets. The point left in src is the second, hence the
      // 10 below.
      p.SetCount(9 + k);
      p.ExplicitBounds().Append(1.0, 5.0);
      p.BucketCounts().Append(uint64_t{2}, uint64_t{3}, static_cast<uint64_t>(4 + k));
    }
    auto dest = dest_list.AppendEmpty();
    SplitMetric(src, dest, 1);
    ASSERT_EQ(dest.Type(), pmetric::MetricTypeHistogram);
    EXPECT_EQ(dest.Histogram().AggregationTemporality(), pmetric::AggregationTemporalityDelta);
    ASSERT_EQ(dest.Histogram().DataPoints().Len(), 1);
    EXPECT_EQ(dest.Histogram().DataPoints().At(0).BucketCounts().Len(), 3);
    EXPECT_EQ(src.Histogram().DataPoints().At(0).Count(), 10u);
  }
  // Exponential histogram.
  {
    auto h = src.SetEmptyExponentialHistogram();
    h.SetAggregationTemporality(pmetric::AggregationTemporalityCumulative);
    // Scale doubles as the point's index here, so the one left after moving two has scale 2.
    for (int k = 0; k < 3; ++k) h.DataPoints().AppendEmpty().SetScale(k);
    auto dest = dest_list.AppendEmpty();
    SplitMetric(src, dest, 2);
    ASSERT_EQ(dest.Type(), pmetric::MetricTypeExponentialHistogram);
    EXPECT_EQ(dest.ExponentialHistogram().AggregationTemporality(), pmetric::AggregationTemporalityCumulative);
    EXPECT_EQ(dest.ExponentialHistogram().DataPoints().Len(), 2);
    EXPECT_EQ(src.ExponentialHistogram().DataPoints().At(0).Scale(), 2);
  }
  // Summary: quantile values stay inside their point.
  {
    auto s = src.SetEmptySummary();
    for (int k = 0; k < 2; ++k) {
      auto p = s.DataPoints().AppendEmpty();
      p.SetCount(3);
      // Point 0 gets the quantiles 0 and 0.5, point 1 gets 1.0 and 1.5. The point that stays is
      // therefore recognised by a first quantile of 1.0, and both points must still have two
      // values.
      for (int q = 0; q < 2; ++q) p.QuantileValues().AppendEmpty().SetQuantile(q * 0.5 + k);
    }
    auto dest = dest_list.AppendEmpty();
    SplitMetric(src, dest, 1);
    ASSERT_EQ(dest.Type(), pmetric::MetricTypeSummary);
    ASSERT_EQ(dest.Summary().DataPoints().Len(), 1);
    EXPECT_EQ(dest.Summary().DataPoints().At(0).QuantileValues().Len(), 2);
    EXPECT_EQ(src.Summary().DataPoints().At(0).QuantileValues().Len(), 2);
    EXPECT_EQ(src.Summary().DataPoints().At(0).QuantileValues().At(0).Quantile(), 1.0);
  }
  // No data: only the descriptive fields.
  {
    auto empty = pmetric::NewMetric();
    empty.SetName("nothing");
    auto dest = dest_list.AppendEmpty();
    EXPECT_EQ(SplitMetric(empty, dest, 1), std::make_pair(int64_t{1}, false));
    EXPECT_EQ(dest.Name(), "nothing");
    // No kind is set on dest when src has none, so the type stays Empty.
    EXPECT_EQ(dest.Type(), pmetric::MetricTypeEmpty);
  }
}

TEST(SplitMetricsTest, EverySizeKeepsOrder) {
  // The first layout mixes metrics without data, an empty scope and an empty resource entry with
  // 11 points in all; the second makes every cut fall inside one metric.
  const MetricsLayout layouts[] = {
      {{{3, -1, 2}, {}}, {}, {{1}, {4, 1}}},
      {{{6}}},
  };
  for (const auto& layout : layouts) {
    const std::vector<std::string> all = AllPoints(BuildMetrics(layout));
    const auto total = static_cast<int64_t>(all.size());
    // Stops below total, because at total SplitMetrics returns src itself and the joined list
    // would hold each point twice. For the two layouts this tries sizes 1 to 10 and 1 to 5.
    for (int64_t size = 1; size < total; ++size) {
      pmetric::Metrics src = BuildMetrics(layout);
      pmetric::Metrics dest = SplitMetrics(size, src);
      ASSERT_EQ(dest.DataPointCount(), size);
      std::vector<std::string> joined = AllPoints(dest);
      // The new piece comes first and the rest after it, so equality with the original list shows
      // that no point was lost, repeated or reordered.
      for (auto& id : AllPoints(src)) joined.push_back(id);
      EXPECT_EQ(joined, all) << Describe(dest) << " | " << Describe(src);
    }
  }
}

}  // namespace
}  // namespace kes::batchprocessor
