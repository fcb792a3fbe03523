/*
 * Builds the processor for each signal from one configuration. Each create function first makes a
 * Redaction of its own, so a bad pattern fails at creation and not when data arrives, and then
 * hands a processorhelper a callback into it. The helper gets the next consumer and the capability
 * flag along with the callback. Logs differ in one setting, which is changed on a private copy of
 * the configuration.
 */
#include "collection/processor/redactionprocessor/factory.h"

#include <utility>

#include "collection/processor/redactionprocessor/internal/metadata/metadata.h"
#include "collection/processor/redactionprocessor/redaction.h"
#include "core/processor/processorhelper/processorhelper.h"

namespace kes::redactionprocessor {

namespace {

using RedactionPtr = std::shared_ptr<const Redaction>;

// Needed because Redaction edits attributes and bodies in place: the flag tells the pipeline that
// this processor must not be given data it shares with other consumers.
std::vector<processorhelper::Option> MutatesData() {
  return {processorhelper::WithCapabilities(consumer::Capabilities{.MutatesData = true})};
}

// The prefix added here is the outermost part of the message; Redaction::New has already named the
// list or component that failed.
Result<RedactionPtr> Build(const Context& ctx, const processor::Settings& set, const Config& cfg) {
  auto r = Redaction::New(ctx, cfg, set.Logger);
  if (!r.ok()) return Wrap(r.error(), "error creating a redaction processor");
  return r;
}

const Config& ConfigOf(const component::ConfigPtr& cfg) { return confmap::ConfigAs<Config>(*cfg); }

}  // namespace

component::ConfigPtr CreateDefaultConfig() { return confmap::NewConfig(Config{}); }

std::shared_ptr<processor::Factory> NewFactory() {
  auto create_traces = [](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
                          std::shared_ptr<consumer::Traces> next) -> Result<std::shared_ptr<processor::Traces>> {
    auto r = Build(ctx, set, ConfigOf(cfg));
    if (!r.ok()) return r.error();
    // The callback captures the shared pointer by value, which keeps the Redaction alive for as
    // long as the processor holds the callback.
    return processorhelper::NewTraces(
        ctx, set, cfg, std::move(next),
        [r = *r](const Context& c, const ptrace::Traces& td) { return r->ProcessTraces(c, td); }, MutatesData());
  };
  auto create_metrics = [](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
                           std::shared_ptr<consumer::Metrics> next) -> Result<std::shared_ptr<processor::Metrics>> {
    auto r = Build(ctx, set, ConfigOf(cfg));
    if (!r.ok()) return r.error();
    return processorhelper::NewMetrics(
        ctx, set, cfg, std::move(next),
        [r = *r](const Context& c, const pmetric::Metrics& md) { return r->ProcessMetrics(c, md); }, MutatesData());
  };
  auto create_logs = [](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
                        std::shared_ptr<consumer::Logs> next) -> Result<std::shared_ptr<processor::Logs>> {
    // Logs alone fall back to every kind listing a key when the record names no database system.
    Config logs_cfg = ConfigOf(cfg);
    // Set on the copy, because ConfigOf returns a const reference to the configuration passed in,
    // which the other signals may use too. The helper below still gets the unchanged cfg.
    logs_cfg.DBSanitizer.AllowFallbackWithoutSystem = true;
    auto r = Build(ctx, set, logs_cfg);
    if (!r.ok()) return r.error();
    return processorhelper::NewLogs(
        ctx, set, cfg, std::move(next),
        [r = *r](const Context& c, const plog::Logs& ld) { return r->ProcessLogs(c, ld); }, MutatesData());
  };
  return processor::NewFactory(metadata::Type(), CreateDefaultConfig,
                               {
                                   processor::WithTraces(create_traces, metadata::kTracesStability),
                                   processor::WithMetrics(create_metrics, metadata::kMetricsStability),
                                   processor::WithLogs(create_logs, metadata::kLogsStability),
                               });
}

}  // namespace kes::redactionprocessor
