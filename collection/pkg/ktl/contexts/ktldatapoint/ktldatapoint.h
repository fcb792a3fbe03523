// The data point transform context: KTL statements and conditions that run once per metric data
// point, of any of the four kinds (number, histogram, exponential histogram, summary).
//
// Paths (with EnablePathContextNames every path starts with `datapoint.`, `resource.`,
// `instrumentation_scope.`, `scope.`, `metric.` or `kescol.`; without it the prefix `datapoint.`
// may be left out). Kinds: N number, H histogram, E exponential histogram, S summary.
//   attributes, attributes[<key>]...    N H E S  the point's attributes (a live Map) or one entry
//   start_time_unix_nano, time_unix_nano N H E S int64 nanoseconds
//   start_time, time                    N H E S  times
//   flags                               N H E S  int64 (FLAG_NONE, FLAG_NO_RECORDED_VALUE); a write
//                                                keeps the low 32 bits
//   value_double, value_int             N        the value (0 when it is of the other kind); a
//                                                write switches the value's kind
//   exemplars                           N H E    pmetric.ExemplarSlice (live); written as a copy
//   count                               H E S    int64 (the unsigned count's bit pattern)
//   sum                                 H E S    float64, stored whether marked present or not;
//                                                a write marks it present
//   bucket_counts, explicit_bounds      H        copies ([]uint64, []float64)
//   scale, zero_count                   E        int64
//   positive, negative                  E        pmetric.ExponentialHistogramDataPointBuckets
//                                                (live); also .offset and .bucket_counts (a copy)
//   quantile_values                     S        pmetric.SummaryDataPointValueAtQuantileSlice (live)
//   cache, cache[<key>]...                       this record's scratch map, empty for every point
//   metric.<path>, resource.<path>, scope.<path>, instrumentation_scope.<path>, kescol.<path>
// A read of a path the held point's kind does not have yields no value; a write fails and
// changes nothing ("unsupported data point type: <type>", or "expects <kind> but got <type>" for
// the paths of one kind). Enums: FLAG_*, METRIC_DATA_TYPE_*, AGGREGATION_TEMPORALITY_*.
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

#include "collection/pkg/ktl/contexts/internal/ctxdatapoint/data_point.h"
#include "collection/pkg/ktl/contexts/internal/ctxmetric/accessor_table.h"
#include "collection/pkg/ktl/contexts/internal/ctxmetric/metric_record.h"
#include "collection/pkg/ktl/ktl.h"
#include "core/base/pool.h"
#include "core/component/telemetry.h"
#include "core/log/field.h"

namespace kes::ktldatapoint {

// One point of any kind, or none.
using DataPoint = ctxdatapoint::DataPoint;

class TransformContext final : public ctxmetric::MetricRecord<TransformContext>, public log::ObjectMarshaler {
 public:
  static constexpr std::string_view kTypeName = "ktldatapoint.TransformContext";

  const DataPoint& GetDataPoint() const { return data_point_.Get(); }

  // Called by the paths around a write that replaces a whole list of the telemetry: the held point
  // stays valid (see ctxdatapoint::HeldPoint).
  void BeforeListWrite(ctxmetric::Replaces r) {
    if (r == ctxmetric::Replaces::kDataPoints) data_point_.Snapshot();
  }
  void AfterListWrite(ctxmetric::Replaces r) {
    if (r == ctxmetric::Replaces::kDataPoints) data_point_.Revalidate(GetMetric());
  }

  // Forgets the telemetry, empties the cache (entries and storage) and returns the record to the
  // pool. The record must not be used afterwards.
  void Close();

  // Writes "resource", "scope", "metric", "datapoint" and "cache".
  Error MarshalLogObject(log::ObjectEncoder& enc) const override;

 private:
  friend class ThreadLocalPool<TransformContext>;
  friend TransformContext* NewTransformContextPtr(pmetric::ResourceMetrics, pmetric::ScopeMetrics, pmetric::Metric,
                                                  DataPoint,
                                                  std::initializer_list<std::function<void(TransformContext&)>>);
  TransformContext() = default;

  ctxdatapoint::HeldPoint data_point_;
};

using TransformContextOption = std::function<void(TransformContext&)>;
using Parser = ktl::Parser<TransformContext>;

// A record from the pool for the point, its metric and containers, the options applied in order.
TransformContext* NewTransformContextPtr(pmetric::ResourceMetrics resource_metrics, pmetric::ScopeMetrics scope_metrics,
                                         pmetric::Metric metric, DataPoint data_point,
                                         std::initializer_list<TransformContextOption> options = {});

// The path-expression parser of the data point context (its own paths, `cache`, the metric,
// resource, scope and collector paths).
ktl::PathExpressionParser<TransformContext> NewPathParser();

Result<Parser> NewParser(const std::map<std::string, ktl::Factory<TransformContext>>& functions,
                         const component::TelemetrySettings& settings,
                         const std::vector<ktl::Option<TransformContext>>& options = {});

// Requires every path to start with `datapoint.`, `resource.`, `instrumentation_scope.`,
// `scope.`, `metric.` or `kescol.`.
ktl::Option<TransformContext> EnablePathContextNames();

// Sequences: ktl::NewStatementSequence / ktl::NewConditionSequence, deduced from the statements or
// conditions of this context (error mode "propagate", logic "or", then the options).
using ktl::NewConditionSequence;
using ktl::NewStatementSequence;
using ktl::WithConditionSequenceErrorMode;
using ktl::WithStatementSequenceErrorMode;

}  // namespace kes::ktldatapoint
