/*
 * Creates the routing connector's instances for traces, metrics and logs, each routed to pipelines
 * of its own signal. NewFactory registers one create function per signal, and each passes its
 * batch type to the NewConnector template with the settings, the decoded config and the next
 * consumer. The default error mode is settled in CreateDefaultConfig, not when an instance is
 * created.
 */
#include "collection/connector/routingconnector/factory.h"

#include <utility>

#include "collection/connector/routingconnector/config.h"
#include "collection/connector/routingconnector/internal/metadata/metadata.h"
#include "collection/connector/routingconnector/routing_connector.h"
#include "core/confmap/confmap.h"

namespace kes::routingconnector {

namespace {

// Returns a reference into the object cfg points to, so it is valid only while that object lives.
// The pointer must not be null.
const Config& ConfigOf(const component::ConfigPtr& cfg) { return confmap::ConfigAs<Config>(*cfg); }

// The context is unused. The template argument picks the signal, and the consumer type must agree
// with it.
Result<std::shared_ptr<connector::Traces>> CreateTracesToTraces(const Context&, const connector::Settings& set,
                                                                const component::ConfigPtr& cfg,
                                                                std::shared_ptr<consumer::Traces> next) {
  return NewConnector<ptrace::Traces>(set, ConfigOf(cfg), std::move(next));
}

Result<std::shared_ptr<connector::Metrics>> CreateMetricsToMetrics(const Context&, const connector::Settings& set,
                                                                   const component::ConfigPtr& cfg,
                                                                   std::shared_ptr<consumer::Metrics> next) {
  return NewConnector<pmetric::Metrics>(set, ConfigOf(cfg), std::move(next));
}

Result<std::shared_ptr<connector::Logs>> CreateLogsToLogs(const Context&, const connector::Settings& set,
                                                          const component::ConfigPtr& cfg,
                                                          std::shared_ptr<consumer::Logs> next) {
  return NewConnector<plog::Logs>(set, ConfigOf(cfg), std::move(next));
}

}  // namespace

const component::Type& Type() { return metadata::Type(); }

// The gate is read on every call, so a config made earlier keeps its mode when the gate changes.
// An error_mode in the user's configuration replaces this value.
component::ConfigPtr CreateDefaultConfig() {
  Config cfg;
  cfg.ErrorMode =
      ErrorModeValue(metadata::DefaultErrorModeIgnoreFeatureGate().IsEnabled() ? ktl::ErrorMode::Ignore()
                                                                               : ktl::ErrorMode::Propagate());
  return confmap::NewConfig(std::move(cfg));
}

// Passing CreateDefaultConfig as a function delays the gate lookup until a config is asked for; a
// gate set after the factory was built still counts.
std::shared_ptr<connector::Factory> NewFactory() {
  return connector::NewFactory(
      Type(), CreateDefaultConfig,
      {connector::WithTracesToTraces(CreateTracesToTraces, metadata::kTracesToTracesStability),
       connector::WithMetricsToMetrics(CreateMetricsToMetrics, metadata::kMetricsToMetricsStability),
       connector::WithLogsToLogs(CreateLogsToLogs, metadata::kLogsToLogsStability)});
}

}  // namespace kes::routingconnector
