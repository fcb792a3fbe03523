/*
 * Gives a new metric everything that describes the source metric but no points; the metadata map
 * is copied in a step of its own.
 */
#include "collection/connector/routingconnector/internal/movers/pmetricutil.h"

#include "collection/internal/coreinternal/aggregateutil/aggregateutil.h"

namespace kes::routingconnector::movers::pmetricutil {

void CopyMetricDescription(const pmetric::Metric& from, const pmetric::Metric& dest) {
  aggregateutil::CopyMetricDetails(from, dest);
  from.Metadata().CopyTo(dest.Metadata());
}

}  // namespace kes::routingconnector::movers::pmetricutil
