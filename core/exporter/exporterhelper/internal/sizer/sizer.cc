/*
 * Computes the item counts that need a walk over child containers: the resource level of each
 * signal, and the scope level of metrics. Each sum stops at a slice whose length is already the
 * answer, so no record, span, data point or profile is visited one by one and nothing is encoded.
 */
#include "core/exporter/exporterhelper/internal/sizer/sizer.h"

namespace kes::exporterhelper::sizer {

int64_t LogsCountSizer::ResourceLogsSize(const plog::ResourceLogs& rl) const {
  return SumOver(rl.ScopeLogs(), [&](const auto& e) { return e.LogRecords().Len(); });
}

int64_t TracesCountSizer::ResourceSpansSize(const ptrace::ResourceSpans& rs) const {
  return SumOver(rs.ScopeSpans(), [&](const auto& e) { return e.Spans().Len(); });
}

int64_t DataPointsLen(const pmetric::Metric& m) {
  switch (m.Type()) {
    case pmetric::MetricTypeGauge:
      return m.Gauge().DataPoints().Len();
    case pmetric::MetricTypeSum:
      return m.Sum().DataPoints().Len();
    case pmetric::MetricTypeHistogram:
      return m.Histogram().DataPoints().Len();
    case pmetric::MetricTypeExponentialHistogram:
      return m.ExponentialHistogram().DataPoints().Len();
    case pmetric::MetricTypeSummary:
      return m.Summary().DataPoints().Len();
    // A metric whose data was never set has no slice to measure.
    default:
      return 0;
  }
}

// Adds points, not metrics: a gauge with 2 points, a histogram with 1 and a metric without data
// give 3.
int64_t MetricsCountSizer::ScopeMetricsSize(const pmetric::ScopeMetrics& sm) const {
  return SumOver(sm.Metrics(), [&](const auto& e) { return MetricSize(e); });
}

int64_t MetricsCountSizer::ResourceMetricsSize(const pmetric::ResourceMetrics& rm) const {
  return SumOver(rm.ScopeMetrics(), [&](const auto& e) { return ScopeMetricsSize(e); });
}

int64_t ProfilesCountSizer::ResourceProfilesSize(const pprofile::ResourceProfiles& rp) const {
  return SumOver(rp.ScopeProfiles(), [&](const auto& e) { return e.Profiles().Len(); });
}

}  // namespace kes::exporterhelper::sizer
