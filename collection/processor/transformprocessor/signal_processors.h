// The trace and metric processors of the transform processor (the log and profile processors are
// internal/logs and internal/profiles): each builds its signal's parser collection with the tables
// and the processor's error mode, and parses every group in order into its record. The errors of
// all failing groups are joined with "; ".
#pragma once

#include <vector>

#include "collection/processor/transformprocessor/functions.h"
#include "collection/processor/transformprocessor/internal/common/processor.h"

namespace kes::transformprocessor {

using TracesProcessor = common::SignalProcessor<ptrace::Traces>;
using MetricsProcessor = common::SignalProcessor<pmetric::Metrics>;

Result<TracesProcessor> NewTracesProcessor(const std::vector<common::ContextStatements>& statements,
                                           const ktl::ErrorMode& error_mode,
                                           FunctionTable<ktlspan::TransformContext> span_functions,
                                           FunctionTable<ktlspanevent::TransformContext> span_event_functions,
                                           const component::TelemetrySettings& settings);

Result<MetricsProcessor> NewMetricsProcessor(const std::vector<common::ContextStatements>& statements,
                                             const ktl::ErrorMode& error_mode,
                                             FunctionTable<ktlmetric::TransformContext> metric_functions,
                                             FunctionTable<ktldatapoint::TransformContext> data_point_functions,
                                             FunctionTable<ktlexemplar::TransformContext> exemplar_functions,
                                             const component::TelemetrySettings& settings);

}  // namespace kes::transformprocessor
