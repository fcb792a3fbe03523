/*
 * Supplies one create function for each same-signal pair and gathers the four into the connector's
 * factory. A create function ignores its context, settings and config, and wraps the next consumer
 * it receives in the matching forwarding instance, which then holds that consumer by shared
 * pointer for as long as it lives. NewFactory binds these functions to the type and stability
 * levels taken from the metadata header.
 */
#include "core/connector/forwardconnector/factory.h"

#include <utility>

#include "core/connector/forwardconnector/forward.h"
#include "core/connector/forwardconnector/internal/metadata/metadata.h"

namespace kes::forwardconnector {

namespace {

// Config has no fields, so an empty value is enough here; the create functions below take the
// resulting config without reading it.
component::ConfigPtr CreateDefaultConfig() { return confmap::NewConfig(Config{}); }

Result<std::shared_ptr<connector::Traces>> CreateTracesToTraces(const Context&, const connector::Settings&,
                                                                const component::ConfigPtr&,
                                                                std::shared_ptr<consumer::Traces> next) {
  // make_shared yields a pointer to the derived class, so it is converted to the interface pointer
  // first and the Result is built from exactly the type it holds.
  return std::shared_ptr<connector::Traces>(std::make_shared<ForwardTraces>(std::move(next)));
}

Result<std::shared_ptr<connector::Metrics>> CreateMetricsToMetrics(const Context&, const connector::Settings&,
                                                                   const component::ConfigPtr&,
                                                                   std::shared_ptr<consumer::Metrics> next) {
  return std::shared_ptr<connector::Metrics>(std::make_shared<ForwardMetrics>(std::move(next)));
}

Result<std::shared_ptr<connector::Logs>> CreateLogsToLogs(const Context&, const connector::Settings&,
                                                          const component::ConfigPtr&,
                                                          std::shared_ptr<consumer::Logs> next) {
  return std::shared_ptr<connector::Logs>(std::make_shared<ForwardLogs>(std::move(next)));
}

Result<std::shared_ptr<xconnector::Profiles>> CreateProfilesToProfiles(const Context&, const connector::Settings&,
                                                                       const component::ConfigPtr&,
                                                                       std::shared_ptr<xconsumer::Profiles> next) {
  return std::shared_ptr<xconnector::Profiles>(std::make_shared<ForwardProfiles>(std::move(next)));
}

}  // namespace

const component::Type& Type() { return metadata::Type(); }

std::shared_ptr<xconnector::Factory> NewFactory() {
  // Only pairs listed here have a create function. For a pair left out, such as traces to metrics,
  // creation fails and the stability reads as undefined.
  return xconnector::NewFactory(Type(), CreateDefaultConfig,
                                {xconnector::WithTracesToTraces(CreateTracesToTraces, metadata::kTracesToTracesStability),
                                 xconnector::WithMetricsToMetrics(CreateMetricsToMetrics, metadata::kMetricsToMetricsStability),
                                 xconnector::WithLogsToLogs(CreateLogsToLogs, metadata::kLogsToLogsStability),
                                 xconnector::WithProfilesToProfiles(CreateProfilesToProfiles,
                                                                    metadata::kProfilesToProfilesStability)});
}

}  // namespace kes::forwardconnector
