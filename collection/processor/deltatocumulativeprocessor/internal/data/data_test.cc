#include "collection/processor/deltatocumulativeprocessor/internal/data/data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "core/pdata/pmetric/metrics.h"
#include "tools/testmain/status_matchers.h"

namespace kes::deltatocumulativeprocessor::data {
namespace {

struct Fixture {
  pmetric::Metrics md = pmetric::NewMetrics();
  pmetric::Metric m = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty();
};

TEST(AdderTest, Numbers) {
  Fixture f;
  auto pts = f.m.SetEmptySum().DataPoints();
  auto state = pts.AppendEmpty(), point = pts.AppendEmpty();
  Adder add;
  state.SetIntValue(std::numeric_limits<int64_t>::max());
  point.SetIntValue(1);
  ASSERT_OK(add.Numbers(state, point));
  EXPECT_EQ(state.IntValue(), std::numeric_limits<int64_t>::min());  // wraps, defined
  point.SetDoubleValue(2.5);
  ASSERT_OK(add.Numbers(state, point));
  EXPECT_EQ(state.ValueType(), pmetric::NumberDataPointValueTypeDouble);
  EXPECT_DOUBLE_EQ(state.DoubleValue(), 2.5);  // the integer reads as 0 in the new type
  auto empty = pts.AppendEmpty();
  ASSERT_OK(add.Numbers(state, empty));
  EXPECT_DOUBLE_EQ(state.DoubleValue(), 2.5);
}

TEST(AdderTest, Histograms) {
  Fixture f;
  auto pts = f.m.SetEmptyHistogram().DataPoints();
  auto state = pts.AppendEmpty(), point = pts.AppendEmpty();
  for (auto p : {state, point}) {
    p.ExplicitBounds().FromRaw(std::vector<double>{1, 2});
    p.BucketCounts().FromRaw(std::vector<uint64_t>{1, 2, 3});
    p.SetCount(6);
    p.SetSum(10);
    p.SetMin(0.5);
    p.SetMax(3);
  }
  point.SetMin(-0.0);
  point.RemoveMax();
  Adder add;
  ASSERT_OK(add.Histograms(state, point));
  EXPECT_EQ(state.BucketCounts().AsRaw(), (std::vector<uint64_t>{2, 4, 6}));
  EXPECT_EQ(state.Count(), 12u);
  EXPECT_DOUBLE_EQ(state.Sum(), 20);
  EXPECT_TRUE(std::signbit(state.Min()));
  EXPECT_FALSE(state.HasMax());
  // Other bounds (or a NaN bound): the state restarts from the point.
  point.ExplicitBounds().FromRaw(std::vector<double>{std::nan(""), 2});
  point.SetCount(1);
  ASSERT_OK(add.Histograms(state, point));
  EXPECT_EQ(state.Count(), 1u);
}

// Adding exponential points of different scales, against moving every bucket to the common
// lower scale by hand (index >> steps) and adding there.
TEST(AdderTest, ExponentialMatchesBruteForce) {
  std::mt19937 rng(5);
  Adder add;
  for (int round = 0; round < 1000; ++round) {
    Fixture f;
    auto pts = f.m.SetEmptyExponentialHistogram().DataPoints();
    auto state = pts.AppendEmpty(), point = pts.AppendEmpty();
    std::vector<std::pair<int32_t, std::map<int64_t, uint64_t>>> inputs;
    uint64_t total = 0;
    for (auto p : {state, point}) {
      const int32_t scale = static_cast<int32_t>(rng() % 8) - 2;
      p.SetScale(scale);
      std::vector<uint64_t> counts(rng() % 200);
      for (auto& c : counts) c = rng() % 4, total += c;
      const int32_t offset = static_cast<int32_t>(rng() % 2000) - 1000;
      p.Positive().SetOffset(offset);
      p.Positive().BucketCounts().FromRaw(counts);
      p.SetCount(static_cast<uint64_t>(counts.size()));
      std::map<int64_t, uint64_t> m;
      for (size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] != 0) m[offset + static_cast<int64_t>(i)] += counts[i];
      }
      inputs.emplace_back(scale, m);
    }
    ASSERT_OK(add.Exponential(state, point));
    const int32_t t = state.Scale();
    ASSERT_LE(t, std::min(inputs[0].first, inputs[1].first));
    std::map<int64_t, uint64_t> want;
    for (const auto& [scale, m] : inputs) {
      for (auto [i, c] : m) want[i >> (scale - t)] += c;
    }
    std::map<int64_t, uint64_t> got;
    auto b = state.Positive();
    for (int64_t i = 0; i < b.BucketCounts().Len(); ++i) {
      if (b.BucketCounts().At(i) != 0) got[b.Offset() + i] += b.BucketCounts().At(i);
    }
    ASSERT_EQ(got, want) << round;
    // The occupied range fits the bucket limit up to the estimate's slack (its halving truncates
    // toward zero at both ends, a bucket each); a collapsed list keeps its zeroed tail when nothing
    // was merged into it.
    if (!got.empty()) {
      EXPECT_LE(got.rbegin()->first - got.begin()->first + 1, 162);
    }
  }
}

}  // namespace
}  // namespace kes::deltatocumulativeprocessor::data
