// The exemplar transform context: KTL statements and conditions that run once per exemplar of a
// metric data point. The caller hands over the point that owns the exemplar.
//
// Paths (with EnablePathContextNames every path starts with `exemplar.`, `datapoint.`,
// `resource.`, `instrumentation_scope.`, `scope.`, `metric.` or `kescol.`; without it the prefix
// `exemplar.` may be left out):
//   time_unix_nano                           int64 nanoseconds
//   time                                     a time
//   double_value, int_value                  the value (0 when it is of the other kind); a write
//                                            switches the value's kind
//   filtered_attributes, filtered_attributes[<key>]...  the attribute map (live) or one entry
//   trace_id, span_id                        pcommon.TraceID, pcommon.SpanID
//   trace_id.string, span_id.string          lower-case hexadecimal text (32 and 16 digits)
//   cache, cache[<key>]...                   this record's scratch map, empty for every exemplar
//   datapoint.<path>                         the owning point (the data point context's paths)
//   metric.<path>, resource.<path>, scope.<path>, instrumentation_scope.<path>, kescol.<path>
// No enum symbols: "exemplar context does not support enums".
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

namespace kes::ktlexemplar {

// The point that owns the exemplar, of any kind, or none.
using DataPoint = ctxdatapoint::DataPoint;

class TransformContext final : public ctxmetric::MetricRecord<TransformContext>, public log::ObjectMarshaler {
 public:
  static constexpr std::string_view kTypeName = "ktlexemplar.TransformContext";

  pmetric::Exemplar GetExemplar() const { return exemplar_.Get(); }
  const DataPoint& GetDataPoint() const { return data_point_.Get(); }

  // Called by the paths around a write that replaces a whole list of the telemetry: the held point
  // and exemplar stay valid (see ctxdatapoint::HeldPoint, HeldExemplar).
  void BeforeListWrite(ctxmetric::Replaces r) {
    if (r == ctxmetric::Replaces::kDataPoints) data_point_.Snapshot();
    exemplar_.Snapshot();
  }
  void AfterListWrite(ctxmetric::Replaces r) {
    if (r == ctxmetric::Replaces::kDataPoints) data_point_.Revalidate(GetMetric());
    exemplar_.Revalidate(data_point_.Get());
  }

  // Forgets the telemetry, empties the cache (entries and storage) and returns the record to the
  // pool. The record must not be used afterwards.
  void Close();

  // Writes "resource", "scope", "metric", "datapoint", "exemplar" and "cache".
  Error MarshalLogObject(log::ObjectEncoder& enc) const override;

 private:
  friend class ThreadLocalPool<TransformContext>;
  friend TransformContext* NewTransformContextPtr(pmetric::ResourceMetrics, pmetric::ScopeMetrics, pmetric::Metric,
                                                  DataPoint, pmetric::Exemplar,
                                                  std::initializer_list<std::function<void(TransformContext&)>>);
  TransformContext() = default;

  ctxdatapoint::HeldPoint data_point_;
  ctxdatapoint::HeldExemplar exemplar_;
};

using TransformContextOption = std::function<void(TransformContext&)>;
using Parser = ktl::Parser<TransformContext>;

// A record from the pool for the exemplar, the point that owns it, its metric and containers, the
// options applied in order.
TransformContext* NewTransformContextPtr(pmetric::ResourceMetrics resource_metrics, pmetric::ScopeMetrics scope_metrics,
                                         pmetric::Metric metric, DataPoint data_point, pmetric::Exemplar exemplar,
                                         std::initializer_list<TransformContextOption> options = {});

// The path-expression parser of the exemplar context (its own paths, `cache`, the data point,
// metric, resource, scope and collector paths).
ktl::PathExpressionParser<TransformContext> NewPathParser();

Result<Parser> NewParser(const std::map<std::string, ktl::Factory<TransformContext>>& functions,
                         const component::TelemetrySettings& settings,
                         const std::vector<ktl::Option<TransformContext>>& options = {});

// Requires every path to start with `exemplar.`, `datapoint.`, `resource.`,
// `instrumentation_scope.`, `scope.`, `metric.` or `kescol.`.
ktl::Option<TransformContext> EnablePathContextNames();

// Sequences: ktl::NewStatementSequence / ktl::NewConditionSequence, deduced from the statements or
// conditions of this context (error mode "propagate", logic "or", then the options).
using ktl::NewConditionSequence;
using ktl::NewStatementSequence;
using ktl::WithConditionSequenceErrorMode;
using ktl::WithStatementSequenceErrorMode;

}  // namespace kes::ktlexemplar
