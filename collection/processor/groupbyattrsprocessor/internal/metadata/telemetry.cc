/*
 * Binds each instrument field of the builder to its metric name, description and unit in one
 * constant table, then makes the builder from that table. NewTelemetryBuilder adds nothing of its
 * own: it passes the settings, the scope name, the table and the options to the shared
 * Builder::New. A row points at a class member and not at an object, so one table serves every
 * builder made.
 */
#include "collection/processor/groupbyattrsprocessor/internal/metadata/metadata.h"

namespace kes::groupbyattrsprocessor::metadata {
namespace {

using B = TelemetryBuilder;

// Histograms carry no boundaries of their own: the SDK's defaults apply.
constexpr componenttelemetry::Instrument<B> kInstruments[] = {
    {&B::ProcessorGroupbyattrsNumGroupedSpans, "kescol_processor_groupbyattrs_num_grouped_spans",
     "Number of spans that had attributes grouped [Development]", "1"},
    {&B::ProcessorGroupbyattrsNumNonGroupedSpans, "kescol_processor_groupbyattrs_num_non_grouped_spans",
     "Number of spans that did not have attributes grouped [Development]", "1"},
    {&B::ProcessorGroupbyattrsSpanGroups, "kescol_processor_groupbyattrs_span_groups",
     "Distribution of groups extracted for spans [Development]", "1"},
    {&B::ProcessorGroupbyattrsNumGroupedLogs, "kescol_processor_groupbyattrs_num_grouped_logs",
     "Number of logs that had attributes grouped [Development]", "1"},
    {&B::ProcessorGroupbyattrsNumNonGroupedLogs, "kescol_processor_groupbyattrs_num_non_grouped_logs",
     "Number of logs that did not have attributes grouped [Development]", "1"},
    {&B::ProcessorGroupbyattrsLogGroups, "kescol_processor_groupbyattrs_log_groups",
     "Distribution of groups extracted for logs [Development]", "1"},
    {&B::ProcessorGroupbyattrsNumGroupedMetrics, "kescol_processor_groupbyattrs_num_grouped_metrics",
     "Number of metrics that had attributes grouped [Development]", "1"},
    {&B::ProcessorGroupbyattrsNumNonGroupedMetrics, "kescol_processor_groupbyattrs_num_non_grouped_metrics",
     "Number of metrics that did not have attributes grouped [Development]", "1"},
    {&B::ProcessorGroupbyattrsMetricGroups, "kescol_processor_groupbyattrs_metric_groups",
     "Distribution of groups extracted for metrics [Development]", "1"},
};
// Checked while compiling, so a table that WellFormed rejects stops the build and not a starting
// pipeline. This works because the table is constexpr.
static_assert(componenttelemetry::WellFormed<B>(kInstruments));

}  // namespace

// A new instrument takes both a field in TelemetryBuilder and a table row. The row has no column
// for counter or histogram; the type of the field it points at tells them apart.
Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options) {
  return componenttelemetry::Builder::New<B>(settings, kScopeName, kInstruments, options);
}

}  // namespace kes::groupbyattrsprocessor::metadata
