/*
 * Ties each counter field of TelemetryBuilder to its metric name, description and unit in one
 * table, from which the generic builder creates the instruments. NewTelemetryBuilder passes that
 * table on together with the scope name and the caller's options.
 */
#include "core/processor/memorylimiterprocessor/internal/metadata/telemetry.h"

namespace kes::memorylimiterprocessor::metadata {
namespace {

using B = TelemetryBuilder;

// The member pointer in each row says which field receives the counter, so a pointer paired with
// another row's name would record under the wrong metric. A new counter needs both a field in the
// class and a row here.
constexpr componenttelemetry::Instrument<B> kInstruments[] = {
    {&B::ProcessorMemoryLimiterAcceptedLogRecords, "kescol_processor_memory_limiter_accepted_log_records",
     "Number of log records successfully pushed into the next component in the pipeline. [Alpha]", "{record}"},
    {&B::ProcessorMemoryLimiterAcceptedMetricPoints, "kescol_processor_memory_limiter_accepted_metric_points",
     "Number of metric points successfully pushed into the next component in the pipeline. [Alpha]", "{datapoint}"},
    {&B::ProcessorMemoryLimiterAcceptedSpans, "kescol_processor_memory_limiter_accepted_spans",
     "Number of spans successfully pushed into the next component in the pipeline. [Alpha]", "{span}"},
    {&B::ProcessorMemoryLimiterRefusedLogRecords, "kescol_processor_memory_limiter_refused_log_records",
     "Number of log records that were rejected by the next component in the pipeline. [Alpha]", "{record}"},
    {&B::ProcessorMemoryLimiterRefusedMetricPoints, "kescol_processor_memory_limiter_refused_metric_points",
     "Number of metric points that were rejected by the next component in the pipeline. [Alpha]", "{datapoint}"},
    {&B::ProcessorMemoryLimiterRefusedSpans, "kescol_processor_memory_limiter_refused_spans",
     "Number of spans that were rejected by the next component in the pipeline. [Alpha]", "{span}"},
};
// Stops the build when the table does not pass the builder's check, before anything is created at
// run time.
static_assert(componenttelemetry::WellFormed<B>(kInstruments));

}  // namespace

const component::Type& Type() { return component::StaticType<"memory_limiter">(); }

Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options) {
  return componenttelemetry::Builder::New<B>(settings, kScopeName, kInstruments, options);
}

}  // namespace kes::memorylimiterprocessor::metadata
