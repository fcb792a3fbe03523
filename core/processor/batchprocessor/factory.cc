/*
 * Connects the batch processor to the generic factory interface. NewFactory bundles the component
 * type, the function that makes the default configuration, and one creation function per signal
 * with its stability level. Each creation function ignores the context, reads the generic
 * configuration as a Config and returns the result of its signal's constructor unchanged.
 */
#include "core/processor/batchprocessor/factory.h"

#include <chrono>
#include <utility>

#include "core/processor/batchprocessor/batch_processor.h"
#include "core/processor/batchprocessor/config.h"
#include "core/processor/batchprocessor/internal/metadata/telemetry.h"

namespace kes::batchprocessor {

namespace {

Result<std::shared_ptr<processor::Traces>> CreateTraces(const Context&, const processor::Settings& set,
                                                        const component::ConfigPtr& cfg,
                                                        std::shared_ptr<consumer::Traces> next) {
  // cfg is dereferenced without a check, so it must not be null. Moving next hands this function's
  // reference on to the processor.
  return NewTracesBatchProcessor(set, std::move(next), confmap::ConfigAs<Config>(*cfg));
}

Result<std::shared_ptr<processor::Metrics>> CreateMetrics(const Context&, const processor::Settings& set,
                                                          const component::ConfigPtr& cfg,
                                                          std::shared_ptr<consumer::Metrics> next) {
  return NewMetricsBatchProcessor(set, std::move(next), confmap::ConfigAs<Config>(*cfg));
}

Result<std::shared_ptr<processor::Logs>> CreateLogs(const Context&, const processor::Settings& set,
                                                    const component::ConfigPtr& cfg,
                                                    std::shared_ptr<consumer::Logs> next) {
  return NewLogsBatchProcessor(set, std::move(next), confmap::ConfigAs<Config>(*cfg));
}

}  // namespace

component::ConfigPtr CreateDefaultConfig() {
  using namespace std::chrono_literals;
  // Designated initializers have to follow the order in which Config declares its members. With
  // these values a batch is sent at 8192 items or after 200ms, whichever comes first.
  return confmap::NewConfig(Config{
      .Timeout = 200ms,
      .SendBatchSize = 8192,
      .SendBatchMaxSize = 0,
      .MetadataKeys = {},
      .MetadataCardinalityLimit = 1000,
  });
}

std::shared_ptr<processor::Factory> NewFactory() {
  // CreateDefaultConfig is passed as a function, and each call to it builds a fresh configuration.
  return processor::NewFactory(metadata::Type(), CreateDefaultConfig,
                               {
                                   processor::WithTraces(CreateTraces, metadata::kTracesStability),
                                   processor::WithMetrics(CreateMetrics, metadata::kMetricsStability),
                                   processor::WithLogs(CreateLogs, metadata::kLogsStability),
                               });
}

}  // namespace kes::batchprocessor
