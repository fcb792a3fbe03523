/*
 * Creates trace export requests and converts them to and from protobuf and JSON. A request is a
 * handle on a tree, so the const decoders still change the tree, for all who share it.
 */
#include "core/pdata/ptrace/ptraceotlp/request.h"

#include <memory>

#include "core/pdata/internal/otlp/migrate.h"

namespace kes::ptraceotlp {

namespace internal = pdata::internal;

ExportRequest NewExportRequest() {
  return ExportRequest(
      std::make_shared<internal::Tree<internal::ExportTraceServiceRequest>>(new internal::ExportTraceServiceRequest()));
}

ExportRequest NewExportRequestFromTraces(const ptrace::Traces& td) { return ExportRequest(td.tree()); }

Result<std::string> ExportRequest::MarshalProto() const { return internal::MarshalProtoBytes(*orig()); }

Error ExportRequest::UnmarshalProto(std::string_view buf) const {
  // On failure, entries decoded so far stay in the tree, unmigrated.
  if (Error e = orig()->UnmarshalProto(buf)) return e;
  pdata::otlp::MigrateTraces(orig()->ResourceSpans);
  return Error();
}

Result<std::string> ExportRequest::MarshalJSON() const { return internal::MarshalJSONBytes(*orig()); }

Error ExportRequest::UnmarshalJSON(std::string_view buf) const {
  // Deprecated scope groups stay aside here; UnmarshalJSONAndMigrate moves them.
  return internal::UnmarshalJSONBytes(buf, /*disallow_unknown=*/false, orig());
}

Error ExportRequest::UnmarshalJSONAndMigrate(std::string_view buf) const {
  if (Error e = UnmarshalJSON(buf)) return e;
  pdata::otlp::MigrateTraces(orig()->ResourceSpans);
  return Error();
}

}  // namespace kes::ptraceotlp
