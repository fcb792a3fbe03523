// The metric transform context: KTL statements and conditions that run once per metric.
//
// Paths (with EnablePathContextNames every path starts with `metric.`, `resource.`, `scope.`,
// `instrumentation_scope.` or `kescol.`; without it the prefix `metric.` may be left out):
//   name, description, unit            texts
//   type                               int64, the kind of data (METRIC_DATA_TYPE_*); a write fails
//                                      ("the metric type cannot be set: ...") and changes nothing
//   aggregation_temporality            int64 (AGGREGATION_TEMPORALITY_*) of a sum, histogram or
//                                      exponential histogram; no value for other kinds, where a
//                                      write of an int64 succeeds and changes nothing
//   is_monotonic                       bool of a sum; no value for other kinds (writes as above)
//   data_points                        the live point list of the metric's kind (a
//                                      pmetric.NumberDataPointSlice for gauges and sums, ...); a
//                                      write copies a list of that type in, no value removes every
//                                      point; a metric without data takes any write unchanged
//   metadata, metadata[<key>]...       the metric's metadata map (a live Map) or one entry
//   cache, cache[<key>]...             this record's scratch map, empty for every metric
//   resource.<path>, scope.<path>, instrumentation_scope.<path>, kescol.<path>
// Enums: METRIC_DATA_TYPE_NONE (0), _GAUGE, _SUM, _HISTOGRAM, _EXPONENTIAL_HISTOGRAM, _SUMMARY (5);
// AGGREGATION_TEMPORALITY_UNSPECIFIED (0), _DELTA, _CUMULATIVE (2).
//
// Records come from a per-thread pool: NewTransformContextPtr takes one, Close empties its cache
// and returns it. Pair every NewTransformContextPtr with exactly one Close; a closed record may be
// handed to another thread at once. A record is used by one thread at a time.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collection/pkg/ktl/contexts/internal/ctxmetric/metric_record.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/base/pool.h"
#include "core/component/telemetry.h"
#include "core/log/field.h"

namespace kes::ktlmetric {

class TransformContext final : public ctxmetric::MetricRecord<TransformContext>, public log::ObjectMarshaler {
 public:
  static constexpr std::string_view kTypeName = "ktlmetric.TransformContext";

  // Forgets the telemetry, empties the cache (entries and storage) and returns the record to the
  // pool. The record must not be used afterwards.
  void Close();

  // Writes "resource", "scope", "metric" and "cache".
  Error MarshalLogObject(log::ObjectEncoder& enc) const override;

 private:
  friend class ThreadLocalPool<TransformContext>;
  friend TransformContext* NewTransformContextPtr(pmetric::ResourceMetrics, pmetric::ScopeMetrics, pmetric::Metric,
                                                  std::initializer_list<std::function<void(TransformContext&)>>);
  TransformContext() = default;
};

using TransformContextOption = std::function<void(TransformContext&)>;
using Parser = ktl::Parser<TransformContext>;

// A record from the pool for the metric and its containers, the options applied in order.
TransformContext* NewTransformContextPtr(pmetric::ResourceMetrics resource_metrics, pmetric::ScopeMetrics scope_metrics,
                                         pmetric::Metric metric,
                                         std::initializer_list<TransformContextOption> options = {});

// The path-expression parser of the metric context (its own paths, `cache`, the resource, scope
// and collector paths).
ktl::PathExpressionParser<TransformContext> NewPathParser();

Result<Parser> NewParser(const std::map<std::string, ktl::Factory<TransformContext>>& functions,
                         const component::TelemetrySettings& settings,
                         const std::vector<ktl::Option<TransformContext>>& options = {});

// Requires every path to start with `metric.`, `instrumentation_scope.`, `scope.`, `resource.` or
// `kescol.`.
ktl::Option<TransformContext> EnablePathContextNames();

// Sequences: ktl::NewStatementSequence / ktl::NewConditionSequence, deduced from the statements or
// conditions of this context (error mode "propagate", logic "or", then the options).
using ktl::NewConditionSequence;
using ktl::NewStatementSequence;
using ktl::WithConditionSequenceErrorMode;
using ktl::WithStatementSequenceErrorMode;

}  // namespace kes::ktlmetric
