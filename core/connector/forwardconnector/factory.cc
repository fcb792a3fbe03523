#include "core/connector/forwardconnector/factory.h"

#include <utility>

#include "core/connector/forwardconnector/forward.h"

namespace kes::forwardconnector {

namespace {

component::ConfigPtr createDefaultConfig() { return confmap::NewConfig(Config{}); }

Result<std::shared_ptr<connector::Traces>> createTracesToTraces(const Context&, const connector::Settings&,
                                                                const component::ConfigPtr&,
                                                                std::shared_ptr<consumer::Traces> next) {
  return std::shared_ptr<connector::Traces>(std::make_shared<forwardTraces>(std::move(next)));
}

Result<std::shared_ptr<connector::Metrics>> createMetricsToMetrics(const Context&, const connector::Settings&,
                                                                   const component::ConfigPtr&,
                                                                   std::shared_ptr<consumer::Metrics> next) {
  return std::shared_ptr<connector::Metrics>(std::make_shared<forwardMetrics>(std::move(next)));
}

Result<std::shared_ptr<connector::Logs>> createLogsToLogs(const Context&, const connector::Settings&,
                                                          const component::ConfigPtr&,
                                                          std::shared_ptr<consumer::Logs> next) {
  return std::shared_ptr<connector::Logs>(std::make_shared<forwardLogs>(std::move(next)));
}

Result<std::shared_ptr<xconnector::Profiles>> createProfilesToProfiles(const Context&, const connector::Settings&,
                                                                       const component::ConfigPtr&,
                                                                       std::shared_ptr<xconsumer::Profiles> next) {
  return std::shared_ptr<xconnector::Profiles>(std::make_shared<forwardProfiles>(std::move(next)));
}

}  // namespace

const component::Type& Type() {
  static const component::Type t = component::MustNewType("forward");
  return t;
}

std::shared_ptr<xconnector::Factory> NewFactory() {
  return xconnector::NewFactory(Type(), createDefaultConfig,
                                {xconnector::WithTracesToTraces(createTracesToTraces, component::StabilityLevelBeta),
                                 xconnector::WithMetricsToMetrics(createMetricsToMetrics, component::StabilityLevelBeta),
                                 xconnector::WithLogsToLogs(createLogsToLogs, component::StabilityLevelBeta),
                                 xconnector::WithProfilesToProfiles(createProfilesToProfiles,
                                                                    component::StabilityLevelAlpha)});
}

}  // namespace kes::forwardconnector
