/*
 * Counts the contents of a metrics tree and converts whole trees to and from OTLP protobuf and
 * JSON. The counts walk resource entries, then scope groups, then metrics, and keep no running
 * total. Encoding and sizing read the record tree behind a view through orig(). Decoding fills a
 * fresh tree and hands it out only if the parse succeeds; the JSON path then also moves deprecated
 * scope groups into place, which the protobuf path does not.
 */
#include "core/pdata/pmetric/metrics.h"

#include "core/pdata/internal/otlp/migrate_metrics.h"

namespace kes::pmetric {

namespace internal = pdata::internal;

Metrics NewMetrics() { return Metrics(internal::NewTree<internal::ExportMetricsServiceRequest>()); }

int64_t Metrics::MetricCount() const {
  int64_t n = 0;
  for (const auto& rm : orig()->ResourceMetrics) {
    for (const auto& sm : rm->ScopeMetrics) n += static_cast<int64_t>(sm->Metrics.size());
  }
  return n;
}

namespace {

// The variant index picks the getter that matches the held kind; a metric without data adds 0.
int64_t PointsOf(const internal::Metric& m) {
  // The generic lambda serves all five kinds because each has a DataPoints list. A null record
  // counts as 0 instead of being dereferenced.
  auto len = [](const auto* kind) -> int64_t { return kind ? static_cast<int64_t>(kind->DataPoints.size()) : 0; };
  switch (m.Data.index()) {
    case internal::Metric::kDataGauge: return len(m.GetGauge());
    case internal::Metric::kDataSum: return len(m.GetSum());
    case internal::Metric::kDataHistogram: return len(m.GetHistogram());
    case internal::Metric::kDataExponentialHistogram: return len(m.GetExponentialHistogram());
    case internal::Metric::kDataSummary: return len(m.GetSummary());
    default: return 0;
  }
}

}  // namespace

int64_t Metrics::DataPointCount() const {
  int64_t n = 0;
  for (const auto& rm : orig()->ResourceMetrics) {
    for (const auto& sm : rm->ScopeMetrics) {
      for (const auto& m : sm->Metrics) n += PointsOf(*m);
    }
  }
  return n;
}

Result<std::string> ProtoMarshaler::MarshalMetrics(const Metrics& md) const {
  return internal::MarshalProtoBytes(*md.orig());
}
int64_t ProtoMarshaler::MetricsSize(const Metrics& md) const { return static_cast<int64_t>(md.orig()->SizeProto()); }
int64_t ProtoMarshaler::ResourceMetricsSize(const ResourceMetrics& rm) const {
  return static_cast<int64_t>(rm.orig()->SizeProto());
}
int64_t ProtoMarshaler::ScopeMetricsSize(const ScopeMetrics& sm) const {
  return static_cast<int64_t>(sm.orig()->SizeProto());
}
int64_t ProtoMarshaler::MetricSize(const Metric& m) const { return static_cast<int64_t>(m.orig()->SizeProto()); }
int64_t ProtoMarshaler::NumberDataPointSize(const NumberDataPoint& dp) const {
  return static_cast<int64_t>(dp.orig()->SizeProto());
}
int64_t ProtoMarshaler::SummaryDataPointSize(const SummaryDataPoint& dp) const {
  return static_cast<int64_t>(dp.orig()->SizeProto());
}
int64_t ProtoMarshaler::HistogramDataPointSize(const HistogramDataPoint& dp) const {
  return static_cast<int64_t>(dp.orig()->SizeProto());
}
int64_t ProtoMarshaler::ExponentialHistogramDataPointSize(const ExponentialHistogramDataPoint& dp) const {
  return static_cast<int64_t>(dp.orig()->SizeProto());
}

Result<Metrics> ProtoUnmarshaler::UnmarshalMetrics(std::string_view buf) const {
  Metrics md = NewMetrics();
  // On failure the error is returned and the partly filled tree is dropped with md, so a caller
  // never sees half a message.
  if (Error e = md.orig()->UnmarshalProto(buf)) return e;
  return md;
}

Result<std::string> JSONMarshaler::MarshalMetrics(const Metrics& md) const {
  return internal::MarshalJSONBytes(*md.orig());
}

Result<Metrics> JSONUnmarshaler::UnmarshalMetrics(std::string_view buf) const {
  Metrics md = NewMetrics();
  // The member DisallowUnknownFields is passed on for each call, so changing it affects later
  // decodes by the same unmarshaler.
  if (Error e = internal::UnmarshalJSONBytes(buf, DisallowUnknownFields, md.orig())) return e;
  // This must follow the parse, since it works on the groups the parse has just read. Without it,
  // metrics from the deprecated field would be missing from MetricCount and DataPointCount.
  pdata::otlp::MigrateMetrics(md.orig()->ResourceMetrics);
  return md;
}

}  // namespace kes::pmetric
