/*
 * Builds the factory of the filter processor around one FilterProcessorFactory record. The record
 * gets the default function tables, then the caller's options change it, and from then on the five
 * lambdas handed to xprocessor::NewFactory share it read-only. The config lambda puts the tables
 * into each default Config; the signal lambdas read only the record's override flags, for a debug
 * entry. Each signal lambda then has the matching New in filter_processor.cc turn the config into
 * a processor and wraps its Process method for the pipeline.
 */
#include "collection/processor/filterprocessor/factory.h"

#include <utility>

#include "collection/internal/filter/filterktl/filterktl.h"
#include "collection/processor/filterprocessor/filter_processor.h"
#include "collection/processor/filterprocessor/internal/metadata/metadata.h"
#include "core/processor/processorhelper/processorhelper.h"
#include "core/processor/processorhelper/xprocessorhelper/xprocessorhelper.h"

namespace kes::filterprocessor {

namespace {

namespace fk = filter::filterktl;

using FactoryPtr = std::shared_ptr<const FilterProcessorFactory>;

// The walks remove items from the very batch they are given, even though it arrives as a const
// reference, so each signal has to declare that it mutates data.
std::vector<processorhelper::Option> MutatesData() {
  return {processorhelper::WithCapabilities(consumer::Capabilities{.MutatesData = true})};
}

// Precondition: cfg is not null and holds this package's Config, the type create_default_config
// makes.
const Config& ConfigOf(const component::ConfigPtr& cfg) { return confmap::ConfigAs<Config>(*cfg); }

}  // namespace

// These seven return their table by value, so an option can take one, erase or add entries and
// assign the result to the record.
ResourceFunctions DefaultResourceFunctionsMap() { return fk::StandardResourceFuncs(); }
DataPointFunctions DefaultDataPointFunctionsMap() { return fk::StandardDataPointFuncs(); }
LogFunctions DefaultLogFunctionsMap() { return fk::StandardLogFuncs(); }
MetricFunctions DefaultMetricFunctionsMap() { return fk::StandardMetricFuncs(); }
SpanEventFunctions DefaultSpanEventFunctionsMap() { return fk::StandardSpanEventFuncs(); }
SpanFunctions DefaultSpanFunctionsMap() { return fk::StandardSpanFuncs(); }
ProfileFunctions DefaultProfileFunctionsMap() { return fk::StandardProfileFuncs(); }

// The order of the steps matters: defaults first, options second, lambdas last. A lambda made from
// the record sees whatever the options left in it.
std::shared_ptr<xprocessor::Factory> NewFactoryWithOptions(const std::vector<FactoryOption>& options) {
  auto f = std::make_shared<FilterProcessorFactory>();
  f->resourceFunctions = DefaultResourceFunctionsMap();
  f->dataPointFunctions = DefaultDataPointFunctionsMap();
  f->logFunctions = DefaultLogFunctionsMap();
  f->metricFunctions = DefaultMetricFunctionsMap();
  f->spanEventFunctions = DefaultSpanEventFunctionsMap();
  f->spanFunctions = DefaultSpanFunctionsMap();
  f->profileFunctions = DefaultProfileFunctionsMap();
  // Options run in list order on the same record, so a later one sees, and can replace, what an
  // earlier one did to a table.
  for (const auto& o : options) o(*f);
  // The lambdas capture this pointer to const by value: they keep the record alive after this
  // function returns and cannot change it.
  const FactoryPtr factory = f;

  // Makes a new Config on each call. The tables travel to the processors inside the config, since
  // the New methods read cfg.spanFunctions and its siblings and never see the factory record.
  auto create_default_config = [factory]() -> component::ConfigPtr {
    Config cfg;
    // BuildList hands this mode to the builder of each condition list.
    cfg.ErrorMode = ktl::ErrorMode::Ignore();
    cfg.resourceFunctions = factory->resourceFunctions;
    cfg.dataPointFunctions = factory->dataPointFunctions;
    cfg.logFunctions = factory->logFunctions;
    cfg.metricFunctions = factory->metricFunctions;
    cfg.spanEventFunctions = factory->spanEventFunctions;
    cfg.spanFunctions = factory->spanFunctions;
    cfg.profileFunctions = factory->profileFunctions;
    return confmap::NewConfig(std::move(cfg));
  };

  auto create_traces = [factory](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
                                 std::shared_ptr<consumer::Traces> next)
      -> Result<std::shared_ptr<processor::Traces>> {
    // Checks just the flags of the tables a trace filter can use. The flags are set by the
    // options, not worked out by comparing tables, so a table changed without its flag goes
    // unreported.
    if (factory->defaultResourceFunctionsOverridden || factory->defaultSpanFunctionsOverridden ||
        factory->defaultSpanEventFunctionsOverridden) {
      set.Logger.Debug("non-default KTL trace functions have been registered in the \"filter\" processor",
                       log::Bool("resource", factory->defaultResourceFunctionsOverridden),
                       log::Bool("span", factory->defaultSpanFunctionsOverridden),
                       log::Bool("spanevent", factory->defaultSpanEventFunctionsOverridden));
    }
    // Bad conditions fail here, while the processor is being created, and not on the first batch.
    auto fp = FilterSpanProcessor::New(ConfigOf(cfg), set);
    if (!fp.ok()) return fp.error();
    // The callback holds its own shared pointer to the processor, which therefore lives as long as
    // the callback does.
    return processorhelper::NewTraces(
        ctx, set, cfg, std::move(next),
        [fp = *fp](const Context& c, const ptrace::Traces& td) { return fp->ProcessTraces(c, td); }, MutatesData());
  };

  // Same steps as create_traces, with the resource, metric and datapoint tables deciding whether
  // the debug entry is written.
  auto create_metrics = [factory](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
                                  std::shared_ptr<consumer::Metrics> next)
      -> Result<std::shared_ptr<processor::Metrics>> {
    if (factory->defaultResourceFunctionsOverridden || factory->defaultDataPointFunctionsOverridden ||
        factory->defaultMetricFunctionsOverridden) {
      set.Logger.Debug("non-default KTL metric functions have been registered in the \"filter\" processor",
                       log::Bool("resource", factory->defaultResourceFunctionsOverridden),
                       log::Bool("metric", factory->defaultMetricFunctionsOverridden),
                       log::Bool("datapoint", factory->defaultDataPointFunctionsOverridden));
    }
    auto fp = FilterMetricProcessor::New(ConfigOf(cfg), set);
    if (!fp.ok()) return fp.error();
    return processorhelper::NewMetrics(
        ctx, set, cfg, std::move(next),
        [fp = *fp](const Context& c, const pmetric::Metrics& md) { return fp->ProcessMetrics(c, md); },
        MutatesData());
  };

  // Log filters use two tables, so an override of the span table, for example, writes nothing when
  // a log processor is created.
  auto create_logs = [factory](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
                               std::shared_ptr<consumer::Logs> next) -> Result<std::shared_ptr<processor::Logs>> {
    if (factory->defaultResourceFunctionsOverridden || factory->defaultLogFunctionsOverridden) {
      set.Logger.Debug("non-default KTL log functions have been registered in the \"filter\" processor",
                       log::Bool("resource", factory->defaultResourceFunctionsOverridden),
                       log::Bool("log", factory->defaultLogFunctionsOverridden));
    }
    auto fp = FilterLogProcessor::New(ConfigOf(cfg), set);
    if (!fp.ok()) return fp.error();
    return processorhelper::NewLogs(
        ctx, set, cfg, std::move(next),
        [fp = *fp](const Context& c, const plog::Logs& ld) { return fp->ProcessLogs(c, ld); }, MutatesData());
  };

  // Profiles go through the xprocessorhelper and xconsumer types, unlike the other three signals;
  // the order of steps is the same.
  auto create_profiles = [factory](const Context& ctx, const processor::Settings& set,
                                   const component::ConfigPtr& cfg, std::shared_ptr<xconsumer::Profiles> next)
      -> Result<std::shared_ptr<xprocessor::Profiles>> {
    if (factory->defaultResourceFunctionsOverridden || factory->defaultProfileFunctionsOverridden) {
      set.Logger.Debug("non-default KTL profile functions have been registered in the \"filter\" processor",
                       log::Bool("resource", factory->defaultResourceFunctionsOverridden),
                       log::Bool("profile", factory->defaultProfileFunctionsOverridden));
    }
    auto fp = FilterProfileProcessor::New(ConfigOf(cfg), set);
    if (!fp.ok()) return fp.error();
    return xprocessorhelper::NewProfiles(
        ctx, set, cfg, std::move(next),
        [fp = *fp](const Context& c, const pprofile::Profiles& pd) { return fp->ProcessProfiles(c, pd); },
        MutatesData());
  };

  // Each signal carries its own stability level, so one can move on without touching the others.
  // The factory test pins the present levels.
  return xprocessor::NewFactory(metadata::Type(), create_default_config,
                                {
                                    xprocessor::WithTraces(create_traces, metadata::kTracesStability),
                                    xprocessor::WithMetrics(create_metrics, metadata::kMetricsStability),
                                    xprocessor::WithLogs(create_logs, metadata::kLogsStability),
                                    xprocessor::WithProfiles(create_profiles, metadata::kProfilesStability),
                                });
}

// With no options all override flags stay false, so processors from this factory write none of the
// debug entries above.
std::shared_ptr<xprocessor::Factory> NewFactory() { return NewFactoryWithOptions({}); }

}  // namespace kes::filterprocessor
