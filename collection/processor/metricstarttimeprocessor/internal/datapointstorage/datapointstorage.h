// What the start-time strategies remember of every series: the start time they hand out, the
// previous point's values (for the reset tests), the reference point's values (subtracted by the
// subtract-initial strategy) and the bucket layout of histograms. Two levels, resource first,
// series second, both keyed by attribute-map digests. Entries unused between two consecutive
// sweeps are removed by the second; a sweep runs at most once per interval, on a thread of the
// cache started from a lookup, never on the caller's.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collection/pkg/pdatautil/hash.h"
#include "core/base/clock.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/pmetric/generated_wrappers.h"
#include "core/pdata/pmetric/metrics.h"

namespace kes::metricstarttimeprocessor::datapointstorage {

struct TimeseriesKey {
  std::string Name;
  pdatautil::Hash Attributes{};
  // The metric's temporality for histograms of both kinds, 0 otherwise.
  pmetric::AggregationTemporality AggTemporality = pmetric::AggregationTemporalityUnspecified;

  friend bool operator==(const TimeseriesKey&, const TimeseriesKey&) = default;
};

struct TimeseriesKeyHash {
  size_t operator()(const TimeseriesKey& k) const;
};

struct NumberInfo {
  uint64_t StartTime = 0;
  double PreviousDoubleValue = 0;
  int64_t PreviousIntValue = 0;
  double RefDoubleValue = 0;
  int64_t RefIntValue = 0;
};

struct HistogramInfo {
  uint64_t StartTime = 0;
  uint64_t PreviousCount = 0;
  double PreviousSum = 0;
  std::vector<uint64_t> PreviousBucketCounts;
  std::vector<double> ExplicitBounds;
  uint64_t RefCount = 0;
  double RefSum = 0;
  std::vector<uint64_t> RefBucketCounts;
};

struct ExponentialHistogramBucketInfo {
  int32_t Offset = 0;
  std::vector<uint64_t> BucketCounts;
};

ExponentialHistogramBucketInfo NewExponentialHistogramBucketInfo(pmetric::ExponentialHistogramDataPointBuckets b);

struct ExponentialHistogramInfo {
  uint64_t StartTime = 0;
  uint64_t PreviousCount = 0;
  double PreviousSum = 0;
  uint64_t PreviousZeroCount = 0;
  int32_t Scale = 0;
  ExponentialHistogramBucketInfo PreviousPositive;
  ExponentialHistogramBucketInfo PreviousNegative;
  uint64_t RefCount = 0;
  double RefSum = 0;
  uint64_t RefZeroCount = 0;
  ExponentialHistogramBucketInfo RefPositive;
  ExponentialHistogramBucketInfo RefNegative;
};

struct SummaryInfo {
  uint64_t StartTime = 0;
  uint64_t PreviousCount = 0;
  double PreviousSum = 0;
  uint64_t RefCount = 0;
  double RefSum = 0;
};

// One series; all zero when first looked up. Each metric kind uses its own section.
struct TimeseriesInfo {
  bool Mark = false;
  NumberInfo Number;
  HistogramInfo Histogram;
  ExponentialHistogramInfo ExponentialHistogram;
  SummaryInfo Summary;

  // Whether the point cannot continue the previous one of its series.
  bool IsResetSum(pmetric::NumberDataPoint p) const;
  bool IsResetHistogram(pmetric::HistogramDataPoint p) const;
  bool IsResetExponentialHistogram(pmetric::ExponentialHistogramDataPoint p) const;
  bool IsResetSummary(pmetric::SummaryDataPoint p) const;

  // The kind's section, the reset test, the Previous fields and the layout, by point kind.
  NumberInfo& Section(pmetric::NumberDataPoint) { return Number; }
  HistogramInfo& Section(pmetric::HistogramDataPoint) { return Histogram; }
  ExponentialHistogramInfo& Section(pmetric::ExponentialHistogramDataPoint) { return ExponentialHistogram; }
  SummaryInfo& Section(pmetric::SummaryDataPoint) { return Summary; }
  bool IsReset(pmetric::NumberDataPoint p) const { return IsResetSum(p); }
  bool IsReset(pmetric::HistogramDataPoint p) const { return IsResetHistogram(p); }
  bool IsReset(pmetric::ExponentialHistogramDataPoint p) const { return IsResetExponentialHistogram(p); }
  bool IsReset(pmetric::SummaryDataPoint p) const { return IsResetSummary(p); }
  // Previous fields := the point's values (lists copied).
  void StorePrevious(pmetric::NumberDataPoint p);
  void StorePrevious(pmetric::HistogramDataPoint p);
  void StorePrevious(pmetric::ExponentialHistogramDataPoint p);
  void StorePrevious(pmetric::SummaryDataPoint p);
  // The layout the series is compared against := the point's (bounds of histograms, scale of
  // exponential histograms; nothing for the other kinds).
  void ReplaceLayout(pmetric::HistogramDataPoint p);
  void ReplaceLayout(pmetric::ExponentialHistogramDataPoint p);
  void ReplaceLayout(pmetric::NumberDataPoint) {}
  void ReplaceLayout(pmetric::SummaryDataPoint) {}
};

// The series of one resource. A strategy holds Mu exclusively while it works through the resource.
class TimeseriesMap {
 public:
  TimeseriesMap() = default;

  // The series of the metric and point attributes, made (all zero) when absent; found is false
  // when this call made it. Marks the map and the series. The caller holds Mu exclusively.
  std::pair<TimeseriesInfo*, bool> Get(pmetric::Metric metric, pcommon::Map attrs);
  // Removes the unmarked series, clears the marks of the others and the map's own. The caller
  // holds Mu exclusively.
  void GC();
  size_t Len() const { return tsi_map_.size(); }

  std::shared_mutex Mu;
  std::atomic<bool> Mark{true};

 private:
  std::unordered_map<TimeseriesKey, TimeseriesInfo, TimeseriesKeyHash> tsi_map_;
};

struct HashHash {
  size_t operator()(const pdatautil::Hash& h) const;
};

class Cache {
 public:
  // gc_interval: the least time between two sweeps; the clock measures it (null: the system clock).
  explicit Cache(std::chrono::nanoseconds gc_interval, std::shared_ptr<const Clock> clock = nullptr);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The resource's series, made when absent; stays valid for the caller even if a sweep removes it
  // from the cache. Starts a sweep when one is due.
  std::shared_ptr<TimeseriesMap> Get(const pdatautil::Hash& resource);
  // Starts a sweep on the cache's sweep thread when more than the interval has passed since the
  // last one and none is running; never waits for it.
  void MaybeGC();
  // Waits for a running sweep to end (tests, shutdown).
  void WaitForGC();
  size_t Len() const;

 private:
  bool Due() const;  // under mu_
  void Sweep();

  const std::chrono::nanoseconds gc_interval_;
  const std::shared_ptr<const Clock> clock_;
  mutable std::shared_mutex mu_;
  Clock::TimePoint last_gc_;
  std::unordered_map<pdatautil::Hash, std::shared_ptr<TimeseriesMap>, HashHash> resource_map_;

  std::mutex gc_mu_;
  std::atomic<bool> gc_running_{false};
  std::jthread gc_thread_;
};

// Calls f(TimeseriesMap&, ResourceMetrics) for each resource entry in order, holding the resource's
// map exclusively (and no lock of the cache) for the call.
template <class F>
void ForEachResource(Cache& cache, const pmetric::Metrics& md, F&& f) {
  for (int64_t i = 0; i < md.ResourceMetrics().Len(); ++i) {
    auto rm = md.ResourceMetrics().At(i);
    auto tsm = cache.Get(pdatautil::MapHash(rm.Resource().Attributes()));
    std::unique_lock lock(tsm->Mu);
    f(*tsm, rm);
  }
}

// Whether a point's start time is missing: 0 or equal to its timestamp.
template <class Point>
bool NeedsStartTime(const Point& p) {
  const uint64_t start = p.StartTimestamp().AsUint64();
  return start == 0 || start == p.Timestamp().AsUint64();
}

// One millisecond before the point's timestamp (0 at the earliest): the start given after a reset.
template <class Point>
uint64_t ResetStart(const Point& p) {
  const uint64_t t = p.Timestamp().AsUint64();
  return t > 1'000'000 ? t - 1'000'000 : 0;
}

}  // namespace kes::metricstarttimeprocessor::datapointstorage
