#include "collection/processor/tailsamplingprocessor/internal/metadata/telemetry.h"

namespace kes::tailsamplingprocessor::metadata {
namespace {

using B = TelemetryBuilder;

constexpr double kDecisionTimerBounds[] = {1,   2,   5,   10,   25,   50,   75,   100,   150,   200,   300,  400,
                                           500, 750, 1000, 2000, 3000, 4000, 5000, 10000, 20000, 30000, 50000};

constexpr componenttelemetry::Instrument<B> kInstruments[] = {
    {&B::ProcessorTailSamplingCountBytesSampled, "kescol_processor_tail_sampling_count_bytes_sampled",
     "Count of bytes that were sampled or not per sampling policy [Development]", "By"},
    {&B::ProcessorTailSamplingCountSpansSampled, "kescol_processor_tail_sampling_count_spans_sampled",
     "Count of spans that were sampled or not per sampling policy [Development]", "{spans}"},
    {&B::ProcessorTailSamplingCountSpansWithUnparseableTracestate,
     "kescol_processor_tail_sampling_count_spans_with_unparseable_tracestate",
     "Count of spans skipped while rewriting the effective `th` because their tracestate could not be parsed "
     "[Development]",
     "{spans}"},
    {&B::ProcessorTailSamplingCountTracesSampled, "kescol_processor_tail_sampling_count_traces_sampled",
     "Count of traces that were sampled or not per sampling policy [Development]", "{traces}"},
    {&B::ProcessorTailSamplingEarlyReleasesFromCacheDecision,
     "kescol_processor_tail_sampling_early_releases_from_cache_decision",
     "Number of spans that were able to be immediately released due to a decision cache hit. [Development]",
     "{spans}"},
    {&B::ProcessorTailSamplingGlobalCountTracesSampled, "kescol_processor_tail_sampling_global_count_traces_sampled",
     "Global count of traces that were sampled or not by at least one policy [Development]", "{traces}"},
    {&B::ProcessorTailSamplingNewTraceIDReceived, "kescol_processor_tail_sampling_new_trace_id_received",
     "Counts the arrival of new traces [Development]", "{traces}"},
    {&B::ProcessorTailSamplingSamplingDecisionTimerLatency,
     "kescol_processor_tail_sampling_sampling_decision_timer_latency",
     "Latency (in milliseconds) of each run of the sampling decision timer [Development]", "ms",
     kDecisionTimerBounds},
    {&B::ProcessorTailSamplingSamplingLateSpanAge, "kescol_processor_tail_sampling_sampling_late_span_age",
     "Time (in seconds) from the sampling decision was taken and the arrival of a late span [Development]", "s"},
    {&B::ProcessorTailSamplingSamplingPolicyEvaluationError,
     "kescol_processor_tail_sampling_sampling_policy_evaluation_error",
     "Count of sampling policy evaluation errors [Development]", "{errors}"},
    {&B::ProcessorTailSamplingSamplingPolicyExecutionCount,
     "kescol_processor_tail_sampling_sampling_policy_execution_count",
     "Total number of executions of a specific sampling policy [Development]", "{executions}"},
    {&B::ProcessorTailSamplingSamplingPolicyExecutionTimeSum,
     "kescol_processor_tail_sampling_sampling_policy_execution_time_sum",
     "Total time spent (in microseconds) executing a specific sampling policy [Development]", "us"},
    {&B::ProcessorTailSamplingSamplingTraceDroppedTooEarly,
     "kescol_processor_tail_sampling_sampling_trace_dropped_too_early",
     "Count of traces that needed to be dropped before the configured wait time [Development]", "{traces}"},
    {&B::ProcessorTailSamplingSamplingTraceRemovalAge, "kescol_processor_tail_sampling_sampling_trace_removal_age",
     "Time (in seconds) from arrival of a new trace until its removal from memory [Development]", "s"},
    {&B::ProcessorTailSamplingSamplingTracesOnMemory, "kescol_processor_tail_sampling_sampling_traces_on_memory",
     "Tracks the number of traces current on memory [Development]", "{traces}"},
    {&B::ProcessorTailSamplingTracesDroppedTooLarge, "kescol_processor_tail_sampling_traces_dropped_too_large",
     "Count of traces that were dropped because they were too large [Development]", "{traces}"},
};
static_assert(componenttelemetry::WellFormed<B>(kInstruments));

}  // namespace

Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options) {
  return componenttelemetry::Builder::New<B>(settings, kScopeName, kInstruments, options);
}

}  // namespace kes::tailsamplingprocessor::metadata
