/*
 * Wraps each telemetry view in its logging marshaler and hands it to the encoder, gathering the
 * results so that one failing object does not cut the rest out of the debug output.
 */
#include "collection/pkg/ktl/contexts/internal/ctxmetric/metric_record.h"

#include "collection/pkg/ktl/contexts/internal/logging/logging.h"

namespace kes::ctxmetric {

Error MarshalMetricRecord(log::ObjectEncoder& enc, pcommon::Resource resource, pcommon::InstrumentationScope scope,
                          pmetric::Metric metric, std::initializer_list<MarshalEntry> entries, pcommon::Map cache) {
  ktl::logging::JoinedErrors errs;
  errs.Add(enc.AddObject("resource", ktl::logging::Resource(resource)));
  errs.Add(enc.AddObject("scope", ktl::logging::InstrumentationScope(scope)));
  errs.Add(enc.AddObject("metric", ktl::logging::Metric(metric)));
  // An entry refers to its marshaler without owning it, so the caller keeps the marshaler alive
  // until this returns.
  for (const MarshalEntry& e : entries) errs.Add(enc.AddObject(e.key, e.value));
  errs.Add(enc.AddObject("cache", ktl::logging::Map(cache)));
  return errs.Take();
}

}  // namespace kes::ctxmetric
