// Builds the SDK's providers from the declarative configuration: a logger provider with its
// processors, a meter provider with its readers (a Prometheus pull reader starts serving while the
// SDK is built) and views, a tracer provider with its processors, limits and sampler, all on the
// configured resource.
#pragma once

#include <memory>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/internal/telemetrysdk/sdkbatch/batch.h"
#include "core/internal/telemetrysdk/sdkconfig/config.h"
#include "core/internal/telemetrysdk/sdklog/sdklog.h"
#include "core/internal/telemetrysdk/sdkmetric/provider.h"
#include "core/internal/telemetrysdk/sdkresource/resource.h"
#include "core/internal/telemetrysdk/sdktrace/sdktrace.h"

namespace kes::sdkconfig {

class SDK {
 public:
  // Providers that record nothing.
  SDK();

  const std::shared_ptr<sdklog::LoggerProvider>& LoggerProvider() const { return logger_provider_; }
  const std::shared_ptr<sdkmetric::MeterProvider>& MeterProvider() const { return meter_provider_; }
  const std::shared_ptr<sdktrace::TracerProvider>& TracerProvider() const { return tracer_provider_; }
  const sdkresource::Resource& Resource() const { return resource_; }

  // Shuts the three providers down (tracer, meter, logger); errors joined.
  Error Shutdown(const Context& ctx) const;

 private:
  friend Result<SDK> NewSDK(const Context&, const SDKConfiguration&, sdkbatch::ErrorHandler);
  std::shared_ptr<sdklog::LoggerProvider> logger_provider_;
  std::shared_ptr<sdkmetric::MeterProvider> meter_provider_;
  std::shared_ptr<sdktrace::TracerProvider> tracer_provider_;
  sdkresource::Resource resource_;
};

// The resource of the configuration: the detected attributes (when detection is configured), then
// the configured attributes over them (deduplicated, the last entry winning, sorted by name), and
// the schema address. Booleans, integers, floating-point numbers and texts keep their kind; any
// other value becomes its text rendering.
Result<sdkresource::Resource> NewResource(const Context& ctx, const Resource& cfg);

// on_error receives the failures of exports that run in the background (periodic readers, batch
// processors); by default they are written to standard error.
Result<SDK> NewSDK(const Context& ctx, const SDKConfiguration& cfg, sdkbatch::ErrorHandler on_error = nullptr);

}  // namespace kes::sdkconfig
