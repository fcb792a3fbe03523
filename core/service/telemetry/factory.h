// The contract between the service and whatever configures the collector's own telemetry: a
// factory that creates, in the order the service asks, the collector's resource, its logger, its
// meter provider and its tracer provider from the service::telemetry section. Creators that are
// not installed give an empty resource, a logger that writes nothing and providers that record
// nothing.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/component/telemetry.h"
#include "core/config/configtelemetry/level.h"
#include "core/log/logger.h"
#include "core/telemetryapi/metric.h"
#include "core/telemetryapi/trace.h"
#include "core/internal/telemetrysdk/logcore/logcore.h"
#include "core/internal/telemetrysdk/sdkconfig/config.h"
#include "core/pdata/pcommon/generated_wrappers.h"

namespace kes::service::servicetelemetry {

using ResourcePtr = std::shared_ptr<const pcommon::OwnedResource>;

struct Settings {
  component::BuildInfo BuildInfo;
  // The collector's resource: absent while the resource is being created, set for the later calls.
  ResourcePtr Resource;
};

struct LoggerSettings : Settings {
  // Applied when the logger is built.
  std::vector<logcore::Option> ZapOptions;
  // Builds the logger; the standard build (logcore::Build) when unset.
  logcore::BuildFunc BuildZapLogger;
};

struct MeterSettings : Settings {
  log::Logger Logger;
  // The views that apply at a level when the configuration names none.
  std::function<std::vector<sdkconfig::View>(configtelemetry::Level)> DefaultViews;
};

struct TracerSettings : Settings {
  log::Logger Logger;
};

// The SDK's meter provider as the service holds it: it hands out meters and is shut down once.
class MeterProvider : public kes::telemetry::MeterProvider {
 public:
  virtual Error Shutdown(const Context& ctx) = 0;
};

class TracerProvider : public kes::telemetry::TracerProvider {
 public:
  virtual Error Shutdown(const Context& ctx) = 0;
};

struct LoggerResult {
  log::Logger logger;
  // May be unset.
  component::ShutdownFunc shutdown;
};

using CreateResourceFunc = std::function<Result<ResourcePtr>(const Context&, const Settings&, const component::Config&)>;
using CreateLoggerFunc = std::function<Result<LoggerResult>(const Context&, const LoggerSettings&, const component::Config&)>;
using CreateMeterProviderFunc =
    std::function<Result<std::shared_ptr<MeterProvider>>(const Context&, const MeterSettings&, const component::Config&)>;
using CreateTracerProviderFunc =
    std::function<Result<std::shared_ptr<TracerProvider>>(const Context&, const TracerSettings&, const component::Config&)>;

class FactoryImpl;

// Implementations exist only in this package: NewFactory assembles one from its creators.
class Factory {
 public:
  virtual ~Factory() = default;
  virtual component::ConfigPtr CreateDefaultConfig() const = 0;
  virtual Result<LoggerResult> CreateLogger(const Context& ctx, const LoggerSettings& set,
                                            const component::Config& cfg) const = 0;
  virtual Result<std::shared_ptr<MeterProvider>> CreateMeterProvider(const Context& ctx, const MeterSettings& set,
                                                                     const component::Config& cfg) const = 0;
  virtual Result<ResourcePtr> CreateResource(const Context& ctx, const Settings& set,
                                             const component::Config& cfg) const = 0;
  virtual Result<std::shared_ptr<TracerProvider>> CreateTracerProvider(const Context& ctx, const TracerSettings& set,
                                                                       const component::Config& cfg) const = 0;

 private:
  friend class FactoryImpl;
  Factory() = default;
};

// An option of NewFactory; options apply in order, a later one for the same creator replacing an
// earlier one.
class FactoryOption {
 public:
  explicit FactoryOption(std::function<void(FactoryImpl&)> fn) : fn_(std::move(fn)) {}
  void Apply(FactoryImpl& f) const { fn_(f); }

 private:
  std::function<void(FactoryImpl&)> fn_;
};

FactoryOption WithCreateResource(CreateResourceFunc f);
FactoryOption WithCreateLogger(CreateLoggerFunc f);
FactoryOption WithCreateMeterProvider(CreateMeterProviderFunc f);
FactoryOption WithCreateTracerProvider(CreateTracerProviderFunc f);

std::shared_ptr<const Factory> NewFactory(component::CreateDefaultConfigFunc create_default_config,
                                          const std::vector<FactoryOption>& options = {});

// Providers that record nothing; Shutdown runs the shutdown function when one is given.
std::shared_ptr<MeterProvider> NewNoopMeterProvider(component::ShutdownFunc shutdown = {});
std::shared_ptr<TracerProvider> NewNoopTracerProvider(component::ShutdownFunc shutdown = {});

}  // namespace kes::service::servicetelemetry
