// The aggregates of one resource entry of the span metrics connector: the calls and events stores
// of monotonic counters (SumMetrics) and the duration store (HistogramMetrics), either with
// explicit bucket bounds or as a base-2 exponential histogram. Each store keeps one series per
// series key, caps its exemplars, holds at most cardinality_limit series before new keys land in
// the overflow series, forgets idle series and writes its series as the data points of one metric.
// Nothing here is safe for concurrent use: the connector's lock serialises every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/internal/expohisto/expohisto.h"
#include "core/pdata/pcommon/ids.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/pcommon/timestamp.h"
#include "core/pdata/pmetric/metrics.h"

namespace kes::spanmetricsconnector::metrics {

// The series key the connector builds; compared as bytes.
using Key = std::string;
// The attributes of a new series; called only when a series is created.
using BuildAttributesFun = std::function<pcommon::OwnedMap()>;
// The start time of a series' data point from its key and its own start time.
using StartTimeFun = std::function<pcommon::Timestamp(std::string_view key, pcommon::Timestamp start)>;

// The key and only attribute of the overflow series.
inline constexpr std::string_view kOverflowKey = "rizi.metric.overflow";

// One exemplar of a flush period; its time is the flush time, set when the store is built.
struct ExemplarRecord {
  pcommon::TraceID trace_id;
  pcommon::SpanID span_id;
  double value = 0;
};

// What every series holds.
class Series {
 public:
  Series(pcommon::OwnedMap attributes, int max_exemplar_count, pcommon::Timestamp start)
      : attributes_(std::move(attributes)), max_exemplar_count_(max_exemplar_count), start_timestamp_(start) {}

  // Appends an exemplar unless the series holds max_exemplar_count of them already.
  void AddExemplar(const pcommon::TraceID& trace_id, const pcommon::SpanID& span_id, double value) {
    if (static_cast<int64_t>(exemplars_.size()) >= max_exemplar_count_) return;
    exemplars_.push_back({trace_id, span_id, value});
  }

  pcommon::Map attributes() const { return attributes_; }
  const std::vector<ExemplarRecord>& exemplars() const { return exemplars_; }
  pcommon::Timestamp start_timestamp() const { return start_timestamp_; }
  pcommon::Timestamp last_seen() const { return last_seen_; }

  // Fills the common fields of a data point: times, exemplars (at time now) and attributes.
  template <class Point>
  void FillPoint(Point dp, pcommon::Timestamp start, pcommon::Timestamp now) const;

 protected:
  template <class S>
  friend class SeriesStore;

  pcommon::OwnedMap attributes_;
  std::vector<ExemplarRecord> exemplars_;
  int max_exemplar_count_;
  pcommon::Timestamp start_timestamp_;
  pcommon::Timestamp last_seen_;
};

// A calls or events series.
class Sum : public Series {
 public:
  using Series::Series;
  void Add(uint64_t n) { count_ += n; }
  uint64_t count() const { return count_; }

 private:
  friend class SumMetrics;
  uint64_t count_ = 0;
  bool is_first_ = true;
};

// The map of series of one store, with the cardinality limit and its overflow series.
template <class S>
class SeriesStore {
 public:
  SeriesStore(int max_exemplar_count, int cardinality_limit)
      : max_exemplar_count_(max_exemplar_count), cardinality_limit_(cardinality_limit) {}

  struct Found {
    S* series;
    // The series is the overflow series because the limit was reached.
    bool limit_reached;
  };

  // The series under key, or a new one from make(attributes, max_exemplar_count, start); once the
  // limit is reached, the overflow series (created with only "rizi.metric.overflow" = true).
  template <class Make>
  Found GetOrCreate(std::string_view key, const BuildAttributesFun& attributes, pcommon::Timestamp start,
                    pcommon::Timestamp last_seen, Make&& make) {
    if (auto it = series_.find(key); it != series_.end()) {
      it->second.last_seen_ = last_seen;
      return {&it->second, false};
    }
    bool limit_reached = false;
    std::string_view new_key = key;
    pcommon::OwnedMap attrs = pcommon::NewMap();
    if (IsCardinalityLimitReached()) {
      if (auto it = series_.find(kOverflowKey); it != series_.end()) return {&it->second, true};
      limit_reached = true;
      new_key = kOverflowKey;
      attrs.PutBool(kOverflowKey, true);
    } else {
      attrs = attributes();
    }
    auto [it, inserted] = series_.emplace(Key(new_key), make(std::move(attrs), max_exemplar_count_, start));
    it->second.last_seen_ = last_seen;
    return {&it->second, limit_reached};
  }

  bool IsCardinalityLimitReached() const {
    return cardinality_limit_ > 0 && series_.size() >= static_cast<size_t>(cardinality_limit_);
  }

  void ClearExemplars() {
    for (auto& [k, s] : series_) s.exemplars_ = {};
  }

  // Deletes every series not seen for at least expiration (nothing when it is not positive).
  void ExpireSeries(std::chrono::nanoseconds expiration, pcommon::Timestamp now) {
    if (expiration.count() <= 0) return;
    const auto limit = static_cast<uint64_t>(expiration.count());
    std::erase_if(series_, [&](const auto& e) {
      const uint64_t seen = e.second.last_seen_.AsUint64();
      return now.AsUint64() >= seen && now.AsUint64() - seen >= limit;
    });
  }

  size_t Len() const { return series_.size(); }

 protected:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<Key, S, KeyHash, std::equal_to<>> series_;
  int max_exemplar_count_;
  int cardinality_limit_;
};

// The calls and the events store.
class SumMetrics : public SeriesStore<Sum> {
 public:
  using SeriesStore::SeriesStore;

  Found GetOrCreate(std::string_view key, const BuildAttributesFun& attributes, pcommon::Timestamp start,
                    pcommon::Timestamp last_seen);
  // Makes metric a monotonic sum of the temporality with one point per series. A cumulative point
  // of a series built for the first time reports 0.
  void BuildMetrics(pmetric::Metric metric, pcommon::Timestamp now, const StartTimeFun& start_time,
                    pmetric::AggregationTemporality temporality);
};

// A duration series.
class Histogram {
 public:
  virtual ~Histogram() = default;
  virtual void AddExemplar(const pcommon::TraceID& trace_id, const pcommon::SpanID& span_id, double value) = 0;
  void Observe(double value) { ObserveN(value, 1); }
  virtual void ObserveN(double value, uint64_t n) = 0;
};

// The duration store.
class HistogramMetrics {
 public:
  struct Found {
    Histogram* series;
    bool limit_reached;
  };
  virtual ~HistogramMetrics() = default;
  virtual void BuildMetrics(pmetric::Metric metric, pcommon::Timestamp now, const StartTimeFun& start_time,
                            pmetric::AggregationTemporality temporality) = 0;
  virtual void ClearExemplars() = 0;
  virtual void ExpireSeries(std::chrono::nanoseconds expiration, pcommon::Timestamp now) = 0;
  virtual Found GetOrCreate(std::string_view key, const BuildAttributesFun& attributes, pcommon::Timestamp start,
                            pcommon::Timestamp last_seen) = 0;
  virtual bool IsCardinalityLimitReached() const = 0;
  virtual size_t Len() const = 0;
};

// Explicit bucket bounds, shared by every series of the store; values equal to a bound count in
// that bound's bucket. The bounds are used as given (ascending expected).
std::unique_ptr<HistogramMetrics> NewExplicitHistogramMetrics(std::vector<double> bounds, int max_exemplar_count,
                                                              int cardinality_limit);
// Base-2 exponential histograms of at most max_size buckets per range: 2..16384 as given, 0 or
// less means 160, 1 means 2, above 16384 means 16384.
std::unique_ptr<HistogramMetrics> NewExponentialHistogramMetrics(int32_t max_size, int max_exemplar_count,
                                                                 int cardinality_limit);

// The bucket count the exponential store uses for a configured max_size.
int32_t ExponentialMaxSize(int32_t max_size);

}  // namespace kes::spanmetricsconnector::metrics
