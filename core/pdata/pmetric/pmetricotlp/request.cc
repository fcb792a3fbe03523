/*
 * Builds metric export requests, either over a new record or over the tree of an existing Metrics,
 * and converts them to and from protobuf and JSON. Protobuf decoding always ends with the
 * migration of deprecated scope groups, while JSON decoding leaves that step to a separate method.
 */
#include "core/pdata/pmetric/pmetricotlp/request.h"

#include <memory>

#include "core/pdata/internal/otlp/migrate_metrics.h"

namespace kes::pmetricotlp {

namespace internal = pdata::internal;

ExportRequest NewExportRequest() {
  return ExportRequest(std::make_shared<internal::Tree<internal::ExportMetricsServiceRequest>>(
      new internal::ExportMetricsServiceRequest()));
}

ExportRequest NewExportRequestFromMetrics(const pmetric::Metrics& md) { return ExportRequest(md.tree()); }

Result<std::string> ExportRequest::MarshalProto() const { return internal::MarshalProtoBytes(*orig()); }

Error ExportRequest::UnmarshalProto(std::string_view buf) const {
  // Returning before the migration keeps a partly decoded request in its wire layout.
  if (Error e = orig()->UnmarshalProto(buf)) return e;
  pdata::otlp::MigrateMetrics(orig()->ResourceMetrics);
  return Error();
}

Result<std::string> ExportRequest::MarshalJSON() const { return internal::MarshalJSONBytes(*orig()); }

Error ExportRequest::UnmarshalJSON(std::string_view buf) const {
  return internal::UnmarshalJSONBytes(buf, /*disallow_unknown=*/false, orig());
}

Error ExportRequest::UnmarshalJSONAndMigrate(std::string_view buf) const {
  if (Error e = UnmarshalJSON(buf)) return e;
  pdata::otlp::MigrateMetrics(orig()->ResourceMetrics);
  return Error();
}

}  // namespace kes::pmetricotlp
