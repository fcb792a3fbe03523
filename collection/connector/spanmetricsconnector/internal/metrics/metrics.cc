/*
 * Turns the aggregated series of a store into the data points of one metric and defines the two
 * duration stores behind HistogramMetrics. GetOrCreate leaves the lookup, the limit and the
 * overflow case to SeriesStore and supplies only the function that makes a new series. The caller
 * records into the series it gets back, and BuildMetrics later walks series_ and writes one point
 * per entry. Building resets neither counts nor exemplars, so clearing and expiry are separate
 * calls that the owner of the store has to make.
 */
#include "collection/connector/spanmetricsconnector/internal/metrics/metrics.h"

#include <algorithm>

namespace kes::spanmetricsconnector::metrics {

// The body is visible only in this source file, so a call from another file with a new point type
// would fail to link.
template <class Point>
void Series::FillPoint(Point dp, pcommon::Timestamp start, pcommon::Timestamp now) const {
  dp.SetStartTimestamp(start);
  dp.SetTimestamp(now);
  pmetric::ExemplarSlice out = dp.Exemplars();
  out.EnsureCapacity(static_cast<int64_t>(exemplars_.size()));
  for (const ExemplarRecord& e : exemplars_) {
    pmetric::Exemplar x = out.AppendEmpty();
    x.SetTimestamp(now);
    x.SetTraceID(e.trace_id);
    x.SetSpanID(e.span_id);
    x.SetDoubleValue(e.value);
  }
  // The point gets a copy, because the series keeps its attributes for the next build.
  attributes_.CopyTo(dp.Attributes());
}

// The returned pointer stays valid while other keys are added, since unordered_map does not move
// its elements on a rehash. It dangles once ExpireSeries erases the series, so it must not be held
// across that call.
SumMetrics::Found SumMetrics::GetOrCreate(std::string_view key, const BuildAttributesFun& attributes,
                                          pcommon::Timestamp start, pcommon::Timestamp last_seen) {
  // The lambda runs only when the key is missing and, at the limit, the overflow series is missing
  // too.
  return SeriesStore::GetOrCreate(key, attributes, start, last_seen,
                                  [](pcommon::OwnedMap attrs, int max_exemplars, pcommon::Timestamp st) {
                                    return Sum(std::move(attrs), max_exemplars, st);
                                  });
}

void SumMetrics::BuildMetrics(pmetric::Metric metric, pcommon::Timestamp now, const StartTimeFun& start_time,
                              pmetric::AggregationTemporality temporality) {
  pmetric::Sum sum = metric.SetEmptySum();
  sum.SetIsMonotonic(true);
  sum.SetAggregationTemporality(temporality);
  pmetric::NumberDataPointSlice dps = sum.DataPoints();
  dps.EnsureCapacity(static_cast<int64_t>(series_.size()));
  for (auto& [key, s] : series_) {
    pmetric::NumberDataPoint dp = dps.AppendEmpty();
    // With a count of 3, the first cumulative build writes 0 and the second writes 3, so the calls
    // counted before the first build show up as an increase. The flag belongs to the series, so
    // one that appears in a later build starts at 0 as well. A delta build neither reads the count
    // differently nor clears the flag.
    if (temporality == pmetric::AggregationTemporalityCumulative && s.is_first_) {
      s.is_first_ = false;
      dp.SetIntValue(0);
    } else {
      dp.SetIntValue(static_cast<int64_t>(s.count_));
    }
    s.FillPoint(dp, start_time(key, s.start_timestamp()), now);
  }
}

namespace {

// A duration series with explicit bucket bounds.
class ExplicitHistogram final : public Series, public Histogram {
 public:
  ExplicitHistogram(pcommon::OwnedMap attributes, int max_exemplar_count, pcommon::Timestamp start,
                    const std::vector<double>* bounds)
      : Series(std::move(attributes), max_exemplar_count, start),
        bucket_counts_(bounds->size() + 1, 0),
        bounds_(bounds) {}

  // Series and Histogram both declare AddExemplar. This override joins them: a call through
  // Histogram reaches the capped list in Series.
  void AddExemplar(const pcommon::TraceID& trace_id, const pcommon::SpanID& span_id, double value) override {
    Series::AddExemplar(trace_id, span_id, value);
  }
  void ObserveN(double value, uint64_t n) override {
    sum_ += value * static_cast<double>(n);
    count_ += n;
    // lower_bound finds the first bound not below value, which makes the upper edge inclusive.
    // With bounds {2, 4}, 2 gives index 0, 2.5 gives 1, and 5 runs past the end and gives 2, the
    // last bucket.
    const auto i = std::lower_bound(bounds_->begin(), bounds_->end(), value) - bounds_->begin();
    bucket_counts_[static_cast<size_t>(i)] += n;
  }

  void Write(pmetric::HistogramDataPoint dp, pcommon::Timestamp start, pcommon::Timestamp now) const {
    FillPoint(dp, start, now);
    dp.ExplicitBounds().FromRaw(*bounds_);
    dp.BucketCounts().FromRaw(bucket_counts_);
    dp.SetCount(count_);
    dp.SetSum(sum_);
  }

 private:
  // One count more than there are bounds; the extra one takes values above the highest bound, or
  // everything when there are no bounds.
  std::vector<uint64_t> bucket_counts_;
  uint64_t count_ = 0;
  double sum_ = 0;
  // Points at the bounds_ of the owning store, which must outlive the series and keep its address.
  const std::vector<double>* bounds_;
};

// A duration series as a base-2 exponential histogram.
class ExponentialHistogram final : public Series, public Histogram {
 public:
  ExponentialHistogram(pcommon::OwnedMap attributes, int max_exemplar_count, pcommon::Timestamp start,
                       int32_t max_size)
      : Series(std::move(attributes), max_exemplar_count, start), histogram_(max_size) {}

  void AddExemplar(const pcommon::TraceID& trace_id, const pcommon::SpanID& span_id, double value) override {
    Series::AddExemplar(trace_id, span_id, value);
  }
  void ObserveN(double value, uint64_t n) override { histogram_.Observe(value, n); }

  void Write(pmetric::ExponentialHistogramDataPoint dp, pcommon::Timestamp start, pcommon::Timestamp now) const {
    dp.SetStartTimestamp(start);
    dp.SetTimestamp(now);
    const expohisto::Ranges& r = histogram_.ranges();
    dp.SetCount(histogram_.Count());
    dp.SetSum(histogram_.Sum());
    // An empty histogram has no smallest or largest value, so both fields stay unset.
    if (histogram_.Count() != 0) {
      dp.SetMin(histogram_.Min());
      dp.SetMax(histogram_.Max());
    }
    dp.SetZeroCount(r.zero_count);
    // When only zeros were observed, no bucket depends on the scale, and 0 is reported in place of
    // the histogram's internal one.
    dp.SetScale(histogram_.Count() == r.zero_count ? 0 : r.scale);
    dp.Positive().SetOffset(r.positive.offset);
    dp.Positive().BucketCounts().FromRaw(r.positive.counts);
    dp.Negative().SetOffset(r.negative.offset);
    dp.Negative().BucketCounts().FromRaw(r.negative.counts);
    FillPoint(dp, start, now);
  }

 private:
  expohisto::Histogram histogram_;
};

// The duration store over one series type; Derived says how a series is made and written.
template <class S, class Derived>
class HistogramStore : public HistogramMetrics, protected SeriesStore<S> {
  using Base = SeriesStore<S>;

 public:
  using Base::Base;

  // The methods of SeriesStore are not virtual and do not implement HistogramMetrics by
  // themselves, hence these forwarders.
  void ClearExemplars() override { Base::ClearExemplars(); }
  void ExpireSeries(std::chrono::nanoseconds expiration, pcommon::Timestamp now) override {
    Base::ExpireSeries(expiration, now);
  }
  bool IsCardinalityLimitReached() const override { return Base::IsCardinalityLimitReached(); }
  size_t Len() const override { return Base::Len(); }

  HistogramMetrics::Found GetOrCreate(std::string_view key, const BuildAttributesFun& attributes,
                                      pcommon::Timestamp start, pcommon::Timestamp last_seen) override {
    // The cast is valid because Derived inherits from HistogramStore<S, Derived>; it reaches Make
    // without a virtual call.
    auto* self = static_cast<Derived*>(this);
    auto f = Base::GetOrCreate(key, attributes, start, last_seen,
                               [self](pcommon::OwnedMap attrs, int max_exemplars, pcommon::Timestamp st) {
                                 return self->Make(std::move(attrs), max_exemplars, st);
                               });
    // The two Found types differ: S* is converted here to Histogram*, which is a second base of S,
    // so the conversion may adjust the address.
    return {f.series, f.limit_reached};
  }

 protected:
  // Reserves the points and writes each series with start_time's start.
  template <class Slice>
  void WriteAll(Slice dps, pcommon::Timestamp now, const StartTimeFun& start_time) const {
    dps.EnsureCapacity(static_cast<int64_t>(this->series_.size()));
    // series_ needs this-> because it lives in a base that depends on S. Points come out in the
    // map's iteration order, which is unspecified.
    for (const auto& [key, s] : this->series_) s.Write(dps.AppendEmpty(), start_time(key, s.start_timestamp()), now);
  }
};

class ExplicitHistogramMetrics final : public HistogramStore<ExplicitHistogram, ExplicitHistogramMetrics> {
 public:
  ExplicitHistogramMetrics(std::vector<double> bounds, int max_exemplar_count, int cardinality_limit)
      : HistogramStore(max_exemplar_count, cardinality_limit), bounds_(std::move(bounds)) {}

  ExplicitHistogram Make(pcommon::OwnedMap attrs, int max_exemplars, pcommon::Timestamp start) const {
    return ExplicitHistogram(std::move(attrs), max_exemplars, start, &bounds_);
  }

  void BuildMetrics(pmetric::Metric metric, pcommon::Timestamp now, const StartTimeFun& start_time,
                    pmetric::AggregationTemporality temporality) override {
    pmetric::Histogram h = metric.SetEmptyHistogram();
    h.SetAggregationTemporality(temporality);
    WriteAll(h.DataPoints(), now, start_time);
  }

 private:
  // Existing series hold the address of this vector and sized their counts from it, so it must not
  // change after construction.
  const std::vector<double> bounds_;
};

class ExponentialHistogramMetrics final
    : public HistogramStore<ExponentialHistogram, ExponentialHistogramMetrics> {
 public:
  ExponentialHistogramMetrics(int32_t max_size, int max_exemplar_count, int cardinality_limit)
      : HistogramStore(max_exemplar_count, cardinality_limit), max_size_(ExponentialMaxSize(max_size)) {}

  ExponentialHistogram Make(pcommon::OwnedMap attrs, int max_exemplars, pcommon::Timestamp start) const {
    return ExponentialHistogram(std::move(attrs), max_exemplars, start, max_size_);
  }

  void BuildMetrics(pmetric::Metric metric, pcommon::Timestamp now, const StartTimeFun& start_time,
                    pmetric::AggregationTemporality temporality) override {
    pmetric::ExponentialHistogram h = metric.SetEmptyExponentialHistogram();
    h.SetAggregationTemporality(temporality);
    WriteAll(h.DataPoints(), now, start_time);
  }

 private:
  // Already clamped by ExponentialMaxSize, so every series of the store is made with the same
  // valid size.
  const int32_t max_size_;
};

}  // namespace

int32_t ExponentialMaxSize(int32_t max_size) {
  if (max_size <= 0) return 160;
  if (max_size == 1) return 2;
  return std::min(max_size, int32_t{16384});
}

// A max_exemplar_count of 0 keeps no exemplars, and a cardinality_limit of 0 or less means no
// limit.
std::unique_ptr<HistogramMetrics> NewExplicitHistogramMetrics(std::vector<double> bounds, int max_exemplar_count,
                                                              int cardinality_limit) {
  return std::make_unique<ExplicitHistogramMetrics>(std::move(bounds), max_exemplar_count, cardinality_limit);
}

std::unique_ptr<HistogramMetrics> NewExponentialHistogramMetrics(int32_t max_size, int max_exemplar_count,
                                                                 int cardinality_limit) {
  return std::make_unique<ExponentialHistogramMetrics>(max_size, max_exemplar_count, cardinality_limit);
}

}  // namespace kes::spanmetricsconnector::metrics
