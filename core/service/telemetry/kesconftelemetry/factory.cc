#include "core/service/telemetry/kesconftelemetry/factory.h"

namespace kes::service::kesconftelemetry {

component::ConfigPtr createDefaultConfig() { return confmap::NewConfig(DefaultConfig()); }

std::shared_ptr<const servicetelemetry::Factory> NewFactory() {
  return servicetelemetry::NewFactory(createDefaultConfig, {
                                                        servicetelemetry::WithCreateResource(createResource),
                                                        servicetelemetry::WithCreateLogger(createLogger),
                                                        servicetelemetry::WithCreateMeterProvider(createMeterProvider),
                                                        servicetelemetry::WithCreateTracerProvider(createTracerProvider),
                                                    });
}

}  // namespace kes::service::kesconftelemetry
