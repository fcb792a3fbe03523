/*
 * Builds the processor from a decoded configuration and ties its stream count to a gauge. The
 * telemetry builder comes first because the processor's constructor records its limits there; the
 * gauge callback follows, since it needs the finished processor.
 */
#include "collection/processor/deltatocumulativeprocessor/factory.h"

#include <limits>
#include <utility>

#include "collection/processor/deltatocumulativeprocessor/config.h"
#include "collection/processor/deltatocumulativeprocessor/delta_to_cumulative_processor.h"
#include "collection/processor/deltatocumulativeprocessor/internal/metadata/metadata.h"

namespace kes::deltatocumulativeprocessor {

namespace {

Result<std::shared_ptr<processor::Metrics>> CreateMetricsProcessor(const Context& ctx, const processor::Settings& set,
                                                                   const component::ConfigPtr& cfg,
                                                                   std::shared_ptr<consumer::Metrics> next) {
  // A configuration of another type gives a null pointer here and is returned as an error.
  const auto* c = confmap::TryConfigAs<Config>(*cfg);
  if (c == nullptr) return NewError("configuration parsing error");
  auto tb = metadata::NewTelemetryBuilder(set);
  if (!tb.ok()) return tb.error();
  auto p = std::make_shared<DeltaToCumulativeProcessor>(*c, *tb, std::move(next), ClockFrom(ctx));
  // The callback holds a weak pointer, so its registration does not keep the processor alive. Once
  // the processor is gone, the gauge reads -1.
  std::weak_ptr<const DeltaToCumulativeProcessor> weak = p;
  if (Error err = (*tb)->RegisterDeltatocumulativeStreamsTrackedCallback(
          [weak](const Context&, telemetry::Int64Observer& o) -> Error {
            auto proc = weak.lock();
            o.Observe(proc ? proc->Size() : -1);
            return {};
          })) {
    return err;
  }
  return std::shared_ptr<processor::Metrics>(p);
}

}  // namespace

component::ConfigPtr CreateDefaultConfig() {
  Config cfg;
  cfg.MaxStale = std::chrono::minutes(5);
  // Large enough to act as no limit unless max_streams is set.
  cfg.MaxStreams = std::numeric_limits<int64_t>::max();
  return confmap::NewConfig(std::move(cfg));
}

std::shared_ptr<xprocessor::Factory> NewFactory() {
  return xprocessor::NewFactory(metadata::Type(), CreateDefaultConfig,
                                {xprocessor::WithMetrics(CreateMetricsProcessor, metadata::kMetricsStability),
                                 xprocessor::WithDeprecatedTypeAlias(metadata::DeprecatedAlias())});
}

}  // namespace kes::deltatocumulativeprocessor
