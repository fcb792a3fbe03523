/*
 * Turns a configuration into a processor: the strategy text picks one of three adjusters, which is
 * wrapped as a function and handed to the processor helper together with the next consumer.
 * NewFactory registers the creation function and the defaults under the component type. Creation
 * relies on Config::Validate having accepted the strategy, since a text outside the three names
 * leaves the function empty.
 */
#include "collection/processor/metricstarttimeprocessor/factory.h"

#include <utility>

#include "collection/processor/metricstarttimeprocessor/config.h"
#include "collection/processor/metricstarttimeprocessor/internal/metadata/metadata.h"
#include "collection/processor/metricstarttimeprocessor/internal/starttimemetric/starttimemetric.h"
#include "collection/processor/metricstarttimeprocessor/internal/subtractinitial/subtractinitial.h"
#include "collection/processor/metricstarttimeprocessor/internal/truereset/truereset.h"
#include "core/processor/processorhelper/processorhelper.h"

namespace kes::metricstarttimeprocessor {

namespace {

// Takes any type with a fitting AdjustMetrics. The lambda holds the adjuster by shared pointer, so
// the adjuster and its cache live as long as the function does.
template <class A>
processorhelper::ProcessMetricsFunc ProcessWith(std::shared_ptr<A> adjuster) {
  return [adjuster](const Context& ctx, const pmetric::Metrics& md) { return adjuster->AdjustMetrics(ctx, md); };
}

// Each call makes a new adjuster with a cache of its own, so every pipeline keeps its own series.
Result<std::shared_ptr<processor::Metrics>> CreateMetricsProcessor(const Context& ctx, const processor::Settings& set,
                                                                   const component::ConfigPtr& cfg,
                                                                   std::shared_ptr<consumer::Metrics> next) {
  const Config& c = confmap::ConfigAs<Config>(*cfg);
  auto clock = ClockFrom(ctx);
  processorhelper::ProcessMetricsFunc fn;
  if (c.Strategy == kTrueResetPoint) {
    fn = ProcessWith(truereset::NewAdjuster(set, c.GCInterval, clock));
  } else if (c.Strategy == kStartTimeMetric) {
    // Stays null when no expression is configured, and the adjuster is then given that null in
    // place of a pattern.
    std::shared_ptr<const RE2> re;
    if (!c.StartTimeMetricRegex.empty()) {
      auto compiled = CompileStartTimeMetricRegex(c.StartTimeMetricRegex);
      if (!compiled.ok()) return compiled.error();
      re = *compiled;
    }
    fn = ProcessWith(starttimemetric::NewAdjuster(set, std::move(re), c.GCInterval, clock));
  } else if (c.Strategy == kSubtractInitialPoint) {
    fn = ProcessWith(subtractinitial::NewAdjuster(set, c.GCInterval, clock));
  }
  // MutatesData declares that the batch is changed in place, as start timestamps are written into
  // the points themselves.
  return processorhelper::NewMetrics(ctx, set, cfg, std::move(next), std::move(fn),
                                     {processorhelper::WithCapabilities(consumer::Capabilities{.MutatesData = true})});
}

}  // namespace

component::ConfigPtr CreateDefaultConfig() {
  Config cfg;
  cfg.Strategy = std::string(kTrueResetPoint);
  cfg.GCInterval = std::chrono::minutes(10);
  return confmap::NewConfig(std::move(cfg));
}

std::shared_ptr<xprocessor::Factory> NewFactory() {
  return xprocessor::NewFactory(metadata::Type(), CreateDefaultConfig,
                                {xprocessor::WithMetrics(CreateMetricsProcessor, metadata::kMetricsStability),
                                 xprocessor::WithDeprecatedTypeAlias(metadata::DeprecatedAlias())});
}

}  // namespace kes::metricstarttimeprocessor
