/*
 * Turns a configuration into running trace and log processors. Both creation functions take the
 * same path: they derive sampler settings from the configuration, give up with that error if it
 * fails, and otherwise move the settings into a processor object. A lambda around that object is
 * then handed to the processor helper together with the next consumer.
 */
#include "collection/processor/probabilisticsamplerprocessor/factory.h"

#include <utility>
#include <vector>

#include "collection/processor/probabilisticsamplerprocessor/internal/metadata/metadata.h"
#include "collection/processor/probabilisticsamplerprocessor/probabilistic_sampler_processor.h"
#include "core/confmap/confmap.h"
#include "core/processor/processorhelper/processorhelper.h"

namespace kes::probabilisticsamplerprocessor {

namespace {

// Needed because the processors remove items and rewrite sampling state directly in the data they
// receive, so that data must not be shared with another consumer.
std::vector<processorhelper::Option> MutatesData() {
  return {processorhelper::WithCapabilities(consumer::Capabilities{.MutatesData = true})};
}

// The reference points into the object held by cfg and is valid only as long as that object lives.
const Config& ConfigOf(const component::ConfigPtr& cfg) { return confmap::ConfigAs<Config>(*cfg); }

Result<std::shared_ptr<processor::Traces>> CreateTraces(const Context& ctx, const processor::Settings& set,
                                                        const component::ConfigPtr& cfg,
                                                        std::shared_ptr<consumer::Traces> next) {
  auto settings = NewSamplerSettings(ConfigOf(cfg), set);
  if (!settings.ok()) return settings.error();
  // The lambda below holds a shared pointer to the processor, which keeps it alive as long as the
  // helper keeps the function. It is const, so calls go through const methods only.
  auto p = std::make_shared<const TracesProcessor>(std::move(settings).value());
  return processorhelper::NewTraces(
      ctx, set, cfg, std::move(next), [p](const Context& c, const ptrace::Traces& td) { return p->ProcessTraces(c, td); },
      MutatesData());
}

Result<std::shared_ptr<processor::Logs>> CreateLogs(const Context& ctx, const processor::Settings& set,
                                                    const component::ConfigPtr& cfg,
                                                    std::shared_ptr<consumer::Logs> next) {
  auto settings = NewSamplerSettings(ConfigOf(cfg), set);
  if (!settings.ok()) return settings.error();
  // The priority attribute's name is passed separately because only logs use a configurable one;
  // spans have a fixed name.
  auto p = std::make_shared<const LogsProcessor>(std::move(settings).value(), ConfigOf(cfg).SamplingPriority);
  return processorhelper::NewLogs(
      ctx, set, cfg, std::move(next), [p](const Context& c, const plog::Logs& ld) { return p->ProcessLogs(c, ld); },
      MutatesData());
}

}  // namespace

component::ConfigPtr CreateDefaultConfig() { return confmap::NewConfig(Config{}); }

std::shared_ptr<processor::Factory> NewFactory() {
  return processor::NewFactory(metadata::Type(), CreateDefaultConfig,
                               {
                                   processor::WithTraces(CreateTraces, metadata::kTracesStability),
                                   processor::WithLogs(CreateLogs, metadata::kLogsStability),
                               });
}

}  // namespace kes::probabilisticsamplerprocessor
