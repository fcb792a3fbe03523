/*
 * Supplies the metric-specific operations of a queued request and cuts metric data into pieces of
 * limited size. Extract moves data from the source into a new piece, going down from resource to
 * scope to metric and copying the headers at each level, because every piece must be complete by
 * itself. Each level reports how much the source shrank, so its parent can keep count without
 * measuring again. Prune removes the data points that could not fit in a piece even alone.
 */
#include "core/exporter/exporterhelper/internal/queuebatch/metrics_request.h"

#include "core/consumer/consumererror/consumererror.h"
#include "core/pdata/internal/otlp/migrate_metrics.h"

namespace kes::exporterhelper::queuebatch {

int64_t MetricsTraits::BytesSize(const Data& d) { return pmetric::ProtoMarshaler().MetricsSize(d); }

const MetricsTraits::Sizer& MetricsTraits::CountSizer() {
  static const sizer::MetricsCountSizer s;
  return s;
}

const MetricsTraits::Sizer& MetricsTraits::BytesSizer() {
  static const sizer::MetricsBytesSizer s;
  return s;
}

// Only an error that carries metrics yields data to retry; for others the result is nullopt.
std::optional<MetricsTraits::Data> MetricsTraits::RetryData(const Error& err) {
  if (const auto* e = errors::As<consumererror::Metrics>(err)) return e->Data();
  return std::nullopt;
}

std::string MetricsTraits::Marshal(const Context& ctx, const Data& d) {
  return xpdata::request::MarshalMetrics(ctx, d);
}

Result<xpdata::request::WithContext<MetricsTraits::Data>> MetricsTraits::Unmarshal(std::string_view b) {
  return xpdata::request::UnmarshalMetrics(b);
}

Result<MetricsTraits::Data> MetricsTraits::UnmarshalPlain(std::string_view b) {
  auto md = pmetric::ProtoUnmarshaler().UnmarshalMetrics(b);
  // Runs in place and only after a successful decode; a decode error is passed on as it is.
  if (md.ok()) pdata::otlp::MigrateMetrics(md->orig()->ResourceMetrics);
  return md;
}


// Copies everything of a metric except its points, and measures the copy in two steps: first the
// descriptors alone, then with the empty container. A metric without a known type returns early
// with no container measured.
MetricsLevels::MetricHeader MetricsLevels::CopyMetricHeader(const pmetric::Metric& src, const pmetric::Metric& dst,
                                                            const Sz& sz) {
  dst.SetName(src.Name());
  dst.SetDescription(src.Description());
  dst.SetUnit(src.Unit());
  src.Metadata().CopyTo(dst.Metadata());
  MetricHeader h;
  h.descriptors = sz.MetricSize(dst);
  switch (src.Type()) {
    case pmetric::MetricTypeGauge:
      dst.SetEmptyGauge();
      break;
    case pmetric::MetricTypeSum: {
      auto s = dst.SetEmptySum();
      s.SetIsMonotonic(src.Sum().IsMonotonic());
      s.SetAggregationTemporality(src.Sum().AggregationTemporality());
      break;
    }
    case pmetric::MetricTypeHistogram:
      dst.SetEmptyHistogram().SetAggregationTemporality(src.Histogram().AggregationTemporality());
      break;
    case pmetric::MetricTypeExponentialHistogram:
      dst.SetEmptyExponentialHistogram().SetAggregationTemporality(src.ExponentialHistogram().AggregationTemporality());
      break;
    case pmetric::MetricTypeSummary:
      dst.SetEmptySummary();
      break;
    default:
      return h;
  }
  // What the empty data container adds is its delta; its own fields are the inverse of that.
  h.container = split::MaxInner(sz, sz.MetricSize(dst) - h.descriptors);
  return h;
}

// Moves points from src into a new metric with the same header. The removed size tells how much
// smaller src became, which is not the size of the piece, since the header now exists in both.
split::Piece<MetricsLevels::MetricRec> MetricsLevels::CutMetric(const pmetric::Metric& src, int64_t cap,
                                                                int64_t src_size, const Sz& sz,
                                                                pdata::internal::State* state) {
  split::Piece<MetricRec> p{std::unique_ptr<MetricRec>(pdata::internal::RecordOps<MetricRec>::New()), 0};
  pmetric::Metric piece(p.rec.get(), state);
  const MetricHeader h = CopyMetricHeader(src, piece, sz);
  const int64_t left = PointCapacity(sz, cap, h);
  // The null cut function means that a data point moves whole or stays behind.
  auto take = [&](auto from, auto to, auto size_of) { return split::TakeOrCut(from, to, left, sz, size_of, nullptr); };
  int64_t moved = 0;
  switch (src.Type()) {
    case pmetric::MetricTypeGauge:
      moved = take(src.Gauge().DataPoints(), piece.Gauge().DataPoints(),
                   [&](const pmetric::NumberDataPoint& x) { return sz.NumberDataPointSize(x); });
      break;
    case pmetric::MetricTypeSum:
      moved = take(src.Sum().DataPoints(), piece.Sum().DataPoints(),
                   [&](const pmetric::NumberDataPoint& x) { return sz.NumberDataPointSize(x); });
      break;
    case pmetric::MetricTypeHistogram:
      moved = take(src.Histogram().DataPoints(), piece.Histogram().DataPoints(),
                   [&](const pmetric::HistogramDataPoint& x) { return sz.HistogramDataPointSize(x); });
      break;
    case pmetric::MetricTypeExponentialHistogram:
      moved = take(
          src.ExponentialHistogram().DataPoints(), piece.ExponentialHistogram().DataPoints(),
          [&](const pmetric::ExponentialHistogramDataPoint& x) { return sz.ExponentialHistogramDataPointSize(x); });
      break;
    case pmetric::MetricTypeSummary:
      moved = take(src.Summary().DataPoints(), piece.Summary().DataPoints(),
                   [&](const pmetric::SummaryDataPoint& x) { return sz.SummaryDataPointSize(x); });
      break;
    default:
      break;
  }
  // A piece with a header but no points would be sent for nothing, so its record is discarded.
  if (sizer::DataPointsLen(piece) == 0) split::DiscardRecord(p.rec);
  if (moved > 0) {
    // The source keeps its descriptors; its data container shrinks by the moved points, and
    // with it the container's length prefix.
    const int64_t container = split::MaxInner(sz, src_size - h.descriptors);
    p.removed = src_size - (h.descriptors + sz.DeltaSize(container - moved));
  }
  return p;
}

split::Piece<MetricsLevels::ScopeRec> MetricsLevels::CutScope(const pmetric::ScopeMetrics& src, int64_t cap,
                                                              const Sz& sz, pdata::internal::State* state) {
  split::Piece<ScopeRec> p{std::unique_ptr<ScopeRec>(pdata::internal::RecordOps<ScopeRec>::New()), 0};
  pmetric::ScopeMetrics piece(p.rec.get(), state);
  T::CopyScopeHeader(src, piece);
  // The header is copied first because its size has to come off the capacity before any metric is
  // taken.
  const int64_t left = split::ChildCapacity(sz, cap, T::ScopeSize(sz, piece));
  p.removed = split::TakeOrCut(
      src.Metrics(), piece.Metrics(), left, sz, [&](const pmetric::Metric& m) { return sz.MetricSize(m); },
      [&](const pmetric::Metric& m, int64_t c, int64_t s) { return CutMetric(m, c, s, sz, state); });
  if (piece.Metrics().Len() == 0) split::DiscardRecord(p.rec);
  return p;
}

split::Piece<MetricsLevels::ResourceRec> MetricsLevels::CutResource(const pmetric::ResourceMetrics& src, int64_t cap,
                                                                    const Sz& sz, pdata::internal::State* state) {
  split::Piece<ResourceRec> p{std::unique_ptr<ResourceRec>(pdata::internal::RecordOps<ResourceRec>::New()), 0};
  pmetric::ResourceMetrics piece(p.rec.get(), state);
  T::CopyResourceHeader(src, piece);
  const int64_t left = split::ChildCapacity(sz, cap, T::ResourceSize(sz, piece));
  // The scope's old size goes unused here; only the metric level needs it, to work out its
  // shrunken container.
  p.removed = split::TakeOrCut(
      src.ScopeMetrics(), piece.ScopeMetrics(), left, sz,
      [&](const pmetric::ScopeMetrics& s) { return T::ScopeSize(sz, s); },
      [&](const pmetric::ScopeMetrics& s, int64_t c, int64_t) { return CutScope(s, c, sz, state); });
  if (piece.ScopeMetrics().Len() == 0) split::DiscardRecord(p.rec);
  return p;
}

// Despite the const reference src loses what is taken: the handles refer to shared records. The
// caller gets the piece and the size by which src shrank.
std::pair<MetricsLevels::Data, int64_t> MetricsLevels::Extract(const Data& src, int64_t cap, const Sz& sz) {
  Data dest = T::New();
  const int64_t left = cap - T::DataSize(sz, dest);
  // Pieces are built with the state of dest, the data they end up in.
  const int64_t removed = split::TakeOrCut(
      src.ResourceMetrics(), dest.ResourceMetrics(), left, sz,
      [&](const pmetric::ResourceMetrics& r) { return T::ResourceSize(sz, r); },
      [&](const pmetric::ResourceMetrics& r, int64_t c, int64_t) { return CutResource(r, c, sz, dest.state()); });
  return {std::move(dest), removed};
}

// Looks for a data point, not just a metric, so data made up of empty metrics counts as having no
// items. Stops at the first one found.
bool MetricsLevels::HasItems(const Data& d) {
  auto rs = d.ResourceMetrics();
  for (int64_t i = 0; i < rs.Len(); ++i) {
    auto ss = rs.At(i).ScopeMetrics();
    for (int64_t j = 0; j < ss.Len(); ++j) {
      auto ms = ss.At(j).Metrics();
      for (int64_t k = 0; k < ms.Len(); ++k) {
        if (sizer::DataPointsLen(ms.At(k)) > 0) return true;
      }
    }
  }
  return false;
}

// Removes points that are too large for any piece of size max, then the metrics, scopes and
// resources left empty. The result counts only the oversized points, not the empty containers.
int64_t MetricsLevels::Prune(const Data& d, int64_t max, const Sz& sz) {
  int64_t dropped = 0;
  auto drop_empty_metrics = [](const pmetric::ScopeMetrics& s) {
    s.Metrics().RemoveIf([](const pmetric::Metric& m) { return sizer::DataPointsLen(m) == 0; });
    return s.Metrics().Len() == 0;
  };
  d.ResourceMetrics().RemoveIf([&](const pmetric::ResourceMetrics& r) {
    auto scopes = r.ScopeMetrics();
    const int64_t rsize = T::ResourceSize(sz, r);
    // A resource that fits whole cannot hold an oversized point, so only its empty parts are
    // removed.
    if (sz.DeltaSize(rsize) <= max) {
      scopes.RemoveIf(drop_empty_metrics);
      return scopes.Len() == 0;
    }
    int64_t children = 0;
    for (int64_t j = 0; j < scopes.Len(); ++j) children += sz.DeltaSize(T::ScopeSize(sz, scopes.At(j)));
    // Subtracting the children leaves the resource's own header: a size of 500 with scopes costing
    // 300 and 150 leaves 50, which each piece has to carry again.
    const int64_t cap_r = split::ChildCapacity(sz, max, rsize - children);
    scopes.RemoveIf([&](const pmetric::ScopeMetrics& s) {
      const int64_t ssize = T::ScopeSize(sz, s);
      // With no room left under the headers the shortcut is barred, and the points are tested one
      // by one.
      if (cap_r > 0 && sz.DeltaSize(ssize) <= cap_r) return drop_empty_metrics(s);
      auto metrics = s.Metrics();
      int64_t metric_children = 0;
      for (int64_t k = 0; k < metrics.Len(); ++k) metric_children += sz.DeltaSize(sz.MetricSize(metrics.At(k)));
      const int64_t cap_s = split::ChildCapacity(sz, cap_r, ssize - metric_children);
      metrics.RemoveIf([&](const pmetric::Metric& m) {
        if (cap_s > 0 && sz.DeltaSize(sz.MetricSize(m)) <= cap_s) return sizer::DataPointsLen(m) == 0;
        // Filled only to measure the header that a piece of this metric would carry, then thrown
        // away.
        auto scratch = pmetric::NewMetric();
        const int64_t left = PointCapacity(sz, cap_s, CopyMetricHeader(m, scratch, sz));
        VisitDataPoints(m, sz, 0, [&](auto points, auto size_of) {
          points.RemoveIf([&](const auto& p) {
            // A point of 60 bytes costs 62 with its tag and length, so it stays if left is 62 and
            // is dropped if left is 61.
            const bool drop = sz.DeltaSize(size_of(p)) > left;
            if (drop) ++dropped;
            return drop;
          });
          return 0;
        });
        return sizer::DataPointsLen(m) == 0;
      });
      return metrics.Len() == 0;
    });
    return scopes.Len() == 0;
  });
  return dropped;
}

}  // namespace kes::exporterhelper::queuebatch
