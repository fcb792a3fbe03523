#include "core/service/telemetry/kesconftelemetry/factory.h"

namespace kes::service::kesconftelemetry {

component::ConfigPtr createDefaultConfig() { return confmap::NewConfig(DefaultConfig()); }

std::shared_ptr<const telemetry::Factory> NewFactory() {
  return telemetry::NewFactory(createDefaultConfig, {
                                                        telemetry::WithCreateResource(createResource),
                                                        telemetry::WithCreateLogger(createLogger),
                                                        telemetry::WithCreateMeterProvider(createMeterProvider),
                                                        telemetry::WithCreateTracerProvider(createTracerProvider),
                                                    });
}

}  // namespace kes::service::kesconftelemetry
