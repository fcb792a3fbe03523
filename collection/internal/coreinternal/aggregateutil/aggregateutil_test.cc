/*
 * Checks grouping and merging end to end, mostly through a helper that runs the copy, group and
 * merge steps on a metric and returns the new one. Two builders make gauges whose points all fall
 * into one group, and tests then alter single points to split groups or mix value types.
 * Table-driven cases cover number aggregation, non-finite keys, histogram shapes and bucket
 * alignment. The remaining tests call attribute filtering, visiting and metric copying directly.
 */
#include "collection/internal/coreinternal/aggregateutil/aggregateutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "tools/testmain/status_matchers.h"

namespace kes::aggregateutil {
namespace {

using pcommon::Timestamp;

// Groups and merges metric into a fresh metric of the same shape, returning it.
pmetric::OwnedMetric Aggregate(pmetric::Metric m, AggregationType agg) {
  auto out = pmetric::NewMetric();
  CopyMetricDetails(m, out);
  DataPointGroups groups;
  // Moves the points out of m, so a metric handed to this helper cannot be aggregated a second
  // time; the tests build a new one for each call.
  GroupDataPoints(m, groups);
  MergeDataPoints(out, agg, groups);
  return out;
}

pmetric::OwnedMetric IntGauge(std::initializer_list<int64_t> values) {
  auto m = pmetric::NewMetric();
  auto g = m.SetEmptyGauge();
  for (int64_t v : values) {
    auto dp = g.DataPoints().AppendEmpty();
    // Attributes and timestamp are the same for each point, so the values share one group until a
    // test changes a point.
    dp.Attributes().PutStr("k", "v");
    dp.SetTimestamp(Timestamp(100));
    dp.SetIntValue(v);
  }
  return m;
}

pmetric::OwnedMetric DoubleGauge(std::initializer_list<double> values) {
  auto m = pmetric::NewMetric();
  auto g = m.SetEmptyGauge();
  for (double v : values) {
    auto dp = g.DataPoints().AppendEmpty();
    dp.Attributes().PutStr("k", "v");
    dp.SetTimestamp(Timestamp(100));
    dp.SetDoubleValue(v);
  }
  return m;
}

TEST(ConvertTest, Names) {
  EXPECT_EQ(GetSupportedAggregationFunctionsList(), "sum, mean, min, max, median, count");
  // Goes from name to enum and back, which fails if the name table and the enum fall out of step.
  for (std::string_view n : {"sum", "mean", "min", "max", "median", "count"}) {
    auto r = ConvertToAggregationFunction(n);
    ASSERT_OK(r);
    EXPECT_EQ(String(r.value()), n);
  }
  // Matching is by exact case, so a capital letter is enough to be refused.
  auto bad = ConvertToAggregationFunction("Sum");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unsupported function: 'Sum'");
}

TEST(MergeNumbersTest, PerAggregation) {
  // Each row runs twice, once as integers and once as doubles, because the two value types are
  // merged by separate branches.
  struct Case {
    AggregationType agg;
    std::initializer_list<int64_t> ints;
    int64_t want_int;
    std::initializer_list<double> doubles;
    double want_double;
  };
  // The rows where the branches differ show integer division: the median of 1, 4, 7, 8 is 11 / 2,
  // which is 5 for integers and 5.5 for doubles, and the mean of -7 and 0 is -3 against -3.5. The
  // double median row starts unsorted to show that the values are sorted first.
  const Case cases[] = {
      {AggregationType::Sum, {1, 4, 7}, 12, {1, 4, 7}, 12},
      {AggregationType::Mean, {1, 4, 7}, 4, {1, 4, 8}, 13.0 / 3},
      {AggregationType::Min, {1, 4, 7}, 1, {1, 4, 7}, 1},
      {AggregationType::Max, {1, 4, 7}, 7, {1, 4, 7}, 7},
      {AggregationType::Median, {1, 4, 7}, 4, {7, 1, 4}, 4},
      {AggregationType::Median, {1, 4, 7, 8}, 5, {1, 4, 7, 8}, 5.5},
      {AggregationType::Count, {1, 4, 7}, 3, {1, 4, 7}, 3},
      {AggregationType::Count, {9}, 1, {9}, 1},
      {AggregationType::Mean, {-7, 0}, -3, {-7, 0}, -3.5},  // truncated toward zero
  };
  for (const auto& c : cases) {
    auto im = IntGauge(c.ints);
    auto out = Aggregate(im, c.agg);
    // Asserted rather than expected, since the next line reads point 0.
    ASSERT_EQ(out.Gauge().DataPoints().Len(), 1) << String(c.agg);
    EXPECT_EQ(out.Gauge().DataPoints().At(0).IntValue(), c.want_int) << String(c.agg);
    auto dm = DoubleGauge(c.doubles);
    auto dout = Aggregate(dm, c.agg);
    ASSERT_EQ(dout.Gauge().DataPoints().Len(), 1);
    EXPECT_DOUBLE_EQ(dout.Gauge().DataPoints().At(0).DoubleValue(), c.want_double) << String(c.agg);
  }
}

TEST(MergeNumbersTest, MixedValueTypesAndNaN) {
  auto m = IntGauge({5, 0});
  // The first point stays an integer, so the group is merged as integers; the double 2.9 then
  // counts as 0 in the sum, leaving 5.
  m.Gauge().DataPoints().At(1).SetDoubleValue(2.9);
  EXPECT_EQ(Aggregate(m, AggregationType::Sum).Gauge().DataPoints().At(0).IntValue(), 5);
  m = IntGauge({1, 0});
  m.Gauge().DataPoints().At(1).SetDoubleValue(2.9);
  // For max the double is truncated instead of ignored: the larger of 1 and 2 is 2.
  EXPECT_EQ(Aggregate(m, AggregationType::Max).Gauge().DataPoints().At(0).IntValue(), 2);
  // A double first point reads integers as doubles.
  auto d = DoubleGauge({0.5, 0});
  d.Gauge().DataPoints().At(1).SetIntValue(2);
  EXPECT_DOUBLE_EQ(Aggregate(d, AggregationType::Sum).Gauge().DataPoints().At(0).DoubleValue(), 2.5);
  // NaN wins min and max, and sorts first for the median.
  EXPECT_TRUE(std::isnan(Aggregate(DoubleGauge({1, NAN, 3}), AggregationType::Max).Gauge().DataPoints().At(0).DoubleValue()));
  EXPECT_TRUE(std::isnan(Aggregate(DoubleGauge({1, NAN, 3}), AggregationType::Min).Gauge().DataPoints().At(0).DoubleValue()));
  // The sorted order is NaN, 3, 5, so the middle value is 3 and the NaN does not reach the result.
  EXPECT_DOUBLE_EQ(Aggregate(DoubleGauge({5, NAN, 3}), AggregationType::Median).Gauge().DataPoints().At(0).DoubleValue(), 3);
  // A first point without a value stays as it is.
  auto empty = IntGauge({1, 2});
  // Clears the value itself, leaving a point of type empty. Merging then has no branch for it, and
  // the 2 of the second point is not added.
  empty.Gauge().DataPoints().At(0).orig()->Value = {};
  auto out = Aggregate(empty, AggregationType::Sum);
  EXPECT_EQ(out.Gauge().DataPoints().At(0).ValueType(), pmetric::NumberDataPointValueTypeEmpty);
}

TEST(GroupTest, KeysSeparatePoints) {
  auto m = IntGauge({1, 2, 3, 4});
  auto dps = m.Gauge().DataPoints();
  // After these edits point 1 differs by attribute value and point 2 by timestamp, while points 0
  // and 3 hold 1 as an integer and as a double. Both are written as the same JSON number, so four
  // points make three groups.
  dps.At(1).Attributes().PutStr("k", "other");
  dps.At(2).SetTimestamp(Timestamp(200));
  dps.At(3).Attributes().Clear();
  dps.At(3).Attributes().PutDouble("k", 1);
  dps.At(0).Attributes().Clear();
  dps.At(0).Attributes().PutInt("k", 1);  // int 1 and double 1.0 group together
  auto out = Aggregate(m, AggregationType::Sum);
  EXPECT_EQ(out.Gauge().DataPoints().Len(), 3);
}

TEST(GroupTest, NonFiniteNumbersKeyByTheirText) {
  // Attribute values per point; points with equal values form one group.
  struct Case {
    const char* name;
    std::vector<std::function<void(pcommon::Map)>> attrs;
    int groups;
  };
  auto dbl = [](double d) { return [d](pcommon::Map m) { m.PutDouble("k", d); }; };
  // Puts the number in a map inside a list, so the key writer has to descend through both kinds of
  // container to find it.
  auto nested = [](double d) {
    return [d](pcommon::Map m) { m.PutEmptySlice("k").AppendEmpty().SetEmptyMap().PutDouble("x", d); };
  };
  // The text "NaN" is quoted in the key while the number is written bare, so the two stay apart.
  // In the nested row the first and third points join, leaving the infinite one alone.
  const Case cases[] = {
      {"NaN twice", {dbl(NAN), dbl(NAN)}, 1},
      {"NaN, +Inf, -Inf", {dbl(NAN), dbl(INFINITY), dbl(-INFINITY)}, 3},
      {"NaN and the text NaN", {dbl(NAN), [](pcommon::Map m) { m.PutStr("k", "NaN"); }}, 2},
      {"nested NaN and Inf", {nested(NAN), nested(INFINITY), nested(NAN)}, 2},
      {"Inf and a finite number", {dbl(INFINITY), dbl(1)}, 2},
  };
  for (const Case& c : cases) {
    auto m = pmetric::NewMetric();
    auto g = m.SetEmptyGauge();
    for (const auto& put : c.attrs) {
      auto dp = g.DataPoints().AppendEmpty();
      // The timestamp is the same for each point, so only the attributes can separate them.
      dp.SetTimestamp(Timestamp(100));
      put(dp.Attributes());
      dp.SetIntValue(1);
    }
    auto out = Aggregate(m, AggregationType::Sum);
    EXPECT_EQ(out.Gauge().DataPoints().Len(), c.groups) << c.name;
  }
}

TEST(HistogramTest, KeyHoldsNonFiniteBoundsAndTheBucketCountLength) {
  struct P {
    std::vector<double> bounds;
    std::vector<uint64_t> buckets;
  };
  struct Case {
    const char* name;
    std::vector<P> points;
    int groups;
  };
  // The last two rows have equal bounds and differ only in the number of bucket counts; without
  // that length in the key they would be merged bucket by bucket despite their different shapes.
  const Case cases[] = {
      {"equal NaN bounds", {{{NAN}, {1, 1}}, {{NAN}, {1, 1}}}, 1},
      {"NaN and Inf bounds", {{{NAN}, {1, 1}}, {{INFINITY}, {1, 1}}}, 2},
      {"more bucket counts", {{{1}, {1, 1}}, {{1}, {1, 1, 1}}}, 2},
      {"no bucket counts", {{{1}, {}}, {{1}, {1, 1}}}, 2},
  };
  for (const Case& c : cases) {
    auto m = pmetric::NewMetric();
    auto h = m.SetEmptyHistogram();
    h.SetAggregationTemporality(pmetric::AggregationTemporalityCumulative);
    for (const P& p : c.points) {
      auto dp = h.DataPoints().AppendEmpty();
      dp.SetTimestamp(Timestamp(100));
      dp.SetCount(2);
      dp.ExplicitBounds().FromRaw(p.bounds);
      dp.BucketCounts().FromRaw(p.buckets);
    }
    auto out = Aggregate(m, AggregationType::Sum);
    EXPECT_EQ(out.Histogram().DataPoints().Len(), c.groups) << c.name;
  }
}

TEST(GroupTest, DeltaSumsKeepStartTimesApart) {
  for (auto temporality : {pmetric::AggregationTemporalityDelta, pmetric::AggregationTemporalityCumulative}) {
    auto m = pmetric::NewMetric();
    auto s = m.SetEmptySum();
    s.SetAggregationTemporality(temporality);
    s.SetIsMonotonic(true);
    // The later start comes first, so the merged cumulative point has to take 20 from the second
    // point rather than keep its own 50. For delta sums the start time is part of the key and the
    // two points stay separate.
    for (uint64_t start : {50, 20}) {
      auto dp = s.DataPoints().AppendEmpty();
      dp.SetTimestamp(Timestamp(100));
      dp.SetStartTimestamp(Timestamp(start));
      dp.SetIntValue(1);
    }
    auto out = Aggregate(m, AggregationType::Sum);
    EXPECT_TRUE(out.Sum().IsMonotonic());
    EXPECT_EQ(out.Sum().AggregationTemporality(), temporality);
    if (temporality == pmetric::AggregationTemporalityDelta) {
      EXPECT_EQ(out.Sum().DataPoints().Len(), 2);
    } else {
      ASSERT_EQ(out.Sum().DataPoints().Len(), 1);
      EXPECT_EQ(out.Sum().DataPoints().At(0).StartTimestamp().AsUint64(), 20u);
      EXPECT_EQ(out.Sum().DataPoints().At(0).IntValue(), 2);
    }
  }
}

TEST(HistogramTest, MergesAndSkipsEmptyPoints) {
  auto m = pmetric::NewMetric();
  auto h = m.SetEmptyHistogram();
  h.SetAggregationTemporality(pmetric::AggregationTemporalityCumulative);
  struct P {
    uint64_t count, start;
    double sum, min, max;
    std::vector<double> bounds;
    std::vector<uint64_t> buckets;
  };
  // The first two points merge: count 3 + 2 = 5, sum 6 + 4 = 10, min 0.5, max 5 and buckets {1+1,
  // 1+0, 1+1} = {2, 1, 2}. The third has the same key but a count of 0, so its min of 0 and start
  // of 10 must not show in the result.
  const P points[] = {
      {3, 50, 6, 1, 3, {1, 2}, {1, 1, 1}},
      {2, 40, 4, 0.5, 5, {1, 2}, {1, 0, 1}},
      {0, 10, 0, 0, 0, {1, 2}, {0, 0, 0}},   // skipped entirely
      {1, 30, 9, 9, 9, {1, 5}, {0, 0, 1}},   // other bounds: its own group
  };
  for (const auto& p : points) {
    auto dp = h.DataPoints().AppendEmpty();
    dp.SetTimestamp(Timestamp(100));
    dp.SetStartTimestamp(Timestamp(p.start));
    dp.SetCount(p.count);
    dp.SetSum(p.sum);
    dp.SetMin(p.min);
    dp.SetMax(p.max);
    dp.ExplicitBounds().FromRaw(p.bounds);
    dp.BucketCounts().FromRaw(p.buckets);
    // One exemplar per point makes the number merged visible: two are expected, as the skipped
    // point's exemplar is not carried over.
    dp.Exemplars().AppendEmpty().SetIntValue(static_cast<int64_t>(p.count));
  }
  auto out = Aggregate(m, AggregationType::Mean);  // ignored for histograms
  ASSERT_EQ(out.Histogram().DataPoints().Len(), 2);
  pmetric::HistogramDataPoint merged = out.Histogram().DataPoints().At(0);
  // Output follows the order of the key text, so the test finds the merged group by its count
  // instead of relying on its position.
  if (merged.Count() == 1) merged = out.Histogram().DataPoints().At(1);
  EXPECT_EQ(merged.Count(), 5u);
  EXPECT_DOUBLE_EQ(merged.Sum(), 10);
  EXPECT_DOUBLE_EQ(merged.Min(), 0.5);
  EXPECT_DOUBLE_EQ(merged.Max(), 5);
  EXPECT_EQ(merged.BucketCounts().AsRaw(), (std::vector<uint64_t>{2, 1, 2}));
  EXPECT_EQ(merged.Exemplars().Len(), 2);
  // The earliest start among the points that were merged; 10 would mean the empty point had taken
  // part.
  EXPECT_EQ(merged.StartTimestamp().AsUint64(), 40u);
}

TEST(ExponentialHistogramTest, BucketMerging) {
  struct Case {
    int32_t to_offset;
    std::vector<uint64_t> to;
    int32_t from_offset;
    std::vector<uint64_t> from;
    int32_t want_offset;
    std::vector<uint64_t> want;
  };
  // In the second row the ranges do not touch: {5} at 0 and {1, 1} at 2 span indexes 0 to 3, and
  // the gap at index 1 is filled with 0. The third row has equal offsets and adds entry by entry.
  // In the last row the source is empty, so the target's offset of 2 is kept although the source
  // has the lower one.
  const Case cases[] = {
      {2, {1, 1}, 0, {5, 0, 3}, 0, {5, 0, 4, 1}},
      {2, {1, 1}, 0, {5}, 0, {5, 0, 1, 1}},
      {1, {1, 2}, 1, {3, 4}, 1, {4, 6}},
      {0, {}, 3, {0, 7}, 4, {7}},  // leading empty buckets trimmed when offsets differ
      {2, {1}, 0, {}, 2, {1}},
  };
  for (const auto& c : cases) {
    auto m = pmetric::NewMetric();
    auto e = m.SetEmptyExponentialHistogram();
    for (int i = 0; i < 2; ++i) {
      auto dp = e.DataPoints().AppendEmpty();
      dp.SetTimestamp(Timestamp(100));
      // Must not be 0, or the second point would be skipped and its buckets never merged.
      dp.SetCount(1);
      dp.SetZeroCount(2);
      dp.SetScale(3);
      // The first point is the one merged into, the second the one added. Both sides get the same
      // input, so one expected result serves for positive and negative.
      dp.Positive().SetOffset(i == 0 ? c.to_offset : c.from_offset);
      dp.Positive().BucketCounts().FromRaw(i == 0 ? c.to : c.from);
      dp.Negative().SetOffset(i == 0 ? c.to_offset : c.from_offset);
      dp.Negative().BucketCounts().FromRaw(i == 0 ? c.to : c.from);
    }
    auto out = Aggregate(m, AggregationType::Sum);
    ASSERT_EQ(out.ExponentialHistogram().DataPoints().Len(), 1);
    auto dp = out.ExponentialHistogram().DataPoints().At(0);
    EXPECT_EQ(dp.Count(), 2u);
    EXPECT_EQ(dp.ZeroCount(), 4u);
    EXPECT_EQ(dp.Scale(), 3);
    for (auto side : {dp.Positive(), dp.Negative()}) {
      EXPECT_EQ(side.Offset(), c.want_offset);
      EXPECT_EQ(side.BucketCounts().AsRaw(), c.want);
    }
  }
}

TEST(AttributesTest, FilterAndRange) {
  auto m = IntGauge({1, 2});
  m.Gauge().DataPoints().At(0).Attributes().PutStr("x", "1");
  FilterAttrs(m, std::nullopt);
  EXPECT_EQ(m.Gauge().DataPoints().At(0).Attributes().Len(), 2);
  // Point 0 has k and x and keeps x; point 1 has only k and is left with no attributes.
  FilterAttrs(m, std::vector<std::string>{"x"});
  EXPECT_EQ(m.Gauge().DataPoints().At(0).Attributes().Len(), 1);
  EXPECT_EQ(m.Gauge().DataPoints().At(1).Attributes().Len(), 0);
  // Gives point 1 an attribute again, so that the empty list has something to remove from both
  // points.
  m.Gauge().DataPoints().At(1).Attributes().PutStr("y", "2");
  FilterAttrs(m, std::vector<std::string>{});
  int visited = 0;
  RangeDataPointAttributes(m, [&](pcommon::Map a) {
    EXPECT_EQ(a.Len(), 0);
    ++visited;
    return false;  // stops early
  });
  EXPECT_EQ(visited, 1);
  auto summary = pmetric::NewMetric();
  summary.SetEmptySummary().DataPoints().AppendEmpty().Attributes().PutStr("a", "b");
  visited = 0;
  // The comma expression counts the visit and returns true, so the walk goes on.
  RangeDataPointAttributes(summary, [&](pcommon::Map) { return ++visited, true; });
  EXPECT_EQ(visited, 1);
  // Summaries are never grouped: the points stay where they are.
  DataPointGroups groups;
  GroupDataPoints(summary, groups);
  EXPECT_EQ(summary.Summary().DataPoints().Len(), 1);
  EXPECT_EQ(summary.Summary().DataPoints().At(0).Attributes().Len(), 1);
}

TEST(CopyMetricDetailsTest, KindsAndSettings) {
  auto m = pmetric::NewMetric();
  m.SetName("n");
  m.SetUnit("u");
  m.SetDescription("d");
  // Set so that the check below can show that metadata is not copied.
  m.Metadata().PutStr("meta", "x");
  m.SetEmptyExponentialHistogram().SetAggregationTemporality(pmetric::AggregationTemporalityDelta);
  // Gives the source a point, so that the empty result shows that only the settings are carried
  // over.
  m.ExponentialHistogram().DataPoints().AppendEmpty();
  auto to = pmetric::NewMetric();
  CopyMetricDetails(m, to);
  EXPECT_EQ(to.Name(), "n");
  EXPECT_EQ(to.Unit(), "u");
  EXPECT_EQ(to.Description(), "d");
  EXPECT_EQ(to.Metadata().Len(), 0);
  EXPECT_EQ(to.Type(), pmetric::MetricTypeExponentialHistogram);
  EXPECT_EQ(to.ExponentialHistogram().AggregationTemporality(), pmetric::AggregationTemporalityDelta);
  EXPECT_EQ(to.ExponentialHistogram().DataPoints().Len(), 0);
  // A metric without a kind matches no case, so the target is left without one too.
  auto none = pmetric::NewMetric();
  auto to2 = pmetric::NewMetric();
  CopyMetricDetails(none, to2);
  EXPECT_EQ(to2.Type(), pmetric::MetricTypeEmpty);
}

}  // namespace
}  // namespace kes::aggregateutil
