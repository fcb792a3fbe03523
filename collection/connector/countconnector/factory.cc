/*
 * Creates the count connector's instances and describes the connector to the pipeline builder.
 * NewFactory registers one create function per signal, each a thin wrapper that picks the instance
 * type, the interface and the definitions function for the shared Create template. Create parses
 * the definitions first and builds the instance only if that succeeded. In all four cases the next
 * consumer takes metrics, whatever signal comes in.
 */
#include "collection/connector/countconnector/factory.h"

#include <utility>

#include "collection/connector/countconnector/count_connector.h"
#include "collection/connector/countconnector/internal/metadata/metadata.h"
#include "core/confmap/confmap.h"

namespace kes::countconnector {

namespace {

// Builds the signal's definitions (validation has parsed them already) and the instance.
template <class Instance, class Base>
Result<std::shared_ptr<Base>> Create(Result<Definitions> (*definitions)(const Config&,
                                                                        const component::TelemetrySettings&),
                                     const Context& ctx, const connector::Settings& set,
                                     const component::ConfigPtr& cfg, std::shared_ptr<consumer::Metrics> next) {
  // The config is dereferenced unchecked, so the caller must pass a non-null pointer that holds
  // this connector's Config.
  auto defs = definitions(confmap::ConfigAs<Config>(*cfg), set);
  if (!defs.ok()) return defs.error();
  // The definitions are moved into the instance, since Counter keeps only a reference to them and
  // needs them to outlive it. The clock is taken from the context of the create call.
  return std::shared_ptr<Base>(std::make_shared<Instance>(std::move(next), std::move(*defs), ClockFrom(ctx)));
}

// The definitions function must fit the instance type. All four share one signature, so a wrong
// one would still compile, but it would fill the sections of another signal and leave those of
// this one empty.
Result<std::shared_ptr<connector::Traces>> CreateTracesToMetrics(const Context& ctx, const connector::Settings& set,
                                                                 const component::ConfigPtr& cfg,
                                                                 std::shared_ptr<consumer::Metrics> next) {
  return Create<TracesCount, connector::Traces>(NewTracesDefinitions, ctx, set, cfg, std::move(next));
}

Result<std::shared_ptr<connector::Metrics>> CreateMetricsToMetrics(const Context& ctx, const connector::Settings& set,
                                                                   const component::ConfigPtr& cfg,
                                                                   std::shared_ptr<consumer::Metrics> next) {
  return Create<MetricsCount, connector::Metrics>(NewMetricsDefinitions, ctx, set, cfg, std::move(next));
}

Result<std::shared_ptr<connector::Logs>> CreateLogsToMetrics(const Context& ctx, const connector::Settings& set,
                                                             const component::ConfigPtr& cfg,
                                                             std::shared_ptr<consumer::Metrics> next) {
  return Create<LogsCount, connector::Logs>(NewLogsDefinitions, ctx, set, cfg, std::move(next));
}

// Profiles use the interface from xconnector, which is why the factory is built through xconnector
// and not through connector.
Result<std::shared_ptr<xconnector::Profiles>> CreateProfilesToMetrics(const Context& ctx,
                                                                      const connector::Settings& set,
                                                                      const component::ConfigPtr& cfg,
                                                                      std::shared_ptr<consumer::Metrics> next) {
  return Create<ProfilesCount, xconnector::Profiles>(NewProfilesDefinitions, ctx, set, cfg, std::move(next));
}

}  // namespace

const component::Type& Type() { return metadata::Type(); }

// Each call wraps a newly made default, so decoding into one config does not change the next.
component::ConfigPtr CreateDefaultConfig() { return confmap::NewConfig(DefaultConfig()); }

// CreateDefaultConfig is passed as a function, not called here. Each signal pair joins its create
// function to its own stability level; a further pair needs both.
std::shared_ptr<xconnector::Factory> NewFactory() {
  return xconnector::NewFactory(
      Type(), CreateDefaultConfig,
      {xconnector::WithTracesToMetrics(CreateTracesToMetrics, metadata::kTracesToMetricsStability),
       xconnector::WithMetricsToMetrics(CreateMetricsToMetrics, metadata::kMetricsToMetricsStability),
       xconnector::WithLogsToMetrics(CreateLogsToMetrics, metadata::kLogsToMetricsStability),
       xconnector::WithProfilesToMetrics(CreateProfilesToMetrics, metadata::kProfilesToMetricsStability)});
}

}  // namespace kes::countconnector
