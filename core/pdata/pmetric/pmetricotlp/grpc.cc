/*
 * Hands a received request's resource entries to the shared migration used for OTLP metrics.
 */
#include "core/pdata/pmetric/pmetricotlp/grpc.h"

#include "core/pdata/internal/otlp/migrate_metrics.h"

namespace kes::pmetricotlp {

void GRPCTraits::Migrate(pdata::internal::ExportMetricsServiceRequest& r) { pdata::otlp::MigrateMetrics(r.ResourceMetrics); }

}  // namespace kes::pmetricotlp
