// The telemetry factory of the collector: it builds the collector's resource, logger, meter
// provider and tracer provider from the service::telemetry section (Config).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/internal/telemetrysdk/sdkconfig/config.h"
#include "core/internal/telemetrysdk/sdktrace/propagation.h"
#include "core/service/telemetry/factory.h"
#include "core/service/telemetry/kesconftelemetry/config.h"

namespace kes::service::kesconftelemetry {

// The factory with CreateDefaultConfig and the four creators below.
std::shared_ptr<const servicetelemetry::Factory> NewFactory();

// A new Config holding the defaults (DefaultConfig), on every call.
component::ConfigPtr CreateDefaultConfig();

// The creators. cfg always holds a Config.
Result<servicetelemetry::ResourcePtr> CreateResource(const Context& ctx, const servicetelemetry::Settings& set, const component::Config& cfg);
Result<servicetelemetry::LoggerResult> CreateLogger(const Context& ctx, const servicetelemetry::LoggerSettings& set,
                                             const component::Config& cfg);
Result<std::shared_ptr<servicetelemetry::MeterProvider>> CreateMeterProvider(const Context& ctx, const servicetelemetry::MeterSettings& set,
                                                                      const component::Config& cfg);
Result<std::shared_ptr<servicetelemetry::TracerProvider>> CreateTracerProvider(const Context& ctx,
                                                                        const servicetelemetry::TracerSettings& set,
                                                                        const component::Config& cfg);

// The resource configuration that hands the collector's resource (created before) to an SDK
// instance: its attributes in order with their raw values, and the section's schema address.
// Fails with "collector resource must be initialized before creating telemetry providers" without
// a resource.
Result<sdkconfig::Resource> CreateFixedResourceConfig(const ResourceConfigV030& section, const servicetelemetry::ResourcePtr& res);

// A composite of the named propagators in order: "tracecontext", "b3"; any other name fails with
// "unsupported trace propagator".
Result<std::shared_ptr<const sdktrace::TextMapPropagator>> TextMapPropagatorFromConfig(const std::vector<std::string>& names);

}  // namespace kes::service::kesconftelemetry
