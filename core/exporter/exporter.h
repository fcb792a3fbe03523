// Exporter factories: one factory per exporter type, holding its default configuration, its
// deprecated alias and, per signal, a create function and a stability level. An exporter is the
// consumer at the end of a pipeline.
#pragma once

#include <memory>
#include <vector>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/component/telemetry.h"
#include "core/consumer/consumer.h"
#include "core/internal/componentalias/componentalias.h"
#include "core/internal/componentalias/signal_slot.h"

namespace kes::xexporter {
class Factory;
}  // namespace kes::xexporter

namespace kes::exporter {

// What a create call gets: the new instance's ID, the telemetry settings (whose fields read as
// fields of Settings) and the build.
struct Settings : component::TelemetrySettings {
  component::ID ID;
  component::BuildInfo BuildInfo;
};

class Traces : public component::Component, public consumer::Traces {};
class Metrics : public component::Component, public consumer::Metrics {};
class Logs : public component::Component, public consumer::Logs {};

using CreateTracesFunc = componentalias::SignalSlot<Traces, Settings>::Fn;
using CreateMetricsFunc = componentalias::SignalSlot<Metrics, Settings>::Fn;
using CreateLogsFunc = componentalias::SignalSlot<Logs, Settings>::Fn;

namespace internal {
struct Record;
class FactoryImpl;
}  // namespace internal

// The factory contract of the kind. Only NewFactory here and xexporter::NewFactory make one.
class Factory : public component::Factory, public componentalias::TypeAliasHolder {
 public:
  virtual Result<std::shared_ptr<Traces>> CreateTraces(const Context& ctx, const Settings& set,
                                                       const component::ConfigPtr& cfg) const = 0;
  virtual Result<std::shared_ptr<Metrics>> CreateMetrics(const Context& ctx, const Settings& set,
                                                         const component::ConfigPtr& cfg) const = 0;
  virtual Result<std::shared_ptr<Logs>> CreateLogs(const Context& ctx, const Settings& set,
                                                   const component::ConfigPtr& cfg) const = 0;
  virtual component::StabilityLevel TracesStability() const = 0;
  virtual component::StabilityLevel MetricsStability() const = 0;
  virtual component::StabilityLevel LogsStability() const = 0;

 private:
  Factory() = default;
  friend class internal::FactoryImpl;
  friend class xexporter::Factory;
};

class FactoryOption {
 public:
  explicit FactoryOption(std::function<void(internal::Record&)> fn) : fn_(std::move(fn)) {}
  void applyOption(internal::Record& r) const { fn_(r); }

 private:
  std::function<void(internal::Record&)> fn_;
};

FactoryOption WithTraces(CreateTracesFunc create, component::StabilityLevel stability);
FactoryOption WithMetrics(CreateMetricsFunc create, component::StabilityLevel stability);
FactoryOption WithLogs(CreateLogsFunc create, component::StabilityLevel stability);

// Options apply in order; a later option for the same signal wins. Nothing is validated.
std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options = {});

}  // namespace kes::exporter
