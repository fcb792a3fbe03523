/*
 * Collects measurements into sums, last values and two kinds of histogram. Measure finds the
 * series for the filtered attributes and updates it; Collect turns the series into points of one
 * metric and, under delta temporality, starts afresh. Each aggregator guards its map and start
 * time with one mutex, so a measurement falls wholly before or after a collection. The factories
 * at the end are the way in, and they exist for int64_t and double only.
 */
#include "core/internal/telemetrysdk/sdkmetric/aggregator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>

#include "core/internal/expohisto/expohisto.h"

namespace kes::sdkmetric::internal {

namespace {

namespace attribute = telemetry::attribute;

// The attributes a stream keeps of a measurement.
attribute::Set Filter(const AttributeFilter& f, const attribute::Set& attrs) {
  // Measurements that differ only in removed attributes end up in one series: if just "a" is kept,
  // {a=1, b=1} and {a=1, b=2} both become {a=1}.
  std::vector<attribute::KeyValue> kept;
  kept.reserve(attrs.Len());
  for (const auto& kv : attrs) {
    if (f.Keep(kv.Key)) kept.push_back(kv);
  }
  return attribute::NewSet(std::move(kept));
}

// The entry of attrs (after filtering) in m, created with init when absent.
template <class Map, class Init>
typename Map::mapped_type& Entry(Map& m, const AttributeFilter& f, const attribute::Set& attrs, Init&& init) {
  // With no filter the caller's set is looked up as it is and copied only when the series is new,
  // which spares the common case an allocation. The returned reference points into the map, so
  // callers use it under their lock.
  if (f.Empty()) {
    auto it = m.find(attrs);
    if (it != m.end()) return it->second;
    return m.emplace(attrs, init()).first->second;
  }
  attribute::Set kept = Filter(f, attrs);
  auto it = m.find(kept);
  if (it != m.end()) return it->second;
  return m.emplace(std::move(kept), init()).first->second;
}

// Fills just the field for N; readers choose between the two by the metric's is_int, which Collect
// derives from the same type.
template <class N>
void SetValue(NumberDataPoint& p, N v) {
  if constexpr (std::is_same_v<N, int64_t>) {
    p.int_value = v;
  } else {
    p.double_value = v;
  }
}

Metric NewMetric(const StreamDescriptor& d, DataType type, bool is_int) {
  Metric m;
  m.name = d.name;
  m.description = d.description;
  m.unit = d.unit;
  m.type = type;
  m.temporality = d.temporality;
  m.is_int = is_int;
  return m;
}

// Adds up values per series. Normal input is increments: 2 and 3 report 5. With precomputed_, the
// input is running totals: under delta temporality, totals of 10 and then 15 in successive
// collections report 10 and 5, while under cumulative temporality they are reported as observed.
template <class N>
class SumAggregator final : public Aggregator<N> {
 public:
  SumAggregator(StreamDescriptor d, bool monotonic, bool precomputed, uint64_t start)
      : d_(std::move(d)), monotonic_(monotonic), precomputed_(precomputed), start_(start) {}

  void Measure(N v, const attribute::Set& attrs) override {
    std::lock_guard lock(mu_);
    // Adds for precomputed totals too, because the filter may merge several observations into one
    // series: totals of 3 and 4 then count as 7.
    Entry(values_, d_.filter, attrs, [] { return N{}; }) += v;
  }

  void Collect(uint64_t now, std::vector<Metric>& out) override {
    std::lock_guard lock(mu_);
    Metric m = NewMetric(d_, DataType::kSum, std::is_same_v<N, int64_t>);
    m.monotonic = monotonic_;
    const bool delta = d_.temporality == Temporality::kDelta;
    m.points.reserve(values_.size());
    for (const auto& [attrs, v] : values_) {
      NumberDataPoint p;
      p.attributes = attrs;
      p.start_time = start_;
      p.time = now;
      N value = v;
      if (precomputed_ && delta) {
        auto it = reported_.find(attrs);
        // A series without an earlier total reports its full value.
        if (it != reported_.end()) value -= it->second;
      }
      SetValue(p, value);
      m.points.push_back(std::move(p));
    }
    if (precomputed_) {
      // Replaces the whole map, so a series not observed this time is forgotten: totals of 10,
      // nothing, then 15 report 10, no point, then 15. It has to happen before values_ is cleared.
      if (delta) reported_ = values_;
      // Observations hold only for the collection that made them.
      values_.clear();
    } else if (delta) {
      // Each delta interval counts from zero; cumulative sums are kept and go on growing.
      values_.clear();
    }
    // Makes intervals adjoin: with a start of 100 and collections at 160 and 220, the points cover
    // 100 to 160 and 160 to 220. Cumulative points keep the original start.
    if (delta) start_ = now;
    // A metric without points is not reported at all.
    if (!m.points.empty()) out.push_back(std::move(m));
  }

 private:
  StreamDescriptor d_;
  bool monotonic_;
  bool precomputed_;
  std::mutex mu_;
  uint64_t start_;
  std::map<attribute::Set, N> values_;
  std::map<attribute::Set, N> reported_;
};

template <class N>
class LastValueAggregator final : public Aggregator<N> {
 public:
  LastValueAggregator(StreamDescriptor d, bool precomputed, uint64_t start)
      : d_(std::move(d)), precomputed_(precomputed), start_(start) {}

  void Measure(N v, const attribute::Set& attrs) override {
    std::lock_guard lock(mu_);
    // Overwrites, so the latest measurement of a series wins; when the filter merges several, it
    // is the last one to arrive.
    Entry(values_, d_.filter, attrs, [] { return N{}; }) = v;
  }

  void Collect(uint64_t now, std::vector<Metric>& out) override {
    std::lock_guard lock(mu_);
    Metric m = NewMetric(d_, DataType::kGauge, std::is_same_v<N, int64_t>);
    m.points.reserve(values_.size());
    for (const auto& [attrs, v] : values_) {
      NumberDataPoint p;
      p.attributes = attrs;
      p.start_time = start_;
      p.time = now;
      SetValue(p, v);
      m.points.push_back(std::move(p));
    }
    // Observed values are dropped under either temporality, so a series that is no longer observed
    // disappears. A value recorded directly under cumulative temporality stays and is reported
    // again at each collection.
    if (precomputed_ || d_.temporality == Temporality::kDelta) values_.clear();
    if (d_.temporality == Temporality::kDelta) start_ = now;
    if (!m.points.empty()) out.push_back(std::move(m));
  }

 private:
  StreamDescriptor d_;
  bool precomputed_;
  std::mutex mu_;
  uint64_t start_;
  std::map<attribute::Set, N> values_;
};

// The count, sum, minimum and maximum that both histogram kinds keep per series.
template <class N>
struct Moments {
  uint64_t count = 0;
  N sum{};
  N min{};
  N max{};

  void Add(N v) {
    // The first value sets both limits; starting from the zero defaults, the values 5 and 8 would
    // report a minimum of 0.
    if (count == 0) {
      min = v;
      max = v;
    } else {
      min = std::min(min, v);
      max = std::max(max, v);
    }
    ++count;
    sum += v;
  }
};

// The fields both histogram point kinds share, from one series' moments.
template <class Point, class N>
void FillMoments(Point& p, const attribute::Set& attrs, uint64_t start, uint64_t now, const Moments<N>& m,
                 bool record_min_max) {
  p.attributes = attrs;
  p.start_time = start;
  p.time = now;
  p.count = m.count;
  // The sum is kept in N and converted only here, so integer additions stay exact until the point
  // is made.
  p.sum = static_cast<double>(m.sum);
  p.has_min_max = record_min_max;
  if (record_min_max) {
    p.min = static_cast<double>(m.min);
    p.max = static_cast<double>(m.max);
  }
}

// Counts values into buckets with fixed upper bounds, which must be in ascending order for the
// binary search. There is one bucket more than there are bounds, for values above the last.
template <class N>
class ExplicitHistogramAggregator final : public Aggregator<N> {
 public:
  ExplicitHistogramAggregator(StreamDescriptor d, std::vector<double> bounds, bool record_min_max, uint64_t start)
      : d_(std::move(d)), bounds_(std::move(bounds)), record_min_max_(record_min_max), start_(start) {}

  void Measure(N v, const attribute::Set& attrs) override {
    const double x = static_cast<double>(v);
    // NaN has no place in the order of the bounds and would turn the sum into NaN for good.
    if (std::isnan(x)) return;
    // Finds the first bound not below x, so upper bounds are inclusive: with bounds 0, 5 and 10,
    // the value 5 goes to bucket 1, 5.1 to bucket 2 and 12 to bucket 3. The bounds never change,
    // so this runs before the lock is taken.
    const size_t idx = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), x) - bounds_.begin());
    std::lock_guard lock(mu_);
    Bucket& b = Entry(values_, d_.filter, attrs, [this] {
      Bucket nb;
      nb.counts.assign(bounds_.size() + 1, 0);
      return nb;
    });
    // Both updates happen under one lock, which keeps the bucket counts adding up to the series'
    // count.
    b.Add(v);
    ++b.counts[idx];
  }

  void Collect(uint64_t now, std::vector<Metric>& out) override {
    std::lock_guard lock(mu_);
    Metric m = NewMetric(d_, DataType::kHistogram, std::is_same_v<N, int64_t>);
    m.histogram_points.reserve(values_.size());
    for (const auto& [attrs, b] : values_) {
      HistogramDataPoint p;
      FillMoments(p, attrs, start_, now, b, record_min_max_);
      p.bounds = bounds_;
      p.bucket_counts = b.counts;
      m.histogram_points.push_back(std::move(p));
    }
    if (d_.temporality == Temporality::kDelta) {
      values_.clear();
      start_ = now;
    }
    if (!m.histogram_points.empty()) out.push_back(std::move(m));
  }

 private:
  // Deriving from Moments lets a bucket be passed to FillMoments as it is.
  struct Bucket : Moments<N> {
    std::vector<uint64_t> counts;
  };
  StreamDescriptor d_;
  const std::vector<double> bounds_;
  const bool record_min_max_;
  std::mutex mu_;
  uint64_t start_;
  std::map<attribute::Set, Bucket> values_;
};

// Counts values into exponentially growing buckets, with positive, negative and zero values held
// apart. The range data, including the scale, belongs to each series, so two points of one metric
// may differ in scale.
template <class N>
class ExponentialHistogramAggregator final : public Aggregator<N> {
 public:
  ExponentialHistogramAggregator(StreamDescriptor d, int32_t max_size, int32_t max_scale, bool record_min_max,
                                 uint64_t start)
      : d_(std::move(d)), max_size_(max_size), max_scale_(max_scale), record_min_max_(record_min_max), start_(start) {}

  void Measure(N v, const attribute::Set& attrs) override {
    const double x = static_cast<double>(v);
    // Infinities are left out as well as NaN, since no finite bucket index could hold them; such
    // values do not count towards the sum either.
    if (std::isnan(x) || std::isinf(x)) return;
    std::lock_guard lock(mu_);
    Point& p = Entry(values_, d_.filter, attrs, [this] {
      Point np;
      // A new series starts at the largest allowed scale, the one with the narrowest buckets.
      np.ranges.scale = max_scale_;
      return np;
    });
    p.Add(v);
    p.ranges.Record(x, 1, max_size_);
  }

  void Collect(uint64_t now, std::vector<Metric>& out) override {
    std::lock_guard lock(mu_);
    Metric m = NewMetric(d_, DataType::kExponentialHistogram, std::is_same_v<N, int64_t>);
    m.exponential_points.reserve(values_.size());
    for (const auto& [attrs, v] : values_) {
      ExponentialHistogramDataPoint p;
      FillMoments(p, attrs, start_, now, v, record_min_max_);
      // Read from the series and not from max_scale_, which is only the value it started with.
      p.scale = v.ranges.scale;
      p.zero_count = v.ranges.zero_count;
      p.positive = ExponentialBuckets{v.ranges.positive.offset, v.ranges.positive.counts};
      p.negative = ExponentialBuckets{v.ranges.negative.offset, v.ranges.negative.counts};
      m.exponential_points.push_back(std::move(p));
    }
    // Dropping the series also drops its scale, so the next interval starts at max_scale_ again.
    if (d_.temporality == Temporality::kDelta) {
      values_.clear();
      start_ = now;
    }
    if (!m.exponential_points.empty()) out.push_back(std::move(m));
  }

 private:
  struct Point : Moments<N> {
    expohisto::Ranges ranges;
  };

  StreamDescriptor d_;
  const int32_t max_size_;
  const int32_t max_scale_;
  const bool record_min_max_;
  std::mutex mu_;
  uint64_t start_;
  std::map<attribute::Set, Point> values_;
};

}  // namespace

int32_t ExponentialBin(double v, int32_t scale) { return expohisto::Bin(v, scale); }

template <class N>
std::shared_ptr<Aggregator<N>> NewSum(StreamDescriptor d, bool monotonic, bool precomputed, uint64_t start) {
  return std::make_shared<SumAggregator<N>>(std::move(d), monotonic, precomputed, start);
}
template <class N>
std::shared_ptr<Aggregator<N>> NewLastValue(StreamDescriptor d, bool precomputed, uint64_t start) {
  return std::make_shared<LastValueAggregator<N>>(std::move(d), precomputed, start);
}
template <class N>
std::shared_ptr<Aggregator<N>> NewExplicitHistogram(StreamDescriptor d, std::vector<double> bounds, bool record_min_max,
                                                    uint64_t start) {
  return std::make_shared<ExplicitHistogramAggregator<N>>(std::move(d), std::move(bounds), record_min_max, start);
}
template <class N>
std::shared_ptr<Aggregator<N>> NewExponentialHistogram(StreamDescriptor d, int32_t max_size, int32_t max_scale,
                                                       bool record_min_max, uint64_t start) {
  return std::make_shared<ExponentialHistogramAggregator<N>>(std::move(d), max_size, max_scale, record_min_max, start);
}

// The factory templates are defined in this source file, so other files can link only against the
// instantiations made here. A new factory needs an entry in the macro, and a new number type needs
// another use of it.
#define KES_INSTANTIATE(N)                                                                                          \
  template std::shared_ptr<Aggregator<N>> NewSum<N>(StreamDescriptor, bool, bool, uint64_t);                      \
  template std::shared_ptr<Aggregator<N>> NewLastValue<N>(StreamDescriptor, bool, uint64_t);                      \
  template std::shared_ptr<Aggregator<N>> NewExplicitHistogram<N>(StreamDescriptor, std::vector<double>, bool,    \
                                                                  uint64_t);                                      \
  template std::shared_ptr<Aggregator<N>> NewExponentialHistogram<N>(StreamDescriptor, int32_t, int32_t, bool,    \
                                                                     uint64_t);
KES_INSTANTIATE(int64_t)
KES_INSTANTIATE(double)
#undef KES_INSTANTIATE

}  // namespace kes::sdkmetric::internal
