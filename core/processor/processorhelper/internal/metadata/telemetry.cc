#include "core/processor/processorhelper/internal/metadata/telemetry.h"

namespace kes::processorhelper::metadata {

std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
    const component::TelemetrySettings& settings, const std::vector<TelemetryBuilderOption>& options) {
  using telemetry::WithDescription;
  using telemetry::WithUnit;
  auto tb = componenttelemetry::Builder::New<TelemetryBuilder>(settings, kScopeName, options);
  telemetry::Meter& m = tb->meter();
  tb->ProcessorIncomingItems =
      tb->Keep(m.Int64Counter("kescol_processor_incoming_items",
                                {WithDescription("Number of items passed to the processor. [Alpha]"),
                                 WithUnit("{item}")}));
  tb->ProcessorInternalDuration = tb->Keep(m.Float64Histogram("kescol_processor_internal_duration",
                               {WithDescription("Duration of time taken to process a batch of telemetry data "
                                                "through the processor. [Alpha]"),
                                WithUnit("s")}));
  tb->ProcessorOutgoingItems =
      tb->Keep(m.Int64Counter("kescol_processor_outgoing_items",
                                {WithDescription("Number of items emitted from the processor. [Alpha]"),
                                 WithUnit("{item}")}));
  return {tb, tb->CreationErrors()};
}

Error TelemetryBuilder::Shutdown() { return UnregisterAll(); }

}  // namespace kes::processorhelper::metadata
