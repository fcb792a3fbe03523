// The KTL function tables of the transform processor's statements, one per context: the standard
// table of the context (editors and converters) plus the processor's own functions:
//   span       IsRootSpan, set_semconv_span_name
//   metric     extract_sum_metric, extract_count_metric, extract_percentile_metric,
//              convert_gauge_to_sum, convert_sum_to_gauge, copy_metric, scale_metric,
//              aggregate_on_attributes, convert_exponential_histogram_to_histogram,
//              aggregate_on_attribute_value, convert_summary_quantile_val_to_gauge
//   datapoint  convert_summary_sum_val_to_sum, convert_summary_count_val_to_sum,
//              merge_histogram_buckets
//   log        ParseCEF, ParseLEEF, ParseCLF, ParseELF
// span events, exemplars and profiles have the standard table alone; the resource and scope
// tables are common::ResourceFunctions and common::ScopeFunctions. Every call builds a new table.
#pragma once

#include "collection/pkg/ktl/contexts/ktldatapoint/ktldatapoint.h"
#include "collection/pkg/ktl/contexts/ktlexemplar/ktlexemplar.h"
#include "collection/pkg/ktl/contexts/ktllog/ktllog.h"
#include "collection/pkg/ktl/contexts/ktlmetric/ktlmetric.h"
#include "collection/pkg/ktl/contexts/ktlprofile/ktlprofile.h"
#include "collection/pkg/ktl/contexts/ktlspan/ktlspan.h"
#include "collection/pkg/ktl/contexts/ktlspanevent/ktlspanevent.h"
#include "collection/processor/transformprocessor/internal/common/parser_collections.h"

namespace kes::transformprocessor {

template <class K>
using FunctionTable = common::FunctionTable<K>;

FunctionTable<ktlspan::TransformContext> SpanFunctions();
FunctionTable<ktlspanevent::TransformContext> SpanEventFunctions();
FunctionTable<ktlmetric::TransformContext> MetricFunctions();
FunctionTable<ktldatapoint::TransformContext> DataPointFunctions();
FunctionTable<ktlexemplar::TransformContext> ExemplarFunctions();
FunctionTable<ktllog::TransformContext> LogFunctions();
FunctionTable<ktlprofile::TransformContext> ProfileFunctions();

}  // namespace kes::transformprocessor
