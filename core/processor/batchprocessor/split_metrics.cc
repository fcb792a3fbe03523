/*
 * Counts data points and cuts metrics containers at an exact number of points. SplitMetrics walks
 * resource entries, scope entries and metrics through nested RemoveIf calls that share one running
 * count, moved. An entry that fits in the remaining room moves whole; one that doesn't is opened a
 * level deeper, down to SplitMetric, which shares out the points of a single metric. Once moved
 * reaches size, the remaining entries at each level stay in src.
 */
#include "core/processor/batchprocessor/split.h"

namespace kes::batchprocessor {

namespace {

// Moves the first size points of src to the end of dest (reserved for them first); the rest stay.
template <typename Slice, typename Point>
std::pair<int64_t, bool> MovePoints(const Slice& src, const Slice& dest, int64_t size) {
  dest.EnsureCapacity(dest.Len() + size);
  int64_t moved = 0;
  // The predicate does the moving as a side effect, so it relies on RemoveIf visiting the points
  // once each and in order. With 5 points and size 3, points 0 to 2 are moved and dropped from
  // src, and 3 and 4 stay.
  src.RemoveIf([&](const Point& p) {
    if (moved == size) return false;
    p.MoveTo(dest.AppendEmpty());
    ++moved;
    return true;
  });
  // The count is size itself, not moved, so src must hold at least size points. SplitMetrics
  // guarantees this by splitting only a metric that has more points than the room left.
  return {size, false};
}

}  // namespace

int64_t MetricDPC(const pmetric::Metric& m) {
  switch (m.Type()) {
    case pmetric::MetricTypeGauge: return m.Gauge().DataPoints().Len();
    case pmetric::MetricTypeSum: return m.Sum().DataPoints().Len();
    case pmetric::MetricTypeHistogram: return m.Histogram().DataPoints().Len();
    case pmetric::MetricTypeExponentialHistogram: return m.ExponentialHistogram().DataPoints().Len();
    case pmetric::MetricTypeSummary: return m.Summary().DataPoints().Len();
    // With a count of 0, a metric without data fits in whatever room is left, so SplitMetrics
    // moves it whole when it comes before the cut.
    default: return 0;
  }
}

int64_t ScopeMetricsDPC(const pmetric::ScopeMetrics& sm) {
  int64_t n = 0;
  for (auto [_, m] : sm.Metrics().All()) n += MetricDPC(m);
  return n;
}

int64_t ResourceMetricsDPC(const pmetric::ResourceMetrics& rm) {
  int64_t n = 0;
  for (auto [_, sm] : rm.ScopeMetrics().All()) n += ScopeMetricsDPC(sm);
  return n;
}

std::pair<int64_t, bool> SplitNumberDataPoints(const pmetric::NumberDataPointSlice& src,
                                               const pmetric::NumberDataPointSlice& dest, int64_t size) {
  return MovePoints<pmetric::NumberDataPointSlice, pmetric::NumberDataPoint>(src, dest, size);
}

std::pair<int64_t, bool> SplitHistogramDataPoints(const pmetric::HistogramDataPointSlice& src,
                                                  const pmetric::HistogramDataPointSlice& dest, int64_t size) {
  return MovePoints<pmetric::HistogramDataPointSlice, pmetric::HistogramDataPoint>(src, dest, size);
}

std::pair<int64_t, bool> SplitExponentialHistogramDataPoints(const pmetric::ExponentialHistogramDataPointSlice& src,
                                                             const pmetric::ExponentialHistogramDataPointSlice& dest,
                                                             int64_t size) {
  return MovePoints<pmetric::ExponentialHistogramDataPointSlice, pmetric::ExponentialHistogramDataPoint>(src, dest,
                                                                                                          size);
}

std::pair<int64_t, bool> SplitSummaryDataPoints(const pmetric::SummaryDataPointSlice& src,
                                                const pmetric::SummaryDataPointSlice& dest, int64_t size) {
  return MovePoints<pmetric::SummaryDataPointSlice, pmetric::SummaryDataPoint>(src, dest, size);
}

std::pair<int64_t, bool> SplitMetric(const pmetric::Metric& src, const pmetric::Metric& dest, int64_t size) {
  dest.SetName(src.Name());
  dest.SetDescription(src.Description());
  dest.SetUnit(src.Unit());
  // Every piece of a split metric carries its metadata.
  src.Metadata().CopyTo(dest.Metadata());
  switch (src.Type()) {
    case pmetric::MetricTypeGauge:
      return SplitNumberDataPoints(src.Gauge().DataPoints(), dest.SetEmptyGauge().DataPoints(), size);
    case pmetric::MetricTypeSum: {
      // The temporality and monotonic flag are needed to interpret the points, so both pieces must
      // agree on them. Gauge and summary have no such settings.
      const pmetric::Sum s = dest.SetEmptySum();
      s.SetAggregationTemporality(src.Sum().AggregationTemporality());
      s.SetIsMonotonic(src.Sum().IsMonotonic());
      return SplitNumberDataPoints(src.Sum().DataPoints(), s.DataPoints(), size);
    }
    case pmetric::MetricTypeHistogram: {
      const pmetric::Histogram h = dest.SetEmptyHistogram();
      h.SetAggregationTemporality(src.Histogram().AggregationTemporality());
      return SplitHistogramDataPoints(src.Histogram().DataPoints(), h.DataPoints(), size);
    }
    case pmetric::MetricTypeExponentialHistogram: {
      const pmetric::ExponentialHistogram h = dest.SetEmptyExponentialHistogram();
      h.SetAggregationTemporality(src.ExponentialHistogram().AggregationTemporality());
      return SplitExponentialHistogramDataPoints(src.ExponentialHistogram().DataPoints(), h.DataPoints(), size);
    }
    case pmetric::MetricTypeSummary:
      return SplitSummaryDataPoints(src.Summary().DataPoints(), dest.SetEmptySummary().DataPoints(), size);
    default:
      return {size, false};
  }
}

pmetric::Metrics SplitMetrics(int64_t size, const pmetric::Metrics& src) {
  // No cut is needed, so the caller gets a handle to the same data as src, and src keeps its
  // points.
  if (src.DataPointCount() <= size) return src;
  int64_t moved = 0;
  pmetric::Metrics dest = pmetric::NewMetrics();
  const pmetric::ResourceMetricsSlice dest_rms = dest.ResourceMetrics();
  src.ResourceMetrics().RemoveIf([&](const pmetric::ResourceMetrics& src_rm) {
    // This test must come before the fit test. An entry without points would still fit when no
    // room is left, and would travel although it lies after the cut.
    if (moved == size) return false;
    const int64_t n = ResourceMetricsDPC(src_rm);
    if (moved + n <= size) {
      moved += n;
      src_rm.MoveTo(dest_rms.AppendEmpty());
      return true;
    }
    // Here the entry holds more points than the room left, and that room is at least 1. So the new
    // entry receives at least one point and src keeps at least one.
    const pmetric::ResourceMetrics dest_rm = dest_rms.AppendEmpty();
    src_rm.Resource().CopyTo(dest_rm.Resource());
    dest_rm.SetSchemaUrl(src_rm.SchemaUrl());
    const pmetric::ScopeMetricsSlice dest_sms = dest_rm.ScopeMetrics();
    src_rm.ScopeMetrics().RemoveIf([&](const pmetric::ScopeMetrics& src_sm) {
      if (moved == size) return false;
      const int64_t sn = ScopeMetricsDPC(src_sm);
      if (moved + sn <= size) {
        moved += sn;
        src_sm.MoveTo(dest_sms.AppendEmpty());
        return true;
      }
      const pmetric::ScopeMetrics dest_sm = dest_sms.AppendEmpty();
      src_sm.Scope().CopyTo(dest_sm.Scope());
      dest_sm.SetSchemaUrl(src_sm.SchemaUrl());
      const pmetric::MetricSlice dest_metrics = dest_sm.Metrics();
      src_sm.Metrics().RemoveIf([&](const pmetric::Metric& src_m) {
        if (moved == size) return false;
        const int64_t mn = MetricDPC(src_m);
        // An entry that exactly fills the room moves whole. For metrics of 2 and 3 points and size
        // 3, the first moves and moved becomes 2; then 2 + 3 exceeds 3, so the second is split
        // with room for 1.
        if (moved + mn <= size) {
          moved += mn;
          src_m.MoveTo(dest_metrics.AppendEmpty());
          return true;
        }
        auto [count, remove] = SplitMetric(src_m, dest_metrics.AppendEmpty(), size - moved);
        // SplitMetric returns the room it was given, so moved now equals size and the predicates
        // at all three levels keep whatever follows.
        moved += count;
        return remove;
      });
      // The straddling scope entry stays in src, since it still holds the points beyond the cut.
      return false;
    });
    return src_rm.ScopeMetrics().Len() == 0;
  });
  return dest;
}

}  // namespace kes::batchprocessor
