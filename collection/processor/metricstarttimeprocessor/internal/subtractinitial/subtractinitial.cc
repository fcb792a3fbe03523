/*
 * Drops the first point of each cumulative series and reports the later ones relative to it.
 * AdjustMetrics picks the metrics that qualify and hands their points to AdjustAll, which looks up
 * the series' cached entry. That entry holds two sets of values: the previous raw point, used to
 * detect resets, and the reference, used for subtraction. StoreRef fills the reference from the
 * first point, ZeroRef clears it after a reset, and Subtract applies it, so the raw values have to
 * be stored before Subtract changes the point.
 */
#include "collection/processor/metricstarttimeprocessor/internal/subtractinitial/subtractinitial.h"

#include <limits>

namespace kes::metricstarttimeprocessor::subtractinitial {

namespace {

namespace dps = datapointstorage;

// Plain unsigned subtraction would wrap to a huge count when the reference is larger; 7 - 9 gives
// 0 here.
uint64_t FloorSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t d;
  if (!__builtin_sub_overflow(a, b, &d)) return d;
  // On overflow the order of the operands tells the direction: the lowest value minus 1 stays at
  // the minimum, the highest minus -1 stays at the maximum.
  return a < b ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// Reference fields := the point's values (lists copied).
void StoreRef(dps::TimeseriesInfo& info, pmetric::NumberDataPoint p) {
  // Both representations are kept, because Subtract chooses between them by the value type of the
  // later point.
  info.Number.RefDoubleValue = p.DoubleValue();
  info.Number.RefIntValue = p.IntValue();
}
void StoreRef(dps::TimeseriesInfo& info, pmetric::HistogramDataPoint p) {
  info.Histogram.RefCount = p.Count();
  info.Histogram.RefSum = p.Sum();
  info.Histogram.RefBucketCounts = p.BucketCounts().AsRaw();
}
void StoreRef(dps::TimeseriesInfo& info, pmetric::ExponentialHistogramDataPoint p) {
  auto& e = info.ExponentialHistogram;
  e.RefCount = p.Count();
  e.RefSum = p.Sum();
  e.RefZeroCount = p.ZeroCount();
  // The offset is saved along with the counts, since a later point may begin at another bucket
  // index.
  e.RefPositive = dps::NewExponentialHistogramBucketInfo(p.Positive());
  e.RefNegative = dps::NewExponentialHistogramBucketInfo(p.Negative());
}
void StoreRef(dps::TimeseriesInfo& info, pmetric::SummaryDataPoint p) {
  info.Summary.RefCount = p.Count();
  info.Summary.RefSum = p.Sum();
}

// After a reset the reference is zero, with lists as long as the point's.
void ZeroRef(dps::TimeseriesInfo& info, pmetric::NumberDataPoint) { info.Number.RefDoubleValue = 0, info.Number.RefIntValue = 0; }
void ZeroRef(dps::TimeseriesInfo& info, pmetric::HistogramDataPoint p) {
  info.Histogram.RefCount = 0;
  info.Histogram.RefSum = 0;
  // The length has to match the point's, or Subtract would skip the buckets of later points with
  // this layout.
  info.Histogram.RefBucketCounts.assign(static_cast<size_t>(p.BucketCounts().Len()), 0);
}
void ZeroRef(dps::TimeseriesInfo& info, pmetric::ExponentialHistogramDataPoint p) {
  auto& e = info.ExponentialHistogram;
  e.RefCount = 0;
  e.RefSum = 0;
  e.RefZeroCount = 0;
  // The offsets are left as they were: with all counts zero, nothing is subtracted however the
  // buckets are aligned.
  e.RefPositive.BucketCounts.assign(static_cast<size_t>(p.Positive().BucketCounts().Len()), 0);
  e.RefNegative.BucketCounts.assign(static_cast<size_t>(p.Negative().BucketCounts().Len()), 0);
}
void ZeroRef(dps::TimeseriesInfo& info, pmetric::SummaryDataPoint) { info.Summary.RefCount = 0, info.Summary.RefSum = 0; }

// The point minus the reference; unsigned counts stop at 0.
void Subtract(const dps::TimeseriesInfo& info, pmetric::NumberDataPoint p) {
  if (p.ValueType() == pmetric::NumberDataPointValueTypeDouble) {
    p.SetDoubleValue(p.DoubleValue() - info.Number.RefDoubleValue);
  } else {
    p.SetIntValue(SaturatingSub(p.IntValue(), info.Number.RefIntValue));
  }
}
void Subtract(const dps::TimeseriesInfo& info, pmetric::HistogramDataPoint p) {
  const auto& h = info.Histogram;
  p.SetStartTimestamp(pcommon::Timestamp(h.StartTime));
  p.SetCount(FloorSub(p.Count(), h.RefCount));
  p.SetSum(p.Sum() - h.RefSum);
  auto counts = p.BucketCounts();
  // Keeps the index into the reference within range. When the lengths differ, the bucket counts
  // stay as they came.
  if (static_cast<size_t>(counts.Len()) != h.RefBucketCounts.size()) return;
  for (int64_t i = 0; i < counts.Len(); ++i) counts.SetAt(i, FloorSub(counts.At(i), h.RefBucketCounts[static_cast<size_t>(i)]));
}
void Subtract(const dps::TimeseriesInfo& info, pmetric::ExponentialHistogramDataPoint p) {
  const auto& e = info.ExponentialHistogram;
  p.SetStartTimestamp(pcommon::Timestamp(e.StartTime));
  p.SetCount(FloorSub(p.Count(), e.RefCount));
  p.SetSum(p.Sum() - e.RefSum);
  p.SetZeroCount(FloorSub(p.ZeroCount(), e.RefZeroCount));
  // Both sides are checked before either is written, so a mismatch on one side leaves the positive
  // and the negative buckets untouched.
  if (static_cast<size_t>(p.Positive().BucketCounts().Len()) != e.RefPositive.BucketCounts.size() ||
      static_cast<size_t>(p.Negative().BucketCounts().Len()) != e.RefNegative.BucketCounts.size()) {
    return;
  }
  p.Positive().BucketCounts().FromRaw(SubtractExponentialBuckets(p.Positive(), e.RefPositive));
  p.Negative().BucketCounts().FromRaw(SubtractExponentialBuckets(p.Negative(), e.RefNegative));
}
void Subtract(const dps::TimeseriesInfo& info, pmetric::SummaryDataPoint p) {
  p.SetCount(FloorSub(p.Count(), info.Summary.RefCount));
  p.SetSum(p.Sum() - info.Summary.RefSum);
}

// Removes the first point of each series and adjusts the others.
template <class Slice>
void AdjustAll(dps::TimeseriesMap& tsm, pmetric::Metric m, const Slice& points) {
  // The callback returns true to remove a point. Points are judged one by one against the cached
  // entry, so two points of one series in the same batch work too: values 4 and 9 leave a single
  // point with 5.
  points.RemoveIf([&](auto dp) {
    // Such a point is kept unchanged and creates no cache entry.
    if (!dps::NeedsStartTime(dp)) return false;
    auto [info, found] = tsm.Get(m, dp.Attributes());
    // Held by reference, so assigning StartTime below updates the cached entry that later batches
    // read.
    auto& section = info->Section(dp);
    if (!found) {
      // The dropped point's time becomes the start of all later points up to a reset, matching the
      // values subtracted from them.
      section.StartTime = dp.Timestamp().AsUint64();
      info->StorePrevious(dp);
      StoreRef(*info, dp);
      info->ReplaceLayout(dp);
      return true;
    }
    dp.SetStartTimestamp(pcommon::Timestamp(section.StartTime));
    // The start is already set at this point, but a point without a recorded value must not be
    // compared or stored, as its values say nothing about the series.
    if (dp.Flags().NoRecordedValue()) return false;
    if (info->IsReset(dp)) {
      // The start moves to just before the point, 1 ms in the tests, so that the interval is not
      // empty.
      section.StartTime = dps::ResetStart(dp);
      dp.SetStartTimestamp(pcommon::Timestamp(section.StartTime));
      // The point itself keeps its raw values, since counting began again from zero; the cleared
      // reference makes later points keep theirs as well. After 5, 7, 2, 3 the output is 2, 2, 3.
      ZeroRef(*info, dp);
      info->ReplaceLayout(dp);
      info->StorePrevious(dp);
      return false;
    }
    // Must come before Subtract, which overwrites the point. With raw values 5, 7, 2 the stored
    // value has to be 7; storing the reported 2 instead would hide the drop to 2.
    info->StorePrevious(dp);
    Subtract(*info, dp);
    return false;
  });
}

bool Cumulative(pmetric::AggregationTemporality t) { return t == pmetric::AggregationTemporalityCumulative; }

}  // namespace

std::vector<uint64_t> SubtractExponentialBuckets(pmetric::ExponentialHistogramDataPointBuckets point,
                                                 const dps::ExponentialHistogramBucketInfo& ref) {
  const auto counts = point.BucketCounts();
  std::vector<uint64_t> out(static_cast<size_t>(counts.Len()));
  // Widened to 64 bits because the difference of two 32-bit offsets may not fit in 32 bits.
  const int64_t d = int64_t{point.Offset()} - ref.Offset;
  for (int64_t i = 0; i < counts.Len(); ++i) {
    // Position of the same bucket in the reference. With point offset 3 and reference offset 2, d
    // is 1: counts 7, 9 against 5, 7 give 7 - 7 = 0, and the 9 has no partner and stays.
    const int64_t j = i + d;
    const uint64_t v = counts.At(i);
    out[static_cast<size_t>(i)] =
        j >= 0 && j < static_cast<int64_t>(ref.BucketCounts.size()) ? FloorSub(v, ref.BucketCounts[static_cast<size_t>(j)]) : v;
  }
  return out;
}

Adjuster::Adjuster(const component::TelemetrySettings&, std::chrono::nanoseconds gc_interval,
                   std::shared_ptr<const Clock> clock)
    : reference_cache_(gc_interval, std::move(clock)) {}

std::shared_ptr<Adjuster> NewAdjuster(const component::TelemetrySettings& set, std::chrono::nanoseconds gc_interval,
                                      std::shared_ptr<const Clock> clock) {
  return std::make_shared<Adjuster>(set, gc_interval, std::move(clock));
}

Result<pmetric::Metrics> Adjuster::AdjustMetrics(const Context&, const pmetric::Metrics& md) {
  dps::ForEachResource(reference_cache_, md, [&](dps::TimeseriesMap& tsm, pmetric::ResourceMetrics rm) {
    for (auto [i, sm] : rm.ScopeMetrics().All()) {
      for (auto [j, m] : sm.Metrics().All()) {
        switch (m.Type()) {
          case pmetric::MetricTypeSum:
            // Delta values are already relative to their own interval, so subtracting a first
            // point would distort them.
            if (Cumulative(m.Sum().AggregationTemporality())) AdjustAll(tsm, m, m.Sum().DataPoints());
            break;
          case pmetric::MetricTypeHistogram:
            if (Cumulative(m.Histogram().AggregationTemporality())) AdjustAll(tsm, m, m.Histogram().DataPoints());
            break;
          case pmetric::MetricTypeExponentialHistogram:
            if (Cumulative(m.ExponentialHistogram().AggregationTemporality())) {
              AdjustAll(tsm, m, m.ExponentialHistogram().DataPoints());
            }
            break;
          // Summaries carry no temporality, so there is nothing to check.
          case pmetric::MetricTypeSummary: AdjustAll(tsm, m, m.Summary().DataPoints()); break;
          default: break;
        }
      }
    }
  });
  // A metric whose points were all removed is still in the batch.
  return md;
}

}  // namespace kes::metricstarttimeprocessor::subtractinitial
