/*
 * Builds the attributes processor for spans, logs and metrics from one shared configuration. Each
 * creator compiles the actions, turns the selection into a skip expression of its signal's kind,
 * and stops at the first error. The results move into a const processor object, which a callback
 * holds and hands to processorhelper together with the next consumer. NewFactory only registers
 * the three creators, so nothing is compiled until a creator runs.
 */
#include "collection/processor/attributesprocessor/factory.h"

#include <utility>
#include <vector>

#include "collection/internal/filter/filterconfig/filterconfig.h"
#include "collection/internal/filter/filterlog/filterlog.h"
#include "collection/internal/filter/filtermetric/filtermetric.h"
#include "collection/internal/filter/filterspan/filterspan.h"
#include "collection/processor/attributesprocessor/attributes_processor.h"
#include "collection/processor/attributesprocessor/config.h"
#include "collection/processor/attributesprocessor/internal/metadata/metadata.h"
#include "core/processor/processorhelper/processorhelper.h"

namespace kes::attributesprocessor {

namespace {

// All three creators pass this option, since the processor changes attributes in the data it
// receives and must announce that.
std::vector<processorhelper::Option> MutatesData() {
  return {processorhelper::WithCapabilities(consumer::Capabilities{.MutatesData = true})};
}

// cfg must hold this package's Config. The reference points into the shared object, so use it only
// while cfg is alive.
const Config& ConfigOf(const component::ConfigPtr& cfg) { return confmap::ConfigAs<Config>(*cfg); }

// The compiled actions. The configuration is shared and read-only: the actions are compiled from
// a copy of them.
Result<attraction::AttrProc> CompileActions(const Config& cfg) {
  attraction::Settings settings = cfg.Settings;
  return attraction::NewAttrProc(settings);
}

Result<std::shared_ptr<processor::Traces>> CreateTraces(const Context& ctx, const processor::Settings& set,
                                                        const component::ConfigPtr& cfg,
                                                        std::shared_ptr<consumer::Traces> next) {
  // Actions come before the selection, so a configuration with errors in both reports only the
  // action error.
  auto attr_proc = CompileActions(ConfigOf(cfg));
  if (!attr_proc.ok()) return attr_proc.error();
  auto skip = filter::filterspan::NewSkipExpr(ConfigOf(cfg).MatchConfig);
  if (!skip.ok()) return skip.error();
  // The lambda below copies this pointer, so the processor lives as long as the callback does.
  auto p = std::make_shared<const SpanAttributesProcessor>(set.Logger, std::move(*attr_proc), std::move(*skip));
  return processorhelper::NewTraces(
      ctx, set, cfg, std::move(next), [p](const Context& c, const ptrace::Traces& td) { return p->ProcessTraces(c, td); },
      MutatesData());
}

Result<std::shared_ptr<processor::Logs>> CreateLogs(const Context& ctx, const processor::Settings& set,
                                                    const component::ConfigPtr& cfg,
                                                    std::shared_ptr<consumer::Logs> next) {
  auto attr_proc = CompileActions(ConfigOf(cfg));
  if (!attr_proc.ok()) return attr_proc.error();
  auto skip = filter::filterlog::NewSkipExpr(ConfigOf(cfg).MatchConfig);
  if (!skip.ok()) return skip.error();
  auto p = std::make_shared<const LogAttributesProcessor>(set.Logger, std::move(*attr_proc), std::move(*skip));
  return processorhelper::NewLogs(
      ctx, set, cfg, std::move(next), [p](const Context& c, const plog::Logs& ld) { return p->ProcessLogs(c, ld); },
      MutatesData());
}

Result<std::shared_ptr<processor::Metrics>> CreateMetrics(const Context& ctx, const processor::Settings& set,
                                                          const component::ConfigPtr& cfg,
                                                          std::shared_ptr<consumer::Metrics> next) {
  const Config& c = ConfigOf(cfg);
  auto attr_proc = CompileActions(c);
  if (!attr_proc.ok()) return attr_proc.error();
  // Metrics need an extra step: include and exclude are each converted to metric match properties,
  // and errors surface in that order, before both are joined into one skip expression.
  auto include = filter::filterconfig::CreateMetricMatchPropertiesFromDefault(c.MatchConfig.Include);
  if (!include.ok()) return include.error();
  auto exclude = filter::filterconfig::CreateMetricMatchPropertiesFromDefault(c.MatchConfig.Exclude);
  if (!exclude.ok()) return exclude.error();
  auto skip = filter::filtermetric::NewSkipExpr(*include, *exclude);
  if (!skip.ok()) return skip.error();
  auto p = std::make_shared<const MetricAttributesProcessor>(set.Logger, std::move(*attr_proc), std::move(*skip));
  // Within the callback, c is the call's context and hides the configuration reference of the same
  // name; only p is captured, so the callback keeps no reference to the configuration.
  return processorhelper::NewMetrics(
      ctx, set, cfg, std::move(next),
      [p](const Context& c, const pmetric::Metrics& md) { return p->ProcessMetrics(c, md); }, MutatesData());
}

}  // namespace

// Validate rejects this default as it stands, because its action list is empty; a user has to
// supply at least one action.
component::ConfigPtr CreateDefaultConfig() { return confmap::NewConfig(Config{}); }

std::shared_ptr<processor::Factory> NewFactory() {
  return processor::NewFactory(metadata::Type(), CreateDefaultConfig,
                               {
                                   processor::WithTraces(CreateTraces, metadata::kTracesStability),
                                   processor::WithMetrics(CreateMetrics, metadata::kMetricsStability),
                                   processor::WithLogs(CreateLogs, metadata::kLogsStability),
                               });
}

}  // namespace kes::attributesprocessor
