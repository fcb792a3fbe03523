/*
 * Defines the processor's three instruments as a table and has the shared componenttelemetry
 * builder create them from it.
 */
#include "collection/processor/cumulativetodeltaprocessor/internal/metadata/metadata.h"

namespace kes::cumulativetodeltaprocessor::metadata {
namespace {

using B = TelemetryBuilder;

// A row ties a member of TelemetryBuilder to an instrument's name, description and unit, so a new
// instrument needs both the member and a row here.
constexpr componenttelemetry::Instrument<B> kInstruments[] = {
    {&B::CumulativetodeltaDatapoints, "kescol_cumulativetodelta_datapoints",
     "Number of datapoints converted from cumulative to delta temporality. [Development]", "{datapoint}"},
    {&B::CumulativetodeltaDatapointsDropped, "kescol_cumulativetodelta_datapoints_dropped",
     "Number of datapoints dropped instead of being converted. [Development]", "{datapoint}"},
    {&B::CumulativetodeltaStreamsTracked, "kescol_cumulativetodelta_streams_tracked",
     "Number of metric streams currently tracked in memory for cumulative-to-delta conversion. [Development]",
     "{stream}"},
};
// Checked at compile time, so a table that WellFormed rejects stops the build.
static_assert(componenttelemetry::WellFormed<B>(kInstruments));

}  // namespace

Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options) {
  return componenttelemetry::Builder::New<B>(settings, kScopeName, kInstruments, options);
}

}  // namespace kes::cumulativetodeltaprocessor::metadata
