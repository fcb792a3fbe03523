/*
 * Merges batches level by level: Merge pairs resources, MergeResource pairs scopes, MergeScope
 * pairs metrics, and MergeDataPoints copies the points. Each level scans the destination linearly
 * for the first equal identity and either descends into that entry or appends a copy of the whole
 * source entry.
 */
#include "collection/internal/exp/metrics/merge.h"

#include "collection/internal/exp/metrics/identity/identity.h"

namespace kes::exp::metrics {

namespace {

// The two lists must be distinct, since src.Len() is read again on each pass while dst grows.
// Capacity is reserved up front for both lengths.
template <class Slice>
void AppendPoints(const Slice& dst, const Slice& src) {
  dst.EnsureCapacity(dst.Len() + src.Len());
  for (int64_t i = 0; i < src.Len(); ++i) src.At(i).CopyTo(dst.AppendEmpty());
}

// Switching on dst alone is enough because the caller has matched the identities, which include
// the type. Metrics without data have no points to move.
void MergeDataPoints(pmetric::Metric dst, pmetric::Metric src) {
  switch (dst.Type()) {
    case pmetric::MetricTypeGauge:
      AppendPoints(dst.Gauge().DataPoints(), src.Gauge().DataPoints());
      break;
    case pmetric::MetricTypeSum:
      AppendPoints(dst.Sum().DataPoints(), src.Sum().DataPoints());
      break;
    case pmetric::MetricTypeHistogram:
      AppendPoints(dst.Histogram().DataPoints(), src.Histogram().DataPoints());
      break;
    case pmetric::MetricTypeExponentialHistogram:
      AppendPoints(dst.ExponentialHistogram().DataPoints(), src.ExponentialHistogram().DataPoints());
      break;
    case pmetric::MetricTypeSummary:
      AppendPoints(dst.Summary().DataPoints(), src.Summary().DataPoints());
      break;
    default:
      break;
  }
}

void MergeScope(pmetric::ScopeMetrics dst, pmetric::ScopeMetrics src, const identity::Scope& sc) {
  auto dst_metrics = dst.Metrics();
  for (auto [i, m] : src.Metrics().All()) {
    const identity::Metric id = identity::OfMetric(sc, m);
    bool merged = false;
    // Len() is read afresh for each source metric, so an entry appended for an earlier one can
    // take the points of a later duplicate.
    for (int64_t j = 0; j < dst_metrics.Len(); ++j) {
      auto n = dst_metrics.At(j);
      if (identity::OfMetric(sc, n) == id) {
        MergeDataPoints(n, m);
        merged = true;
        break;
      }
    }
    if (!merged) m.CopyTo(dst_metrics.AppendEmpty());
  }
}

void MergeResource(pmetric::ResourceMetrics dst, pmetric::ResourceMetrics src, const identity::Resource& res) {
  auto dst_scopes = dst.ScopeMetrics();
  for (auto [i, s] : src.ScopeMetrics().All()) {
    const identity::Scope id = identity::OfScope(res, s.Scope());
    bool merged = false;
    for (int64_t j = 0; j < dst_scopes.Len(); ++j) {
      auto e = dst_scopes.At(j);
      if (identity::OfScope(res, e.Scope()) == id) {
        MergeScope(e, s, id);
        merged = true;
        break;
      }
    }
    if (!merged) s.CopyTo(dst_scopes.AppendEmpty());
  }
}

}  // namespace

// The const on dest covers only the handle; the entries behind it are changed, and the returned
// value refers to the same data.
pmetric::Metrics Merge(const pmetric::Metrics& dest, const pmetric::Metrics& src) {
  auto dst_resources = dest.ResourceMetrics();
  for (auto [i, r] : src.ResourceMetrics().All()) {
    const identity::Resource id = identity::OfResource(r.Resource());
    bool merged = false;
    for (int64_t j = 0; j < dst_resources.Len(); ++j) {
      auto d = dst_resources.At(j);
      if (identity::OfResource(d.Resource()) == id) {
        MergeResource(d, r, id);
        merged = true;
        break;
      }
    }
    if (!merged) r.CopyTo(dst_resources.AppendEmpty());
  }
  return dest;
}

}  // namespace kes::exp::metrics
