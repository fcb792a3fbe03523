/*
 * Binds this package's default configuration and its four creators into one servicetelemetry
 * factory. CreateDefaultConfig wraps a new DefaultConfig on each call, and the creators later
 * receive that record, decoded or not, as their cfg argument.
 */
#include "core/service/telemetry/kesconftelemetry/factory.h"

namespace kes::service::kesconftelemetry {

component::ConfigPtr CreateDefaultConfig() { return confmap::NewConfig(DefaultConfig()); }

std::shared_ptr<const servicetelemetry::Factory> NewFactory() {
  // Each option sets a different creator, so their order here has no effect.
  return servicetelemetry::NewFactory(CreateDefaultConfig, {
                                                        servicetelemetry::WithCreateResource(CreateResource),
                                                        servicetelemetry::WithCreateLogger(CreateLogger),
                                                        servicetelemetry::WithCreateMeterProvider(CreateMeterProvider),
                                                        servicetelemetry::WithCreateTracerProvider(CreateTracerProvider),
                                                    });
}

}  // namespace kes::service::kesconftelemetry
