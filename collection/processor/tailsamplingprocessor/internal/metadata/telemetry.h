// The tail sampler's own instruments, created from the table in telemetry.cc;
// safe for concurrent use (every recording happens on the processor's thread).
#pragma once

#include <memory>
#include <vector>

#include "collection/processor/tailsamplingprocessor/internal/metadata/metadata.h"
#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/internal/componenttelemetry/builder.h"
#include "core/telemetryapi/metric.h"

namespace kes::tailsamplingprocessor::metadata {

// The instruments: member, instrument type, name, description, unit and (histograms) bucket
// boundaries. The builder's members and the creation table in telemetry.cc both come from it.
#define KES_TAILSAMPLING_INSTRUMENTS(X)                                                                                \
  X(ProcessorTailSamplingCountBytesSampled, Int64Counter, "kescol_processor_tail_sampling_count_bytes_sampled",        \
    "Count of bytes that were sampled or not per sampling policy "                                                     \
    "[Development]",                                                                                                   \
    "By", {})                                                                                                          \
  X(ProcessorTailSamplingCountSpansSampled, Int64Counter, "kescol_processor_tail_sampling_count_spans_sampled",        \
    "Count of spans that were sampled or not per sampling policy "                                                     \
    "[Development]",                                                                                                   \
    "{spans}", {})                                                                                                     \
  X(ProcessorTailSamplingCountSpansWithUnparseableTracestate, Int64Counter,                                            \
    "kescol_processor_tail_sampling_count_spans_with_unparseable_tracestate",                                          \
    "Count of spans skipped while rewriting the effective `th` because their "                                         \
    "tracestate could not be parsed [Development]",                                                                    \
    "{spans}", {})                                                                                                     \
  X(ProcessorTailSamplingCountTracesSampled, Int64Counter, "kescol_processor_tail_sampling_count_traces_sampled",      \
    "Count of traces that were sampled or not per sampling policy "                                                    \
    "[Development]",                                                                                                   \
    "{traces}", {})                                                                                                    \
  X(ProcessorTailSamplingEarlyReleasesFromCacheDecision, Int64Counter,                                                 \
    "kescol_processor_tail_sampling_early_releases_from_cache_decision",                                               \
    "Number of spans that were able to be immediately released due to a "                                              \
    "decision cache hit. [Development]",                                                                               \
    "{spans}", {})                                                                                                     \
  X(ProcessorTailSamplingGlobalCountTracesSampled, Int64Counter,                                                       \
    "kescol_processor_tail_sampling_global_count_traces_sampled",                                                      \
    "Global count of traces that were sampled or not by at least one policy "                                          \
    "[Development]",                                                                                                   \
    "{traces}", {})                                                                                                    \
  X(ProcessorTailSamplingNewTraceIDReceived, Int64Counter, "kescol_processor_tail_sampling_new_trace_id_received",     \
    "Counts the arrival of new traces [Development]", "{traces}", {})                                                  \
  X(ProcessorTailSamplingSamplingDecisionTimerLatency, Int64Histogram,                                                 \
    "kescol_processor_tail_sampling_sampling_decision_timer_latency",                                                  \
    "Latency (in milliseconds) of each run of the sampling decision timer "                                            \
    "[Development]",                                                                                                   \
    "ms", kDecisionTimerBounds)                                                                                        \
  X(ProcessorTailSamplingSamplingLateSpanAge, Int64Histogram, "kescol_processor_tail_sampling_sampling_late_span_age", \
    "Time (in seconds) from the sampling decision was taken and the arrival "                                          \
    "of a late span [Development]",                                                                                    \
    "s", {})                                                                                                           \
  X(ProcessorTailSamplingSamplingPolicyEvaluationError, Int64Counter,                                                  \
    "kescol_processor_tail_sampling_sampling_policy_evaluation_error",                                                 \
    "Count of sampling policy evaluation errors [Development]", "{errors}", {})                                        \
  X(ProcessorTailSamplingSamplingPolicyExecutionCount, Int64Counter,                                                   \
    "kescol_processor_tail_sampling_sampling_policy_execution_count",                                                  \
    "Total number of executions of a specific sampling policy [Development]", "{executions}", {})                      \
  X(ProcessorTailSamplingSamplingPolicyExecutionTimeSum, Int64Counter,                                                 \
    "kescol_processor_tail_sampling_sampling_policy_execution_time_sum",                                               \
    "Total time spent (in microseconds) executing a specific sampling policy "                                         \
    "[Development]",                                                                                                   \
    "us", {})                                                                                                          \
  X(ProcessorTailSamplingSamplingTraceDroppedTooEarly, Int64Counter,                                                   \
    "kescol_processor_tail_sampling_sampling_trace_dropped_too_early",                                                 \
    "Count of traces that needed to be dropped before the configured wait "                                            \
    "time [Development]",                                                                                              \
    "{traces}", {})                                                                                                    \
  X(ProcessorTailSamplingSamplingTraceRemovalAge, Int64Histogram,                                                      \
    "kescol_processor_tail_sampling_sampling_trace_removal_age",                                                       \
    "Time (in seconds) from arrival of a new trace until its removal from "                                            \
    "memory [Development]",                                                                                            \
    "s", {})                                                                                                           \
  X(ProcessorTailSamplingSamplingTracesOnMemory, Int64Gauge,                                                           \
    "kescol_processor_tail_sampling_sampling_traces_on_memory",                                                        \
    "Tracks the number of traces current on memory [Development]", "{traces}", {})                                     \
  X(ProcessorTailSamplingTracesDroppedTooLarge, Int64Counter,                                                          \
    "kescol_processor_tail_sampling_traces_dropped_too_large",                                                         \
    "Count of traces that were dropped because they were too large "                                                   \
    "[Development]",                                                                                                   \
    "{traces}", {})

// Holds one shared pointer for each row of the instrument list, on top of what the common Builder
// provides. The pointers start null; NewTelemetryBuilder passes the table that ties each member to
// its name, description, unit and boundaries. The members have to be public, because that table
// takes their addresses with &B::member from outside the class. To add an instrument, add a row to
// the list: the member and its table entry follow from it, and nothing needs writing here.
// Renaming a row's first argument renames the member for every user of the builder.
class TelemetryBuilder final : public componenttelemetry::Builder {
 public:
// Keeps a row's first two arguments and lets the variadic part swallow the rest. The row for new
// traces becomes std::shared_ptr<telemetry::Int64Counter> ProcessorTailSamplingNewTraceIDReceived,
// so the second argument must name a type in the telemetry namespace. As the boundaries are
// dropped here, files including this header need no kDecisionTimerBounds; only telemetry.cc, which
// expands them, must declare it. Boundaries with several values need such a named array: braces do
// not shield commas from the preprocessor, so a list like {1, 2} would split into two arguments
// and no longer fit the six-parameter row macro there.
#define KES_TAILSAMPLING_MEMBER(member, type, ...) std::shared_ptr<telemetry::type> member;
  // Expands to the member declarations in list order, each with its own semicolon, which is why
  // none follows here. This is the one expansion that uses a row's type argument: the table in
  // telemetry.cc ignores it and gets the type from the pointer to the member, so changing
  // Int64Counter to another type in a row changes both together. The helper macro is undefined
  // right afterwards to keep it out of including files, but the list macro has to stay defined
  // because telemetry.cc expands it again.
  KES_TAILSAMPLING_INSTRUMENTS(KES_TAILSAMPLING_MEMBER)
#undef KES_TAILSAMPLING_MEMBER
};
using TelemetryBuilderOption = componenttelemetry::Option<TelemetryBuilder>;

// Applies the options, then creates the 16 instruments on the meter of the settings' meter
// provider (scope kScopeName); every refusal is joined into the error.
Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options = {});

}  // namespace kes::tailsamplingprocessor::metadata
