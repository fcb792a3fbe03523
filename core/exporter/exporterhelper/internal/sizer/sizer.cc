#include "core/exporter/exporterhelper/internal/sizer/sizer.h"

namespace kes::exporterhelper::sizer {

int64_t LogsCountSizer::ResourceLogsSize(const plog::ResourceLogs& rl) const {
  int64_t n = 0;
  auto scopes = rl.ScopeLogs();
  for (int64_t i = 0; i < scopes.Len(); ++i) n += scopes.At(i).LogRecords().Len();
  return n;
}

int64_t TracesCountSizer::ResourceSpansSize(const ptrace::ResourceSpans& rs) const {
  int64_t n = 0;
  auto scopes = rs.ScopeSpans();
  for (int64_t i = 0; i < scopes.Len(); ++i) n += scopes.At(i).Spans().Len();
  return n;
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
    default:
      return 0;
  }
}

int64_t MetricsCountSizer::ScopeMetricsSize(const pmetric::ScopeMetrics& sm) const {
  int64_t n = 0;
  auto metrics = sm.Metrics();
  for (int64_t i = 0; i < metrics.Len(); ++i) n += MetricSize(metrics.At(i));
  return n;
}

int64_t MetricsCountSizer::ResourceMetricsSize(const pmetric::ResourceMetrics& rm) const {
  int64_t n = 0;
  auto scopes = rm.ScopeMetrics();
  for (int64_t i = 0; i < scopes.Len(); ++i) n += ScopeMetricsSize(scopes.At(i));
  return n;
}

int64_t ProfilesCountSizer::ResourceProfilesSize(const pprofile::ResourceProfiles& rp) const {
  int64_t n = 0;
  auto scopes = rp.ScopeProfiles();
  for (int64_t i = 0; i < scopes.Len(); ++i) n += scopes.At(i).Profiles().Len();
  return n;
}

}  // namespace kes::exporterhelper::sizer
