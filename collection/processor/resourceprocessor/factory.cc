/*
 * Connects the resource processor to the pipeline framework. The create function of each signal
 * goes through Create, which compiles the actions into a new record and gives the signal's helper
 * a function that calls the matching Process method on it. Records are not shared between create
 * calls, so two pipelines with one configuration each compile their own.
 */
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

// Declares that the processor edits batches in place. The Process methods write through the const
// batch they are given, so they depend on the pipeline handing them data that no other consumer
// reads.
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

// One create call of any signal: the record, then the helper's processor over the record's
// processing function for the signal.
template <class R, class Next, class Data>
R Create(const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
         std::shared_ptr<Next> next,
         R (*helper)(const Context&, const processor::Settings&, const component::ConfigPtr&, std::shared_ptr<Next>,
                     processorhelper::ProcessFunc<Data>, const std::vector<processorhelper::Option>&),
         Result<Data> (ResourceProcessor::*process)(const Context&, const Data&) const) {
  // Invalid actions end the create call here, before the helper is reached, so no processor exists
  // with only part of its actions.
  auto r = NewRecord(set, cfg);
  if (!r.ok()) return r.error();
  return helper(
      ctx, set, cfg, std::move(next),
      [r = *r, process](const Context& c, const Data& d) { return ((*r).*process)(c, d); }, MutatesData());
}

// The create function of one signal: its processor helper and the record's processing function.
template <auto Helper, auto Process>
auto CreateFunc() {
  // Helper and Process are template arguments, so the lambda captures nothing. Its auto parameter
  // takes the consumer type of whichever signal it serves, and Create deduces the result and data
  // types from the two function pointers.
  return [](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg, auto next) {
    return Create(ctx, set, cfg, std::move(next), Helper, Process);
  };
}

}  // namespace

// The default has an empty action list, which Validate refuses, so a user has to supply
// "attributes".
component::ConfigPtr CreateDefaultConfig() { return confmap::NewConfig(Config{}); }

std::shared_ptr<xprocessor::Factory> NewFactory() {
  return xprocessor::NewFactory(metadata::Type(), CreateDefaultConfig,
                                {
                                    xprocessor::WithTraces(
                                        CreateFunc<&processorhelper::NewTraces, &ResourceProcessor::ProcessTraces>(),
                                        metadata::kTracesStability),
                                    xprocessor::WithMetrics(
                                        CreateFunc<&processorhelper::NewMetrics, &ResourceProcessor::ProcessMetrics>(),
                                        metadata::kMetricsStability),
                                    xprocessor::WithLogs(
                                        CreateFunc<&processorhelper::NewLogs, &ResourceProcessor::ProcessLogs>(),
                                        metadata::kLogsStability),
                                    xprocessor::WithProfiles(
                                        CreateFunc<&xprocessorhelper::NewProfiles, &ResourceProcessor::ProcessProfiles>(),
                                        metadata::kProfilesStability),
                                });
}

}  // namespace kes::resourceprocessor
