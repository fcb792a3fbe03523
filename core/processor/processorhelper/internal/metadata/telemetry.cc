#include "core/processor/processorhelper/internal/metadata/telemetry.h"

namespace kes::processorhelper::metadata {

namespace {

template <class T>
std::shared_ptr<T> Take(std::vector<Error>& errs, telemetry::InstrumentResult<T> r) {
  if (!r.ok()) {
    errs.push_back(r.error());
    return nullptr;
  }
  return std::move(r).value();
}

}  // namespace

std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
    const component::TelemetrySettings& settings, const std::vector<TelemetryBuilderOption>& options) {
  using telemetry::WithDescription;
  using telemetry::WithUnit;
  auto tb = std::make_shared<TelemetryBuilder>();
  for (const auto& o : options) o(*tb);
  auto provider = settings.MeterProvider ? settings.MeterProvider : telemetry::NewNoopMeterProvider();
  tb->meter_ = provider->Meter(kScopeName);
  telemetry::Meter& m = *tb->meter_;
  std::vector<Error> errs;
  tb->ProcessorIncomingItems =
      Take(errs, m.Int64Counter("kescol_processor_incoming_items",
                                {WithDescription("Number of items passed to the processor. [Alpha]"),
                                 WithUnit("{item}")}));
  tb->ProcessorInternalDuration = Take(
      errs, m.Float64Histogram("kescol_processor_internal_duration",
                               {WithDescription("Duration of time taken to process a batch of telemetry data "
                                                "through the processor. [Alpha]"),
                                WithUnit("s")}));
  tb->ProcessorOutgoingItems =
      Take(errs, m.Int64Counter("kescol_processor_outgoing_items",
                                {WithDescription("Number of items emitted from the processor. [Alpha]"),
                                 WithUnit("{item}")}));
  return {tb, Join(errs, "\n")};
}

Error TelemetryBuilder::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Error> errs;
  for (const auto& reg : registrations_) errs.push_back(reg->Unregister());
  registrations_.clear();
  return Join(errs, "\n");
}

}  // namespace kes::processorhelper::metadata
