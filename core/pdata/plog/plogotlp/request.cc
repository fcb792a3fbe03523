/*
 * Builds export requests and gives them their protobuf and JSON codecs over a shared log tree.
 * Decoding writes straight into the request's own tree, so entries read before a protobuf error
 * stay there. MigrateLogs runs only after a successful decode.
 */
#include "core/pdata/plog/plogotlp/request.h"

#include <memory>

#include "core/pdata/internal/otlp/migrate.h"

namespace kes::plogotlp {

namespace internal = pdata::internal;

ExportRequest NewExportRequest() {
  return ExportRequest(
      std::make_shared<internal::Tree<internal::ExportLogsServiceRequest>>(new internal::ExportLogsServiceRequest()));
}

// Passes on the same tree, so later changes through either side show in both.
ExportRequest NewExportRequestFromLogs(const plog::Logs& ld) { return ExportRequest(ld.tree()); }

Result<std::string> ExportRequest::MarshalProto() const { return internal::MarshalProtoBytes(*orig()); }

Error ExportRequest::UnmarshalProto(std::string_view buf) const {
  if (Error e = orig()->UnmarshalProto(buf)) return e;
  pdata::otlp::MigrateLogs(orig()->ResourceLogs);
  return Error();
}

Result<std::string> ExportRequest::MarshalJSON() const { return internal::MarshalJSONBytes(*orig()); }

Error ExportRequest::UnmarshalJSON(std::string_view buf) const {
  return internal::UnmarshalJSONBytes(buf, /*disallow_unknown=*/false, orig());
}

Error ExportRequest::UnmarshalJSONAndMigrate(std::string_view buf) const {
  if (Error e = UnmarshalJSON(buf)) return e;
  pdata::otlp::MigrateLogs(orig()->ResourceLogs);
  return Error();
}

}  // namespace kes::plogotlp
