// Connector factories: a connector is the exporter of one pipeline and the receiver of another,
// so its factory offers one create function and stability level per pair of signals (input,
// output). This module covers the nine pairs among traces, metrics and logs; xconnector adds the
// pairs that involve profiles.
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
#include "core/pipeline/pipeline.h"

namespace kes::xconnector {
class Factory;
}  // namespace kes::xconnector

namespace kes::connector {

struct Settings : component::TelemetrySettings {
  component::ID ID;
  component::BuildInfo BuildInfo;
};

// A connector instance of its input signal: a component and the consumer at the end of the input
// pipeline.
class Traces : public component::Component, public consumer::Traces {};
class Metrics : public component::Component, public consumer::Metrics {};
class Logs : public component::Component, public consumer::Logs {};

// Create functions get the next consumer of the output signal (a router over the pipelines the
// connector feeds) and return the instance of the input signal.
using CreateTracesToTracesFunc = componentalias::SignalSlot<Traces, Settings, std::shared_ptr<consumer::Traces>>::Fn;
using CreateTracesToMetricsFunc = componentalias::SignalSlot<Traces, Settings, std::shared_ptr<consumer::Metrics>>::Fn;
using CreateTracesToLogsFunc = componentalias::SignalSlot<Traces, Settings, std::shared_ptr<consumer::Logs>>::Fn;
using CreateMetricsToTracesFunc = componentalias::SignalSlot<Metrics, Settings, std::shared_ptr<consumer::Traces>>::Fn;
using CreateMetricsToMetricsFunc =
    componentalias::SignalSlot<Metrics, Settings, std::shared_ptr<consumer::Metrics>>::Fn;
using CreateMetricsToLogsFunc = componentalias::SignalSlot<Metrics, Settings, std::shared_ptr<consumer::Logs>>::Fn;
using CreateLogsToTracesFunc = componentalias::SignalSlot<Logs, Settings, std::shared_ptr<consumer::Traces>>::Fn;
using CreateLogsToMetricsFunc = componentalias::SignalSlot<Logs, Settings, std::shared_ptr<consumer::Metrics>>::Fn;
using CreateLogsToLogsFunc = componentalias::SignalSlot<Logs, Settings, std::shared_ptr<consumer::Logs>>::Fn;

// "connector %q cannot connect from %s to %s: %w" around pipeline::ErrSignalNotSupported().
Error ErrDataTypes(const component::ID& id, pipeline::Signal from, pipeline::Signal to);

namespace internal {
struct Record;
class FactoryImpl;
}  // namespace internal

class Factory : public component::Factory, public componentalias::TypeAliasHolder {
 public:
  virtual Result<std::shared_ptr<Logs>> CreateLogsToLogs(const Context& ctx, const Settings& set,
                                                         const component::ConfigPtr& cfg,
                                                         std::shared_ptr<consumer::Logs> next) const = 0;
  virtual Result<std::shared_ptr<Logs>> CreateLogsToMetrics(const Context& ctx, const Settings& set,
                                                            const component::ConfigPtr& cfg,
                                                            std::shared_ptr<consumer::Metrics> next) const = 0;
  virtual Result<std::shared_ptr<Logs>> CreateLogsToTraces(const Context& ctx, const Settings& set,
                                                           const component::ConfigPtr& cfg,
                                                           std::shared_ptr<consumer::Traces> next) const = 0;
  virtual Result<std::shared_ptr<Metrics>> CreateMetricsToLogs(const Context& ctx, const Settings& set,
                                                               const component::ConfigPtr& cfg,
                                                               std::shared_ptr<consumer::Logs> next) const = 0;
  virtual Result<std::shared_ptr<Metrics>> CreateMetricsToMetrics(const Context& ctx, const Settings& set,
                                                                  const component::ConfigPtr& cfg,
                                                                  std::shared_ptr<consumer::Metrics> next) const = 0;
  virtual Result<std::shared_ptr<Metrics>> CreateMetricsToTraces(const Context& ctx, const Settings& set,
                                                                 const component::ConfigPtr& cfg,
                                                                 std::shared_ptr<consumer::Traces> next) const = 0;
  virtual Result<std::shared_ptr<Traces>> CreateTracesToLogs(const Context& ctx, const Settings& set,
                                                             const component::ConfigPtr& cfg,
                                                             std::shared_ptr<consumer::Logs> next) const = 0;
  virtual Result<std::shared_ptr<Traces>> CreateTracesToMetrics(const Context& ctx, const Settings& set,
                                                                const component::ConfigPtr& cfg,
                                                                std::shared_ptr<consumer::Metrics> next) const = 0;
  virtual Result<std::shared_ptr<Traces>> CreateTracesToTraces(const Context& ctx, const Settings& set,
                                                               const component::ConfigPtr& cfg,
                                                               std::shared_ptr<consumer::Traces> next) const = 0;
  virtual component::StabilityLevel LogsToLogsStability() const = 0;
  virtual component::StabilityLevel LogsToMetricsStability() const = 0;
  virtual component::StabilityLevel LogsToTracesStability() const = 0;
  virtual component::StabilityLevel MetricsToLogsStability() const = 0;
  virtual component::StabilityLevel MetricsToMetricsStability() const = 0;
  virtual component::StabilityLevel MetricsToTracesStability() const = 0;
  virtual component::StabilityLevel TracesToLogsStability() const = 0;
  virtual component::StabilityLevel TracesToMetricsStability() const = 0;
  virtual component::StabilityLevel TracesToTracesStability() const = 0;

 private:
  Factory() = default;
  friend class internal::FactoryImpl;
  friend class xconnector::Factory;
};

class FactoryOption {
 public:
  explicit FactoryOption(std::function<void(internal::Record&)> fn) : fn_(std::move(fn)) {}
  void apply(internal::Record& r) const { fn_(r); }

 private:
  std::function<void(internal::Record&)> fn_;
};

FactoryOption WithTracesToTraces(CreateTracesToTracesFunc create, component::StabilityLevel stability);
FactoryOption WithTracesToMetrics(CreateTracesToMetricsFunc create, component::StabilityLevel stability);
FactoryOption WithTracesToLogs(CreateTracesToLogsFunc create, component::StabilityLevel stability);
FactoryOption WithMetricsToTraces(CreateMetricsToTracesFunc create, component::StabilityLevel stability);
FactoryOption WithMetricsToMetrics(CreateMetricsToMetricsFunc create, component::StabilityLevel stability);
FactoryOption WithMetricsToLogs(CreateMetricsToLogsFunc create, component::StabilityLevel stability);
FactoryOption WithLogsToTraces(CreateLogsToTracesFunc create, component::StabilityLevel stability);
FactoryOption WithLogsToMetrics(CreateLogsToMetricsFunc create, component::StabilityLevel stability);
FactoryOption WithLogsToLogs(CreateLogsToLogsFunc create, component::StabilityLevel stability);

// Options apply in order; a later option for the same pair wins.
std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options = {});

}  // namespace kes::connector
