/*
 * Builds the factory of the transform processor for traces, metrics, logs and profiles.
 * NewFactoryWithOptions fills a record with the default function tables, lets the options change
 * it and then shares it, read-only, with the callbacks of the factory. The tables take two routes
 * from there: they are copied into each default configuration, where validation uses them, and are
 * read directly from the record when a processor is created. Each create function turns the
 * statements of its signal into a processor and wraps that with a helper that calls it for each
 * batch.
 */
#include "collection/processor/transformprocessor/factory.h"

#include <utility>

#include "collection/processor/transformprocessor/config.h"
#include "collection/processor/transformprocessor/internal/logs/processor.h"
#include "collection/processor/transformprocessor/internal/metadata/metadata.h"
#include "collection/processor/transformprocessor/internal/profiles/processor.h"
#include "collection/processor/transformprocessor/signal_processors.h"
#include "core/processor/processorhelper/processorhelper.h"
#include "core/processor/processorhelper/xprocessorhelper/xprocessorhelper.h"

namespace kes::transformprocessor {

namespace {

using FactoryPtr = std::shared_ptr<const TransformProcessorFactory>;

// Puts the prefix in front of the message and keeps err as the cause, so the original error stays
// attached.
Error InvalidConfig(const Error& err) {
  return WithCause("invalid config for \"transform\" processor " + err.Message(), err);
}

// The processor changes batches in place.
std::vector<processorhelper::Option> Options() {
  // Shared by all four signals, since each of them edits the batch it receives.
  return {processorhelper::WithCapabilities(consumer::Capabilities{.MutatesData = true})};
}

// Config::Validate sees only the Config, not the factory, so the tables travel inside it. A table
// left out here would make validation parse with an empty one while creation still used the full
// one from the record; a new table therefore needs a line here as well as in
// NewFactoryWithOptions.
component::ConfigPtr CreateDefaultConfig(const TransformProcessorFactory& f) {
  Config cfg;
  cfg.data_point_functions = f.data_point_functions;
  cfg.exemplar_functions = f.exemplar_functions;
  cfg.log_functions = f.log_functions;
  cfg.metric_functions = f.metric_functions;
  cfg.span_event_functions = f.span_event_functions;
  cfg.span_functions = f.span_functions;
  cfg.profile_functions = f.profile_functions;
  return confmap::NewConfig(std::move(cfg));
}

// The four create functions share these steps: note overridden functions in the debug log, build
// the processor, return a build failure through InvalidConfig, and hand a callback over the
// finished processor to the helper. cfg must hold a transformprocessor::Config.
Result<std::shared_ptr<processor::Traces>> CreateTraces(const FactoryPtr& f, const Context& ctx,
                                                        const processor::Settings& set,
                                                        const component::ConfigPtr& cfg,
                                                        std::shared_ptr<consumer::Traces> next) {
  const Config& c = confmap::ConfigAs<Config>(*cfg);
  // Logged when at least one of the two tables was overridden; the fields tell which.
  if (f->default_span_event_functions_overridden || f->default_span_functions_overridden) {
    set.Logger.Debug("non-default KTL trace functions have been registered in the \"transform\" processor",
                     log::Bool("span", f->default_span_functions_overridden),
                     log::Bool("spanevent", f->default_span_event_functions_overridden));
  }
  // Statements and error mode come from the configuration, but the functions come from the factory
  // record and not from the copies in c.
  auto p = NewTracesProcessor(c.TraceStatements, c.ErrorMode.mode(), f->span_functions, f->span_event_functions, set);
  if (!p.ok()) return InvalidConfig(p.error());
  // The callback captures this pointer, so the processor lives as long as the callback does. It is
  // const because all calls work on the same object.
  auto shared = std::make_shared<const TracesProcessor>(std::move(*p));
  // Inside the callback, c is the context of the call and hides the Config of the same name. The
  // batch arrives as a const reference, yet Process changes the data behind it, hence the
  // capabilities given by Options().
  return processorhelper::NewTraces(
      ctx, set, cfg, std::move(next),
      [shared](const Context& c, const ptrace::Traces& td) { return shared->Process(c, td); }, Options());
}

Result<std::shared_ptr<processor::Metrics>> CreateMetrics(const FactoryPtr& f, const Context& ctx,
                                                          const processor::Settings& set,
                                                          const component::ConfigPtr& cfg,
                                                          std::shared_ptr<consumer::Metrics> next) {
  const Config& c = confmap::ConfigAs<Config>(*cfg);
  // Metric statements can run on three contexts with a table each, so any one of the three flags
  // triggers the message.
  if (f->default_data_point_functions_overridden || f->default_exemplar_functions_overridden ||
      f->default_metric_functions_overridden) {
    set.Logger.Debug("non-default KTL metric functions have been registered in the \"transform\" processor",
                     log::Bool("datapoint", f->default_data_point_functions_overridden),
                     log::Bool("exemplar", f->default_exemplar_functions_overridden),
                     log::Bool("metric", f->default_metric_functions_overridden));
  }
  auto p = NewMetricsProcessor(c.MetricStatements, c.ErrorMode.mode(), f->metric_functions, f->data_point_functions,
                               f->exemplar_functions, set);
  if (!p.ok()) return InvalidConfig(p.error());
  auto shared = std::make_shared<const MetricsProcessor>(std::move(*p));
  return processorhelper::NewMetrics(
      ctx, set, cfg, std::move(next),
      [shared](const Context& c, const pmetric::Metrics& md) { return shared->Process(c, md); }, Options());
}

Result<std::shared_ptr<processor::Logs>> CreateLogs(const FactoryPtr& f, const Context& ctx,
                                                    const processor::Settings& set, const component::ConfigPtr& cfg,
                                                    std::shared_ptr<consumer::Logs> next) {
  const Config& c = confmap::ConfigAs<Config>(*cfg);
  // Logs have a single table, so inside this branch the flag is known to be set and is logged as a
  // constant.
  if (f->default_log_functions_overridden) {
    set.Logger.Debug("non-default KTL log functions have been registered in the \"transform\" processor",
                     log::Bool("log", true));
  }
  // Logs are the only signal that takes FlattenData. Config::Validate ties that setting to its
  // feature gate; this function passes it on as it stands.
  auto p = logs::NewProcessor(c.LogStatements, c.ErrorMode.mode(), c.FlattenData, f->log_functions, set);
  if (!p.ok()) return InvalidConfig(p.error());
  auto shared = std::make_shared<const logs::Processor>(std::move(*p));
  return processorhelper::NewLogs(
      ctx, set, cfg, std::move(next),
      [shared](const Context& c, const plog::Logs& ld) { return shared->ProcessLogs(c, ld); }, Options());
}

// Same steps as for the other signals, but through the xprocessor, xconsumer and xprocessorhelper
// types.
Result<std::shared_ptr<xprocessor::Profiles>> CreateProfiles(const FactoryPtr& f, const Context& ctx,
                                                             const processor::Settings& set,
                                                             const component::ConfigPtr& cfg,
                                                             std::shared_ptr<xconsumer::Profiles> next) {
  const Config& c = confmap::ConfigAs<Config>(*cfg);
  if (f->default_profile_functions_overridden) {
    set.Logger.Debug("non-default KTL profile functions have been registered in the \"transform\" processor",
                     log::Bool("profile", true));
  }
  auto p = profiles::NewProcessor(c.ProfileStatements, c.ErrorMode.mode(), f->profile_functions, set);
  if (!p.ok()) return InvalidConfig(p.error());
  auto shared = std::make_shared<const profiles::Processor>(std::move(*p));
  return xprocessorhelper::NewProfiles(
      ctx, set, cfg, std::move(next),
      [shared](const Context& c, const pprofile::Profiles& pd) { return shared->ProcessProfiles(c, pd); }, Options());
}

}  // namespace

std::shared_ptr<xprocessor::Factory> NewFactory() { return NewFactoryWithOptions({}); }

// Options run in the given order on a record that already holds the defaults, so an option can add
// to a table or replace it, and a later one sees what earlier ones did.
std::shared_ptr<xprocessor::Factory> NewFactoryWithOptions(const std::vector<FactoryOption>& options) {
  // Registers the gates before any configuration is checked.
  (void)metadata::DefaultErrorModeIgnoreFeatureGate();
  (void)metadata::FlattenLogsFeatureGate();
  // Filled before the options run; assigning the defaults afterwards would wipe out their changes.
  TransformProcessorFactory record;
  record.data_point_functions = DataPointFunctions();
  record.exemplar_functions = ExemplarFunctions();
  record.log_functions = LogFunctions();
  record.metric_functions = MetricFunctions();
  record.span_event_functions = SpanEventFunctions();
  record.span_functions = SpanFunctions();
  record.profile_functions = ProfileFunctions();
  for (const FactoryOption& o : options) o(record);
  // From here on the record is read-only. Each lambda below holds its own copy of the pointer,
  // which keeps the record alive after this function returns.
  const FactoryPtr f = std::make_shared<const TransformProcessorFactory>(std::move(record));
  // The default configuration is built anew on each call, so decoding into one Config does not
  // alter the record.
  return xprocessor::NewFactory(
      metadata::Type(), [f] { return CreateDefaultConfig(*f); },
      {
          xprocessor::WithLogs(
              [f](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
                  std::shared_ptr<consumer::Logs> next) { return CreateLogs(f, ctx, set, cfg, std::move(next)); },
              metadata::kLogsStability),
          xprocessor::WithTraces(
              [f](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
                  std::shared_ptr<consumer::Traces> next) { return CreateTraces(f, ctx, set, cfg, std::move(next)); },
              metadata::kTracesStability),
          xprocessor::WithMetrics(
              [f](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
                  std::shared_ptr<consumer::Metrics> next) { return CreateMetrics(f, ctx, set, cfg, std::move(next)); },
              metadata::kMetricsStability),
          xprocessor::WithProfiles(
              [f](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
                  std::shared_ptr<xconsumer::Profiles> next) {
                return CreateProfiles(f, ctx, set, cfg, std::move(next));
              },
              metadata::kProfilesStability),
      });
}

}  // namespace kes::transformprocessor
