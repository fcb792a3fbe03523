/*
 * Connects the group-by-attributes processor to the pipeline for traces, metrics and logs. Each
 * create call builds its own GroupByAttrsProcessor from the configured keys and wraps it in the
 * helper for that signal, together with the next consumer. The wrapper then passes each batch to
 * the matching Process method.
 */
#include "collection/processor/groupbyattrsprocessor/factory.h"

#include <utility>

#include "collection/processor/groupbyattrsprocessor/group_by_attrs_processor.h"
#include "collection/processor/groupbyattrsprocessor/internal/metadata/metadata.h"
#include "core/processor/processorhelper/processorhelper.h"

namespace kes::groupbyattrsprocessor {

namespace {

using ProcessorPtr = std::shared_ptr<const GroupByAttrsProcessor>;

// Declared for all three signals because the processor changes the batches it is given, which
// whoever shares a batch between consumers needs to know.
std::vector<processorhelper::Option> MutatesData() {
  return {processorhelper::WithCapabilities(consumer::Capabilities{.MutatesData = true})};
}

// The config must be the Config of this package, as made by CreateDefaultConfig, and not null,
// since it is dereferenced without a check. Errors from New are passed on to the create call.
Result<ProcessorPtr> Build(const processor::Settings& set, const component::ConfigPtr& cfg) {
  return GroupByAttrsProcessor::New(set, confmap::ConfigAs<Config>(*cfg).GroupByKeys);
}

}  // namespace

component::ConfigPtr CreateDefaultConfig() { return confmap::NewConfig(Config{}); }

std::shared_ptr<processor::Factory> NewFactory() {
  auto create_traces = [](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
                          std::shared_ptr<consumer::Traces> next) -> Result<std::shared_ptr<processor::Traces>> {
    auto p = Build(set, cfg);
    // Returns before next is moved or a wrapper is made, so a failed build leaves nothing half
    // constructed.
    if (!p.ok()) return p.error();
    // The lambda captures a copy of the shared pointer taken out of the result, so the processor
    // lives as long as the wrapper that calls it. Metrics and logs below do the same.
    return processorhelper::NewTraces(
        ctx, set, cfg, std::move(next),
        [p = *p](const Context& c, const ptrace::Traces& td) { return p->ProcessTraces(c, td); }, MutatesData());
  };
  auto create_metrics = [](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
                           std::shared_ptr<consumer::Metrics> next) -> Result<std::shared_ptr<processor::Metrics>> {
    auto p = Build(set, cfg);
    if (!p.ok()) return p.error();
    return processorhelper::NewMetrics(
        ctx, set, cfg, std::move(next),
        [p = *p](const Context& c, const pmetric::Metrics& md) { return p->ProcessMetrics(c, md); }, MutatesData());
  };
  auto create_logs = [](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
                        std::shared_ptr<consumer::Logs> next) -> Result<std::shared_ptr<processor::Logs>> {
    auto p = Build(set, cfg);
    if (!p.ok()) return p.error();
    return processorhelper::NewLogs(
        ctx, set, cfg, std::move(next),
        [p = *p](const Context& c, const plog::Logs& ld) { return p->ProcessLogs(c, ld); }, MutatesData());
  };
  // The signals offered are those listed here, each with its own stability level.
  return processor::NewFactory(metadata::Type(), CreateDefaultConfig,
                               {
                                   processor::WithTraces(create_traces, metadata::kTracesStability),
                                   processor::WithMetrics(create_metrics, metadata::kMetricsStability),
                                   processor::WithLogs(create_logs, metadata::kLogsStability),
                               });
}

}  // namespace kes::groupbyattrsprocessor
