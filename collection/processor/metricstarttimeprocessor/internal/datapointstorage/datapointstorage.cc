/*
 * Finds, compares, stores and ages out the state of series. A lookup goes from Cache::Get to
 * TimeseriesMap::Get; the caller then tests the point with IsReset and records it with
 * StorePrevious and, for a new or reset series, ReplaceLayout. Lookups set marks on both levels
 * and sweeps clear them. mu_ guards the resource map and last_gc_, a map's Mu guards its series,
 * and gc_mu_ guards the thread handle. Sweep takes mu_ first and a map's Mu second, so code
 * holding a map's Mu must not call into the cache.
 */
#include "collection/processor/metricstarttimeprocessor/internal/datapointstorage/datapointstorage.h"

#include <cstring>
#include <functional>
#include <string_view>

namespace kes::metricstarttimeprocessor::datapointstorage {

namespace {

// Copies the bytes because a digest need not be aligned for a uint64_t. The digest must hold at
// least at + 8 bytes.
uint64_t Load64(const pdatautil::Hash& h, size_t at) {
  uint64_t v;
  std::memcpy(&v, h.data() + at, sizeof v);
  return v;
}

// Whether some count of the point is below the stored one at the same index, or the lengths differ.
bool CountsFell(const pcommon::UInt64Slice& counts, const std::vector<uint64_t>& prev) {
  if (static_cast<size_t>(counts.Len()) != prev.size()) return true;
  for (size_t i = 0; i < prev.size(); ++i) {
    if (counts.At(static_cast<int64_t>(i)) < prev[i]) return true;
  }
  return false;
}

}  // namespace

size_t TimeseriesKeyHash::operator()(const TimeseriesKey& k) const {
  size_t h = std::hash<std::string_view>{}(k.Name);
  h ^= Load64(k.Attributes, 0) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h ^= Load64(k.Attributes, 8) + static_cast<size_t>(k.AggTemporality);
  return h;
}

// Without the multiplier, swapped halves would give the same value and equal halves would give 0.
size_t HashHash::operator()(const pdatautil::Hash& h) const { return Load64(h, 0) ^ (Load64(h, 8) * 31); }

ExponentialHistogramBucketInfo NewExponentialHistogramBucketInfo(pmetric::ExponentialHistogramDataPointBuckets b) {
  return ExponentialHistogramBucketInfo{b.Offset(), b.BucketCounts().AsRaw()};
}

bool TimeseriesInfo::IsResetSum(pmetric::NumberDataPoint p) const {
  // Both value kinds are compared whatever the point holds, and the one not set reads 0. A series
  // going from double 2.5 to int 100 is thus a reset, since 0 < 2.5.
  return p.DoubleValue() < Number.PreviousDoubleValue || p.IntValue() < Number.PreviousIntValue;
}

bool TimeseriesInfo::IsResetSummary(pmetric::SummaryDataPoint p) const {
  // Comparisons with NaN are false, so with a NaN sum on either side the count alone decides.
  return p.Count() < Summary.PreviousCount || Summary.PreviousSum > p.Sum();
}

bool TimeseriesInfo::IsResetHistogram(pmetric::HistogramDataPoint p) const {
  const auto& h = Histogram;
  if (p.Count() < h.PreviousCount || h.PreviousSum > p.Sum()) return true;
  auto bounds = p.ExplicitBounds();
  if (static_cast<size_t>(bounds.Len()) != h.ExplicitBounds.size()) return true;
  for (size_t i = 0; i < h.ExplicitBounds.size(); ++i) {
    if (!(bounds.At(static_cast<int64_t>(i)) == h.ExplicitBounds[i])) return true;  // NaN differs
  }
  // The bounds are equal by now, so the same index means the same bucket on both sides.
  return CountsFell(p.BucketCounts(), h.PreviousBucketCounts);
}

bool TimeseriesInfo::IsResetExponentialHistogram(pmetric::ExponentialHistogramDataPoint p) const {
  const auto& e = ExponentialHistogram;
  if (p.Count() < e.PreviousCount || e.PreviousSum > p.Sum() || p.ZeroCount() < e.PreviousZeroCount) return true;
  // Another scale gives the buckets other widths, so counts could not be compared index by index.
  if (p.Scale() != e.Scale) return true;
  return CountsFell(p.Positive().BucketCounts(), e.PreviousPositive.BucketCounts) ||
         CountsFell(p.Negative().BucketCounts(), e.PreviousNegative.BucketCounts);
}

void TimeseriesInfo::StorePrevious(pmetric::NumberDataPoint p) {
  Number.PreviousDoubleValue = p.DoubleValue();
  Number.PreviousIntValue = p.IntValue();
}

// Leaves ExplicitBounds alone. Differing bounds already count as a reset, and AdjustStartTime
// calls ReplaceLayout then.
void TimeseriesInfo::StorePrevious(pmetric::HistogramDataPoint p) {
  Histogram.PreviousCount = p.Count();
  Histogram.PreviousSum = p.Sum();
  Histogram.PreviousBucketCounts = p.BucketCounts().AsRaw();
}

void TimeseriesInfo::StorePrevious(pmetric::ExponentialHistogramDataPoint p) {
  auto& e = ExponentialHistogram;
  e.PreviousCount = p.Count();
  e.PreviousSum = p.Sum();
  e.PreviousZeroCount = p.ZeroCount();
  e.PreviousPositive = NewExponentialHistogramBucketInfo(p.Positive());
  e.PreviousNegative = NewExponentialHistogramBucketInfo(p.Negative());
}

void TimeseriesInfo::StorePrevious(pmetric::SummaryDataPoint p) {
  Summary.PreviousCount = p.Count();
  Summary.PreviousSum = p.Sum();
}

void TimeseriesInfo::ReplaceLayout(pmetric::HistogramDataPoint p) { Histogram.ExplicitBounds = p.ExplicitBounds().AsRaw(); }

void TimeseriesInfo::ReplaceLayout(pmetric::ExponentialHistogramDataPoint p) { ExponentialHistogram.Scale = p.Scale(); }

std::pair<TimeseriesInfo*, bool> TimeseriesMap::Get(pmetric::Metric metric, pcommon::Map attrs) {
  TimeseriesKey key{.Name = std::string(metric.Name()), .Attributes = pdatautil::MapHash(attrs)};
  if (metric.Type() == pmetric::MetricTypeHistogram) key.AggTemporality = metric.Histogram().AggregationTemporality();
  if (metric.Type() == pmetric::MetricTypeExponentialHistogram) {
    key.AggTemporality = metric.ExponentialHistogram().AggregationTemporality();
  }
  Mark.store(true, std::memory_order_relaxed);
  // An existing entry is left as it is. The returned pointer survives later insertions, since
  // unordered_map does not move its elements, but not the erasure of the series by GC.
  auto [it, inserted] = tsi_map_.try_emplace(std::move(key));
  it->second.Mark = true;
  return {&it->second, !inserted};
}

void TimeseriesMap::GC() {
  for (auto it = tsi_map_.begin(); it != tsi_map_.end();) {
    if (!it->second.Mark) {
      it = tsi_map_.erase(it);
    } else {
      it->second.Mark = false;
      ++it;
    }
  }
  Mark.store(false, std::memory_order_relaxed);
}

// last_gc_ reads clock_, which works because clock_ is declared before it. Starting at the current
// time puts the first sweep more than one interval after construction.
Cache::Cache(std::chrono::nanoseconds gc_interval, std::shared_ptr<const Clock> clock)
    : gc_interval_(gc_interval), clock_(clock ? std::move(clock) : SystemClock()), last_gc_(clock_->Now()) {}

Cache::~Cache() { WaitForGC(); }

std::shared_ptr<TimeseriesMap> Cache::Get(const pdatautil::Hash& resource) {
  std::shared_ptr<TimeseriesMap> out;
  {
    std::shared_lock lock(mu_);
    auto it = resource_map_.find(resource);
    if (it != resource_map_.end()) {
      // Several readers may store this at once under the shared lock, hence the atomic.
      it->second->Mark.store(true, std::memory_order_relaxed);
      out = it->second;
    }
  }
  if (!out) {
    std::unique_lock lock(mu_);
    // Another thread may have added the resource between the two locks; try_emplace then finds its
    // map and keeps it.
    auto [it, inserted] = resource_map_.try_emplace(resource);
    if (inserted) it->second = std::make_shared<TimeseriesMap>();
    out = it->second;
  }
  // Called with mu_ released, because it locks mu_ again.
  MaybeGC();
  return out;
}

bool Cache::Due() const { return clock_->Now() - last_gc_ > gc_interval_; }

void Cache::MaybeGC() {
  {
    std::shared_lock lock(mu_);
    if (!Due()) return;
  }
  // Of several callers that find a sweep due, one gets past this; the rest go on without waiting.
  if (gc_running_.exchange(true)) return;
  std::lock_guard lock(gc_mu_);
  if (gc_thread_.joinable()) gc_thread_.join();  // the previous sweep has ended
  gc_thread_ = std::jthread([this] {
    Sweep();
    gc_running_.store(false);
  });
}

void Cache::WaitForGC() {
  std::lock_guard lock(gc_mu_);
  if (gc_thread_.joinable()) gc_thread_.join();
}

void Cache::Sweep() {
  std::unique_lock lock(mu_);
  // Tested again because another sweep may have finished after MaybeGC's test. Two sweeps in close
  // succession would drop series that were merely not looked up in between.
  if (!Due()) return;
  for (auto it = resource_map_.begin(); it != resource_map_.end();) {
    TimeseriesMap& tsm = *it->second;
    bool marked;
    {
      // This scope releases the lock before the erase below, which may destroy the map and its
      // mutex.
      std::shared_lock map_lock(tsm.Mu);
      marked = tsm.Mark.load(std::memory_order_relaxed);
    }
    if (!marked) {
      it = resource_map_.erase(it);
      continue;
    }
    {
      std::unique_lock map_lock(tsm.Mu);
      tsm.GC();
    }
    ++it;
  }
  last_gc_ = clock_->Now();
}

size_t Cache::Len() const {
  std::shared_lock lock(mu_);
  return resource_map_.size();
}

}  // namespace kes::metricstarttimeprocessor::datapointstorage
