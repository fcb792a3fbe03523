/*
 * Gives the gRPC trace export the same migration step that protobuf request decoding applies.
 */
#include "core/pdata/ptrace/ptraceotlp/grpc.h"

#include "core/pdata/internal/otlp/migrate.h"

namespace kes::ptraceotlp {

void GRPCTraits::Migrate(pdata::internal::ExportTraceServiceRequest& r) { pdata::otlp::MigrateTraces(r.ResourceSpans); }

}  // namespace kes::ptraceotlp
