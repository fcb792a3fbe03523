// Test helpers of the start-time strategies: one-series batches of every kind.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/pdata/pmetric/metrics.h"

namespace kes::metricstarttimeprocessor::datapointstorage::testutil {

inline constexpr uint64_t kSec = 1'000'000'000;

// A batch with one resource (attribute "r" = resource) and one scope, to which metrics are added.
struct Batch {
  pmetric::Metrics md = pmetric::NewMetrics();
  pmetric::ResourceMetrics rm = md.ResourceMetrics().AppendEmpty();
  pmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();

  explicit Batch(std::string_view resource = "a") { rm.Resource().Attributes().PutStr("r", resource); }

  pmetric::Metric Add(std::string_view name) {
    auto m = sm.Metrics().AppendEmpty();
    m.SetName(name);
    return m;
  }
  // A cumulative monotonic sum with one integer point at t seconds, without a start time.
  pmetric::NumberDataPoint Sum(std::string_view name, uint64_t t, int64_t v,
                               pmetric::AggregationTemporality temp = pmetric::AggregationTemporalityCumulative) {
    auto s = Add(name).SetEmptySum();
    s.SetIsMonotonic(true);
    s.SetAggregationTemporality(temp);
    auto dp = s.DataPoints().AppendEmpty();
    dp.SetTimestamp(pcommon::Timestamp(t * kSec));
    dp.SetIntValue(v);
    return dp;
  }
  // A cumulative histogram with one point at t seconds, without a start time.
  pmetric::HistogramDataPoint Histogram(std::string_view name, uint64_t t, uint64_t count, double sum,
                                        std::vector<uint64_t> buckets, std::vector<double> bounds,
                                        pmetric::AggregationTemporality temp = pmetric::AggregationTemporalityCumulative) {
    auto h = Add(name).SetEmptyHistogram();
    h.SetAggregationTemporality(temp);
    auto dp = h.DataPoints().AppendEmpty();
    dp.SetTimestamp(pcommon::Timestamp(t * kSec));
    dp.SetCount(count);
    dp.SetSum(sum);
    dp.BucketCounts().FromRaw(buckets);
    dp.ExplicitBounds().FromRaw(bounds);
    return dp;
  }
  // A cumulative exponential histogram with one point at t seconds, positive buckets only.
  pmetric::ExponentialHistogramDataPoint Exponential(std::string_view name, uint64_t t, uint64_t count, double sum,
                                                     int32_t scale, int32_t offset, std::vector<uint64_t> buckets) {
    auto h = Add(name).SetEmptyExponentialHistogram();
    h.SetAggregationTemporality(pmetric::AggregationTemporalityCumulative);
    auto dp = h.DataPoints().AppendEmpty();
    dp.SetTimestamp(pcommon::Timestamp(t * kSec));
    dp.SetCount(count);
    dp.SetSum(sum);
    dp.SetScale(scale);
    dp.Positive().SetOffset(offset);
    dp.Positive().BucketCounts().FromRaw(buckets);
    return dp;
  }
};

// The number points of the first metric, or none when it has no sum points left.
inline std::vector<pmetric::NumberDataPoint> SumPoints(const pmetric::Metrics& md) {
  std::vector<pmetric::NumberDataPoint> out;
  auto m = md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0);
  for (auto [i, dp] : m.Sum().DataPoints().All()) out.push_back(dp);
  return out;
}

}  // namespace kes::metricstarttimeprocessor::datapointstorage::testutil
