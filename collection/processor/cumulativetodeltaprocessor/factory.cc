/*
 * Makes the processor's factory, its default configuration and its metrics instances. Creating an
 * instance goes in a fixed order: telemetry builder, processor, stream-count callback, then the
 * helper that wraps ProcessMetrics and Shutdown. The callback comes after the processor because it
 * reads its tracker, and a failure at one step ends creation with an error.
 */
#include "collection/processor/cumulativetodeltaprocessor/factory.h"

#include <utility>
#include <vector>

#include "collection/processor/cumulativetodeltaprocessor/config.h"
#include "collection/processor/cumulativetodeltaprocessor/cumulative_to_delta_processor.h"
#include "collection/processor/cumulativetodeltaprocessor/internal/metadata/metadata.h"
#include "core/processor/processorhelper/processorhelper.h"

namespace kes::cumulativetodeltaprocessor {

namespace {

Result<std::shared_ptr<processor::Metrics>> CreateMetricsProcessor(const Context& ctx, const processor::Settings& set,
                                                                   const component::ConfigPtr& cfg,
                                                                   std::shared_ptr<consumer::Metrics> next) {
  const auto* c = confmap::TryConfigAs<Config>(*cfg);
  if (c == nullptr) return NewError("configuration parsing error");
  auto tb = metadata::NewTelemetryBuilder(set);
  if (!tb.ok()) return tb.error();
  auto p = CumulativeToDeltaProcessor::New(*c, set.Logger, *tb, ClockFrom(ctx));
  if (!p.ok()) return p.error();
  // The processor holds the telemetry builder, so a strong reference in the callback would close a
  // cycle; once the processor is gone, the callback observes nothing.
  std::weak_ptr<const CumulativeToDeltaProcessor> weak = *p;
  if (Error err = (*tb)->RegisterCumulativetodeltaStreamsTrackedCallback(
          [weak](const Context&, telemetry::Int64Observer& o) -> Error {
            if (auto proc = weak.lock()) o.Observe(proc->Tracker().Streams());
            return {};
          })) {
    (void)(*p)->Shutdown(ctx);
    // New may already have started the sweeper, hence the shutdown before the error goes out.
    return err;
  }
  auto proc = *p;
  // Both lambdas share ownership of the processor. MutatesData is declared because ProcessMetrics
  // rewrites the batch in place.
  return processorhelper::NewMetrics(
      ctx, set, cfg, std::move(next),
      [proc](const Context& c2, const pmetric::Metrics& md) { return proc->ProcessMetrics(c2, md); },
      {processorhelper::WithCapabilities(consumer::Capabilities{.MutatesData = true}),
       processorhelper::WithShutdown([proc](const Context& c2) { return proc->Shutdown(c2); })});
}

}  // namespace

component::ConfigPtr CreateDefaultConfig() {
  Config cfg;
  cfg.MaxStaleness = std::chrono::hours(1);
  return confmap::NewConfig(std::move(cfg));
}

std::shared_ptr<xprocessor::Factory> NewFactory() {
  return xprocessor::NewFactory(metadata::Type(), CreateDefaultConfig,
                                {xprocessor::WithMetrics(CreateMetricsProcessor, metadata::kMetricsStability),
                                 xprocessor::WithDeprecatedTypeAlias(metadata::DeprecatedAlias())});
}

}  // namespace kes::cumulativetodeltaprocessor
