/*
 * Hands a request's resource entries to MigrateLogs, the migration that
 * ExportRequest::UnmarshalProto also runs.
 */
#include "core/pdata/plog/plogotlp/grpc.h"

#include "core/pdata/internal/otlp/migrate.h"

namespace kes::plogotlp {

void GRPCTraits::Migrate(pdata::internal::ExportLogsServiceRequest& r) { pdata::otlp::MigrateLogs(r.ResourceLogs); }

}  // namespace kes::plogotlp
