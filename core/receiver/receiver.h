// Receiver factories: one factory per receiver type, holding its default configuration, its deprecated
// alias and, per signal, a create function and a stability level. A receiver pushes what it
// receives into the next consumer it was created with.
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

namespace kes::xreceiver {
class Factory;
}  // namespace kes::xreceiver

namespace kes::receiver {

// What a create call gets: the new instance's ID, the telemetry settings (whose fields read as
// fields of Settings) and the build.
struct Settings : component::TelemetrySettings {
  component::ID ID;
  component::BuildInfo BuildInfo;
};

class Traces : public component::Component {};
class Metrics : public component::Component {};
class Logs : public component::Component {};

using CreateTracesFunc = componentalias::SignalSlot<Traces, Settings, std::shared_ptr<consumer::Traces>>::Fn;
using CreateMetricsFunc = componentalias::SignalSlot<Metrics, Settings, std::shared_ptr<consumer::Metrics>>::Fn;
using CreateLogsFunc = componentalias::SignalSlot<Logs, Settings, std::shared_ptr<consumer::Logs>>::Fn;

namespace internal {
struct Record;
class FactoryImpl;
}  // namespace internal

// The factory contract of the kind. Only NewFactory here and xreceiver::NewFactory make one.
class Factory : public component::Factory, public componentalias::TypeAliasHolder {
 public:
  virtual Result<std::shared_ptr<Traces>> CreateTraces(const Context& ctx, const Settings& set,
                                                       const component::ConfigPtr& cfg,
                                                       std::shared_ptr<consumer::Traces> next) const = 0;
  virtual Result<std::shared_ptr<Metrics>> CreateMetrics(const Context& ctx, const Settings& set,
                                                         const component::ConfigPtr& cfg,
                                                         std::shared_ptr<consumer::Metrics> next) const = 0;
  virtual Result<std::shared_ptr<Logs>> CreateLogs(const Context& ctx, const Settings& set,
                                                   const component::ConfigPtr& cfg,
                                                   std::shared_ptr<consumer::Logs> next) const = 0;
  virtual component::StabilityLevel TracesStability() const = 0;
  virtual component::StabilityLevel MetricsStability() const = 0;
  virtual component::StabilityLevel LogsStability() const = 0;

 private:
  Factory() = default;
  friend class internal::FactoryImpl;
  friend class xreceiver::Factory;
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

}  // namespace kes::receiver
