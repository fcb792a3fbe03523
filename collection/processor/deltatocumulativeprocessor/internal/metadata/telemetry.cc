/*
 * Describes the processor's own telemetry as one constant table, each row tying a TelemetryBuilder
 * member to a metric name, description and unit, and passes that table with the settings and the
 * caller's options to the shared componenttelemetry builder, which returns the finished
 * TelemetryBuilder or an error.
 */
#include "collection/processor/deltatocumulativeprocessor/internal/metadata/metadata.h"

namespace kes::deltatocumulativeprocessor::metadata {
namespace {

using B = TelemetryBuilder;

constexpr componenttelemetry::Instrument<B> kInstruments[] = {
    {&B::DeltatocumulativeDatapoints, "kescol_deltatocumulative_datapoints",
     "total number of datapoints processed. may have 'error' attribute, if processing failed [Development]",
     "{datapoint}"},
    {&B::DeltatocumulativeStreamsLimit, "kescol_deltatocumulative_streams_limit",
     "upper limit of tracked streams [Development]", "{stream}"},
    {&B::DeltatocumulativeStreamsMaxStale, "kescol_deltatocumulative_streams_max_stale",
     "duration after which streams inactive streams are dropped [Development]", "s"},
    {&B::DeltatocumulativeStreamsTracked, "kescol_deltatocumulative_streams_tracked",
     "number of streams tracked [Development]", "{dps}"},
};
// Evaluated at compile time, so a table that WellFormed rejects stops the build rather than
// failing when telemetry is created.
static_assert(componenttelemetry::WellFormed<B>(kInstruments));

}  // namespace

Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options) {
  return componenttelemetry::Builder::New<B>(settings, kScopeName, kInstruments, options);
}

}  // namespace kes::deltatocumulativeprocessor::metadata
