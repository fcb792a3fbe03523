#include "collection/processor/resourceprocessor/factory.h"

#include <utility>
#include <vector>

#include "collection/processor/resourceprocessor/config.h"
#include "collection/processor/resourceprocessor/internal/metadata/metadata.h"
#include "collection/processor/resourceprocessor/resource_processor.h"
#include "core/processor/processorhelper/processorhelper.h"
#include "core/processor/processorhelper/xprocessorhelper/xprocessorhelper.h"

namespace kes::resourceprocessor {

namespace {

using RecordPtr = std::shared_ptr<const ResourceProcessor>;

std::vector<processorhelper::Option> MutatesData() {
  return {processorhelper::WithCapabilities(consumer::Capabilities{.MutatesData = true})};
}

// The record of one create call. The configuration is shared and read-only: the actions are
// compiled from a copy of them.
Result<RecordPtr> NewRecord(const processor::Settings& set, const component::ConfigPtr& cfg) {
  attraction::Settings settings{.Actions = confmap::ConfigAs<Config>(*cfg).AttributesActions};
  auto attr_proc = attraction::NewAttrProc(settings);
  if (!attr_proc.ok()) return attr_proc.error();
  return std::make_shared<const ResourceProcessor>(set.Logger, std::move(*attr_proc));
}

Result<std::shared_ptr<processor::Traces>> CreateTraces(const Context& ctx, const processor::Settings& set,
                                                        const component::ConfigPtr& cfg,
                                                        std::shared_ptr<consumer::Traces> next) {
  auto r = NewRecord(set, cfg);
  if (!r.ok()) return r.error();
  return processorhelper::NewTraces(
      ctx, set, cfg, std::move(next),
      [r = *r](const Context& c, const ptrace::Traces& td) { return r->ProcessTraces(c, td); }, MutatesData());
}

Result<std::shared_ptr<processor::Metrics>> CreateMetrics(const Context& ctx, const processor::Settings& set,
                                                          const component::ConfigPtr& cfg,
                                                          std::shared_ptr<consumer::Metrics> next) {
  auto r = NewRecord(set, cfg);
  if (!r.ok()) return r.error();
  return processorhelper::NewMetrics(
      ctx, set, cfg, std::move(next),
      [r = *r](const Context& c, const pmetric::Metrics& md) { return r->ProcessMetrics(c, md); }, MutatesData());
}

Result<std::shared_ptr<processor::Logs>> CreateLogs(const Context& ctx, const processor::Settings& set,
                                                    const component::ConfigPtr& cfg,
                                                    std::shared_ptr<consumer::Logs> next) {
  auto r = NewRecord(set, cfg);
  if (!r.ok()) return r.error();
  return processorhelper::NewLogs(
      ctx, set, cfg, std::move(next),
      [r = *r](const Context& c, const plog::Logs& ld) { return r->ProcessLogs(c, ld); }, MutatesData());
}

Result<std::shared_ptr<xprocessor::Profiles>> CreateProfiles(const Context& ctx, const processor::Settings& set,
                                                             const component::ConfigPtr& cfg,
                                                             std::shared_ptr<xconsumer::Profiles> next) {
  auto r = NewRecord(set, cfg);
  if (!r.ok()) return r.error();
  return xprocessorhelper::NewProfiles(
      ctx, set, cfg, std::move(next),
      [r = *r](const Context& c, const pprofile::Profiles& pd) { return r->ProcessProfiles(c, pd); }, MutatesData());
}

}  // namespace

component::ConfigPtr CreateDefaultConfig() { return confmap::NewConfig(Config{}); }

std::shared_ptr<xprocessor::Factory> NewFactory() {
  return xprocessor::NewFactory(metadata::Type(), CreateDefaultConfig,
                                {
                                    xprocessor::WithTraces(CreateTraces, metadata::kTracesStability),
                                    xprocessor::WithMetrics(CreateMetrics, metadata::kMetricsStability),
                                    xprocessor::WithLogs(CreateLogs, metadata::kLogsStability),
                                    xprocessor::WithProfiles(CreateProfiles, metadata::kProfilesStability),
                                });
}

}  // namespace kes::resourceprocessor
