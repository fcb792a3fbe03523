/*
 * Drives aggregators directly, with no instruments or reader between. Apart from the table for
 * ExponentialBin, each test creates one aggregator with a start time, feeds it through Measure and
 * inspects what Collect appends to a vector. Times are small made-up integers, so start and
 * collection times can be compared exactly.
 */
#include "core/internal/telemetrysdk/sdkmetric/aggregator.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kes::sdkmetric::internal {
namespace {

namespace attribute = telemetry::attribute;

StreamDescriptor Desc(Temporality t = Temporality::kCumulative) {
  StreamDescriptor d;
  d.name = "m";
  d.temporality = t;
  return d;
}

TEST(AggregatorTest, ExplicitHistogramBucketsAreUpperInclusive) {
  auto h = NewExplicitHistogram<double>(Desc(), {0, 5, 10}, true, 1);
  // With bounds 0, 5 and 10, the values -1 and 0 fall in the first bucket, 0.1 and 5 in the
  // second, 5.5 and 10 in the third, and 11 in the one above the last bound. A value equal to a
  // bound belongs to the bucket which that bound closes.
  for (double v : {-1.0, 0.0, 0.1, 5.0, 5.5, 10.0, 11.0, std::nan("")}) h->Measure(v, attribute::EmptySet());
  std::vector<Metric> out;
  h->Collect(2, out);
  ASSERT_EQ(out.size(), 1u);
  const HistogramDataPoint& p = out[0].histogram_points[0];
  EXPECT_EQ(p.bucket_counts, (std::vector<uint64_t>{2, 2, 2, 1})) << "NaN is not recorded";
  EXPECT_EQ(p.count, 7u);
  EXPECT_DOUBLE_EQ(p.min, -1);
  EXPECT_DOUBLE_EQ(p.max, 11);
  EXPECT_EQ(p.start_time, 1u);
  EXPECT_EQ(p.time, 2u);
}

TEST(AggregatorTest, DeltaHistogramStartsAgainAfterEachCollection) {
  auto h = NewExplicitHistogram<int64_t>(Desc(Temporality::kDelta), {1}, true, 1);
  h->Measure(1, attribute::EmptySet());
  std::vector<Metric> out;
  h->Collect(5, out);
  h->Measure(2, attribute::EmptySet());
  // Collect appends, so out[1] is the second collection. Its point starts at 5, the time of the
  // previous collection, and its minimum is 2 because the earlier 1 has been forgotten.
  h->Collect(9, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].histogram_points[0].count, 1u);
  EXPECT_EQ(out[1].histogram_points[0].start_time, 5u);
  EXPECT_DOUBLE_EQ(out[1].histogram_points[0].min, 2);
}

TEST(AggregatorTest, ExponentialBins) {
  struct Case {
    double v;
    int32_t scale;
    int32_t want;
  };
  // Bucket i covers (base^i, base^(i+1)] with base = 2^(2^-scale). At scale 0 the base is 2, so 2
  // is in (1, 2], index 0, and 3 is in (2, 4], index 1. At scale -1 the base is 4, so 4 still has
  // index 0 and 5 moves to 1.
  const Case cases[] = {
      {1, 0, -1}, {2, 0, 0},   {3, 0, 1},   {4, 0, 1},   {0.5, 0, -2}, {1.2, 1, 0},
      {1.5, 1, 1}, {2, 1, 1},  {4, -1, 0},  {5, -1, 1},  {1, -1, -1},  {1024, -10, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExponentialBin(c.v, c.scale), c.want) << c.v << " at scale " << c.scale;
  }
}

TEST(AggregatorTest, ExponentialHistogramDownscalesToItsMaximalSize) {
  // At scale 0 the values 1, 2 and 4 need indexes -1, 0 and 1, one more than the two buckets
  // allowed. At scale -1 they need -1, 0 and 0, which fits and gives counts {1, 2}. Zero is
  // counted apart, -4 is binned by its magnitude, and NaN and infinity are not recorded.
  auto h = NewExponentialHistogram<double>(Desc(), 2, 20, true, 0);
  for (double v : {1.0, 2.0, 4.0, 0.0, -4.0, std::nan(""), double(INFINITY)}) h->Measure(v, attribute::EmptySet());
  std::vector<Metric> out;
  h->Collect(1, out);
  ASSERT_EQ(out.size(), 1u);
  const ExponentialHistogramDataPoint& p = out[0].exponential_points[0];
  EXPECT_EQ(p.count, 5u);
  EXPECT_EQ(p.zero_count, 1u);
  EXPECT_EQ(p.scale, -1);
  EXPECT_EQ(p.positive.offset, -1);
  EXPECT_EQ(p.positive.counts, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(p.negative.offset, 0);
  EXPECT_EQ(p.negative.counts, (std::vector<uint64_t>{1}));
  EXPECT_DOUBLE_EQ(p.sum, 3);
  EXPECT_DOUBLE_EQ(p.min, -4);
}

TEST(AggregatorTest, ExponentialHistogramKeepsFullScaleForCloseValues) {
  auto h = NewExponentialHistogram<int64_t>(Desc(), 160, 20, false, 0);
  h->Measure(7, attribute::EmptySet());
  std::vector<Metric> out;
  h->Collect(1, out);
  const ExponentialHistogramDataPoint& p = out[0].exponential_points[0];
  EXPECT_EQ(p.scale, 20);
  EXPECT_FALSE(p.has_min_max);
  EXPECT_EQ(p.positive.counts, (std::vector<uint64_t>{1}));
  // 7 lies in (base^offset, base^(offset+1)].
  const double base = std::exp2(std::exp2(-20));
  EXPECT_LT(std::pow(base, p.positive.offset), 7.0);
  EXPECT_GE(std::pow(base, p.positive.offset + 1) * (1 + 1e-12), 7.0);
}

TEST(AggregatorTest, FilteredAttributesMergeSets) {
  StreamDescriptor d = Desc();
  // Dropping "b" leaves both measurements with the set {a=1}, so they add up to one point of 1 + 2
  // = 3.
  d.filter.included = {"a"};
  auto s = NewSum<int64_t>(d, true, false, 0);
  s->Measure(1, attribute::NewSet({attribute::String("a", "1"), attribute::String("b", "1")}));
  s->Measure(2, attribute::NewSet({attribute::String("a", "1"), attribute::String("b", "2")}));
  std::vector<Metric> out;
  s->Collect(1, out);
  ASSERT_EQ(out[0].points.size(), 1u);
  EXPECT_EQ(out[0].points[0].int_value, 3);
  EXPECT_EQ(out[0].points[0].attributes.Len(), 1u);
}

}  // namespace
}  // namespace kes::sdkmetric::internal
