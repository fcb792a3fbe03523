/*
 * Builds the trace and metric processors from the configured statements. Both functions take the
 * same path: the function tables and the error mode go into a parser collection, ParseGroups uses
 * that collection to turn the statement groups into records, and the processor receives the
 * records and the logger. A failure at either step returns its error, and no processor is made.
 */
#include "collection/processor/transformprocessor/signal_processors.h"

#include <utility>

namespace kes::transformprocessor {

Result<TracesProcessor> NewTracesProcessor(const std::vector<common::ContextStatements>& statements,
                                           const ktl::ErrorMode& error_mode,
                                           FunctionTable<ktlspan::TransformContext> span_functions,
                                           FunctionTable<ktlspanevent::TransformContext> span_event_functions,
                                           const component::TelemetrySettings& settings) {
  auto pc = common::NewTraceParserCollection(
      settings, {common::WithSpanParser(std::move(span_functions)),
                 common::WithSpanEventParser(std::move(span_event_functions)), common::WithTraceErrorMode(error_mode)});
  if (!pc.ok()) return pc.error();
  // The collection is dereferenced here, so its error has to be returned first. It is local to
  // this function, and only the records are handed on.
  auto records = common::ParseGroups(*pc, statements);
  if (!records.ok()) return records.error();
  return TracesProcessor(std::move(*records), settings.Logger);
}

Result<MetricsProcessor> NewMetricsProcessor(const std::vector<common::ContextStatements>& statements,
                                             const ktl::ErrorMode& error_mode,
                                             FunctionTable<ktlmetric::TransformContext> metric_functions,
                                             FunctionTable<ktldatapoint::TransformContext> data_point_functions,
                                             FunctionTable<ktlexemplar::TransformContext> exemplar_functions,
                                             const component::TelemetrySettings& settings) {
  auto pc = common::NewMetricParserCollection(
      settings, {common::WithMetricParser(std::move(metric_functions)),
                 common::WithDataPointParser(std::move(data_point_functions)),
                 common::WithExemplarParser(std::move(exemplar_functions)), common::WithMetricErrorMode(error_mode)});
  if (!pc.ok()) return pc.error();
  auto records = common::ParseGroups(*pc, statements);
  if (!records.ok()) return records.error();
  // Moves the records out of the Result, which is not used again.
  return MetricsProcessor(std::move(*records), settings.Logger);
}

}  // namespace kes::transformprocessor
