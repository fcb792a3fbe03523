/*
 * Binds each field of the telemetry builder to a metric name, description and unit, and has the
 * shared builder code create the instruments from that table.
 */
#include "core/processor/processorhelper/internal/metadata/telemetry.h"

namespace kes::processorhelper::metadata {
namespace {

using B = TelemetryBuilder;

// Row order is creation order, and so also the order of the lines in a joined creation error.
constexpr componenttelemetry::Instrument<B> kInstruments[] = {
    {&B::ProcessorIncomingItems, "kescol_processor_incoming_items", "Number of items passed to the processor. [Alpha]",
     "{item}"},
    {&B::ProcessorInternalDuration, "kescol_processor_internal_duration",
     "Duration of time taken to process a batch of telemetry data through the processor. [Alpha]", "s"},
    {&B::ProcessorOutgoingItems, "kescol_processor_outgoing_items", "Number of items emitted from the processor. [Alpha]",
     "{item}"},
};
// Checked while compiling, so a malformed table stops the build.
static_assert(componenttelemetry::WellFormed<B>(kInstruments));

}  // namespace

Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options) {
  return componenttelemetry::Builder::New<B>(settings, kScopeName, kInstruments, options);
}

}  // namespace kes::processorhelper::metadata
