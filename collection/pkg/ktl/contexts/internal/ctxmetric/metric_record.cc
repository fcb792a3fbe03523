#include "collection/pkg/ktl/contexts/internal/ctxmetric/metric_record.h"

namespace kes::ctxmetric {

// PENDING: written with the structured-log encoders once they land.
Error MarshalMetricRecord(log::ObjectEncoder&, pcommon::Resource, pcommon::InstrumentationScope, pmetric::Metric,
                          std::initializer_list<MarshalEntry>, pcommon::Map) {
  return Error();
}

}  // namespace kes::ctxmetric
