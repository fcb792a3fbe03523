#include "core/processor/batchprocessor/factory.h"

#include <chrono>
#include <utility>

#include "core/processor/batchprocessor/batch_processor.h"
#include "core/processor/batchprocessor/config.h"
#include "core/processor/batchprocessor/internal/metadata/telemetry.h"

namespace kes::batchprocessor {

namespace {

Result<std::shared_ptr<processor::Traces>> createTraces(const Context&, const processor::Settings& set,
                                                        const component::ConfigPtr& cfg,
                                                        std::shared_ptr<consumer::Traces> next) {
  return newTracesBatchProcessor(set, std::move(next), confmap::ConfigAs<Config>(*cfg));
}

Result<std::shared_ptr<processor::Metrics>> createMetrics(const Context&, const processor::Settings& set,
                                                          const component::ConfigPtr& cfg,
                                                          std::shared_ptr<consumer::Metrics> next) {
  return newMetricsBatchProcessor(set, std::move(next), confmap::ConfigAs<Config>(*cfg));
}

Result<std::shared_ptr<processor::Logs>> createLogs(const Context&, const processor::Settings& set,
                                                    const component::ConfigPtr& cfg,
                                                    std::shared_ptr<consumer::Logs> next) {
  return newLogsBatchProcessor(set, std::move(next), confmap::ConfigAs<Config>(*cfg));
}

}  // namespace

component::ConfigPtr createDefaultConfig() {
  using namespace std::chrono_literals;
  return confmap::NewConfig(Config{
      .Timeout = 200ms,
      .SendBatchSize = 8192,
      .SendBatchMaxSize = 0,
      .MetadataKeys = {},
      .MetadataCardinalityLimit = 1000,
  });
}

std::shared_ptr<processor::Factory> NewFactory() {
  return processor::NewFactory(metadata::Type(), createDefaultConfig,
                               {
                                   processor::WithTraces(createTraces, metadata::kTracesStability),
                                   processor::WithMetrics(createMetrics, metadata::kMetricsStability),
                                   processor::WithLogs(createLogs, metadata::kLogsStability),
                               });
}

}  // namespace kes::batchprocessor
