#include "core/internal/telemetrysdk/sdkmetric/aggregator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>

namespace kes::sdkmetric::internal {

namespace {

namespace attribute = telemetry::attribute;

constexpr int32_t kExpoMinScale = -10;
constexpr int32_t kExpoMaxScale = 20;

// The attributes a stream keeps of a measurement.
attribute::Set Filter(const AttributeFilter& f, const attribute::Set& attrs) {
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

template <class N>
class SumAggregator final : public Aggregator<N> {
 public:
  SumAggregator(StreamDescriptor d, bool monotonic, bool precomputed, uint64_t start)
      : d_(std::move(d)), monotonic_(monotonic), precomputed_(precomputed), start_(start) {}

  void Measure(N v, const attribute::Set& attrs) override {
    std::lock_guard lock(mu_);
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
        if (it != reported_.end()) value -= it->second;
      }
      SetValue(p, value);
      m.points.push_back(std::move(p));
    }
    if (precomputed_) {
      if (delta) reported_ = values_;
      // Observations hold only for the collection that made them.
      values_.clear();
    } else if (delta) {
      values_.clear();
    }
    if (delta) start_ = now;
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

template <class N>
class ExplicitHistogramAggregator final : public Aggregator<N> {
 public:
  ExplicitHistogramAggregator(StreamDescriptor d, std::vector<double> bounds, bool record_min_max, uint64_t start)
      : d_(std::move(d)), bounds_(std::move(bounds)), record_min_max_(record_min_max), start_(start) {}

  void Measure(N v, const attribute::Set& attrs) override {
    const double x = static_cast<double>(v);
    if (std::isnan(x)) return;
    const size_t idx = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), x) - bounds_.begin());
    std::lock_guard lock(mu_);
    Bucket& b = Entry(values_, d_.filter, attrs, [this] {
      Bucket nb;
      nb.counts.assign(bounds_.size() + 1, 0);
      return nb;
    });
    if (b.count == 0) {
      b.min = v;
      b.max = v;
    } else {
      b.min = std::min(b.min, v);
      b.max = std::max(b.max, v);
    }
    ++b.count;
    b.sum += v;
    ++b.counts[idx];
  }

  void Collect(uint64_t now, std::vector<Metric>& out) override {
    std::lock_guard lock(mu_);
    Metric m = NewMetric(d_, DataType::kHistogram, std::is_same_v<N, int64_t>);
    m.histogram_points.reserve(values_.size());
    for (const auto& [attrs, b] : values_) {
      HistogramDataPoint p;
      p.attributes = attrs;
      p.start_time = start_;
      p.time = now;
      p.count = b.count;
      p.sum = static_cast<double>(b.sum);
      p.has_min_max = record_min_max_;
      if (record_min_max_) {
        p.min = static_cast<double>(b.min);
        p.max = static_cast<double>(b.max);
      }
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
  struct Bucket {
    uint64_t count = 0;
    N sum{};
    N min{};
    N max{};
    std::vector<uint64_t> counts;
  };
  StreamDescriptor d_;
  const std::vector<double> bounds_;
  const bool record_min_max_;
  std::mutex mu_;
  uint64_t start_;
  std::map<attribute::Set, Bucket> values_;
};

// The buckets of one sign of an exponential histogram: counts of consecutive bins from start_bin.
struct ExpoBuckets {
  int32_t start_bin = 0;
  std::vector<uint64_t> counts;

  void Record(int32_t bin) {
    if (counts.empty()) {
      counts.assign(1, 1);
      start_bin = bin;
      return;
    }
    const int64_t end = static_cast<int64_t>(start_bin) + static_cast<int64_t>(counts.size());
    if (bin >= start_bin && bin < end) {
      ++counts[static_cast<size_t>(bin - start_bin)];
      return;
    }
    if (bin < start_bin) {
      counts.insert(counts.begin(), static_cast<size_t>(start_bin - bin), 0);
      start_bin = bin;
      counts[0] = 1;
      return;
    }
    counts.resize(static_cast<size_t>(bin - start_bin) + 1, 0);
    counts.back() = 1;
  }

  // Merges neighbouring bins so that the histogram's scale drops by delta.
  void Downscale(int32_t delta) {
    if (counts.size() <= 1 || delta < 1) {
      start_bin >>= delta;
      return;
    }
    const int64_t steps = int64_t{1} << delta;
    int64_t offset = static_cast<int64_t>(start_bin) % steps;
    offset = (offset + steps) % steps;
    for (size_t i = 1; i < counts.size(); ++i) {
      const int64_t idx = static_cast<int64_t>(i) + offset;
      const size_t to = static_cast<size_t>(idx / steps);
      if (idx % steps == 0) {
        counts[to] = counts[i];
      } else {
        counts[to] += counts[i];
      }
    }
    const size_t last = static_cast<size_t>((static_cast<int64_t>(counts.size()) - 1 + offset) / steps);
    counts.resize(last + 1);
    start_bin >>= delta;
  }
};

template <class N>
class ExponentialHistogramAggregator final : public Aggregator<N> {
 public:
  ExponentialHistogramAggregator(StreamDescriptor d, int32_t max_size, int32_t max_scale, bool record_min_max,
                                 uint64_t start)
      : d_(std::move(d)), max_size_(max_size), max_scale_(max_scale), record_min_max_(record_min_max), start_(start) {}

  void Measure(N v, const attribute::Set& attrs) override {
    const double x = static_cast<double>(v);
    if (std::isnan(x) || std::isinf(x)) return;
    std::lock_guard lock(mu_);
    Point& p = Entry(values_, d_.filter, attrs, [this] {
      Point np;
      np.scale = max_scale_;
      return np;
    });
    if (p.count == 0) {
      p.min = v;
      p.max = v;
    } else {
      p.min = std::min(p.min, v);
      p.max = std::max(p.max, v);
    }
    ++p.count;
    p.sum += v;
    const double abs = std::fabs(x);
    if (abs == 0) {
      ++p.zero_count;
      return;
    }
    int32_t bin = ExponentialBin(abs, p.scale);
    ExpoBuckets& b = x > 0 ? p.pos : p.neg;
    const int32_t change = ScaleChange(bin, b);
    if (change > 0) {
      if (p.scale - change < kExpoMinScale) return;
      p.scale -= change;
      p.pos.Downscale(change);
      p.neg.Downscale(change);
      bin = ExponentialBin(abs, p.scale);
    }
    b.Record(bin);
  }

  void Collect(uint64_t now, std::vector<Metric>& out) override {
    std::lock_guard lock(mu_);
    Metric m = NewMetric(d_, DataType::kExponentialHistogram, std::is_same_v<N, int64_t>);
    m.exponential_points.reserve(values_.size());
    for (const auto& [attrs, v] : values_) {
      ExponentialHistogramDataPoint p;
      p.attributes = attrs;
      p.start_time = start_;
      p.time = now;
      p.count = v.count;
      p.sum = static_cast<double>(v.sum);
      p.has_min_max = record_min_max_;
      if (record_min_max_) {
        p.min = static_cast<double>(v.min);
        p.max = static_cast<double>(v.max);
      }
      p.scale = v.scale;
      p.zero_count = v.zero_count;
      p.positive = ExponentialBuckets{v.pos.start_bin, v.pos.counts};
      p.negative = ExponentialBuckets{v.neg.start_bin, v.neg.counts};
      m.exponential_points.push_back(std::move(p));
    }
    if (d_.temporality == Temporality::kDelta) {
      values_.clear();
      start_ = now;
    }
    if (!m.exponential_points.empty()) out.push_back(std::move(m));
  }

 private:
  struct Point {
    uint64_t count = 0;
    N sum{};
    N min{};
    N max{};
    int32_t scale = 0;
    uint64_t zero_count = 0;
    ExpoBuckets pos;
    ExpoBuckets neg;
  };

  // How far the scale must drop for bin to fit beside the buckets held, within max_size_ bins.
  int32_t ScaleChange(int32_t bin, const ExpoBuckets& b) const {
    if (b.counts.empty()) return 0;
    int64_t low = b.start_bin;
    int64_t high = bin;
    if (b.start_bin >= bin) {
      low = bin;
      high = static_cast<int64_t>(b.start_bin) + static_cast<int64_t>(b.counts.size()) - 1;
    }
    int32_t count = 0;
    while (high - low >= max_size_) {
      low >>= 1;
      high >>= 1;
      ++count;
      if (count > kExpoMaxScale - kExpoMinScale) return count;
    }
    return count;
  }

  StreamDescriptor d_;
  const int32_t max_size_;
  const int32_t max_scale_;
  const bool record_min_max_;
  std::mutex mu_;
  uint64_t start_;
  std::map<attribute::Set, Point> values_;
};

}  // namespace

int32_t ExponentialBin(double v, int32_t scale) {
  int exp = 0;
  const double frac = std::frexp(v, &exp);
  if (scale <= 0) {
    // frexp's fraction lies in [0.5, 1): the exponent is one above the bin's, two above for an
    // exact power of two (whose bin is the one below it: bins are upper-inclusive).
    const int32_t correction = frac == 0.5 ? 2 : 1;
    return (static_cast<int32_t>(exp) - correction) >> (-scale);
  }
  const double factor = std::ldexp(std::numbers::log2e, scale);
  return (static_cast<int32_t>(exp) << scale) + static_cast<int32_t>(std::log(frac) * factor) - 1;
}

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
