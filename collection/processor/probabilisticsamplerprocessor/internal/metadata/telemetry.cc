/*
 * Ties the sampler's counters to their published names, descriptions and units in a table, from
 * which the shared builder creates them.
 */
#include "collection/processor/probabilisticsamplerprocessor/internal/metadata/telemetry.h"

namespace kes::probabilisticsamplerprocessor::metadata {
namespace {

using B = TelemetryBuilder;

// The member pointer in each row says which field of the builder receives the created counter. A
// new counter therefore needs both a field in the class and a row here; the assertion below checks
// the table at compile time.
constexpr componenttelemetry::Instrument<B> kInstruments[] = {
    {&B::ProcessorProbabilisticSamplerCountLogsSampled, "kescol_processor_probabilistic_sampler_count_logs_sampled",
     "Count of logs that were sampled or not [Development]", "1"},
    {&B::ProcessorProbabilisticSamplerCountTracesSampled,
     "kescol_processor_probabilistic_sampler_count_traces_sampled",
     "Count of traces that were sampled or not [Development]", "1"},
};
static_assert(componenttelemetry::WellFormed<B>(kInstruments));

}  // namespace

Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options) {
  return componenttelemetry::Builder::New<B>(settings, kScopeName, kInstruments, options);
}

}  // namespace kes::probabilisticsamplerprocessor::metadata
