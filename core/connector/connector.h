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
#include "core/internal/componentalias/kind_factory.h"
#include "core/pipeline/pipeline.h"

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

// One pair of a factory: its create function gets the next consumer of the output signal (a router
// over the pipelines the connector feeds) and returns the instance of the input signal.
template <class Inst, class NextConsumer>
using PairSlot = componentalias::SignalSlot<Inst, Settings, std::shared_ptr<NextConsumer>>;

using CreateTracesToTracesFunc = PairSlot<Traces, consumer::Traces>::Fn;
using CreateTracesToMetricsFunc = PairSlot<Traces, consumer::Metrics>::Fn;
using CreateTracesToLogsFunc = PairSlot<Traces, consumer::Logs>::Fn;
using CreateMetricsToTracesFunc = PairSlot<Metrics, consumer::Traces>::Fn;
using CreateMetricsToMetricsFunc = PairSlot<Metrics, consumer::Metrics>::Fn;
using CreateMetricsToLogsFunc = PairSlot<Metrics, consumer::Logs>::Fn;
using CreateLogsToTracesFunc = PairSlot<Logs, consumer::Traces>::Fn;
using CreateLogsToMetricsFunc = PairSlot<Logs, consumer::Metrics>::Fn;
using CreateLogsToLogsFunc = PairSlot<Logs, consumer::Logs>::Fn;

// "connector %q cannot connect from %s to %s: %w" around pipeline::ErrSignalNotSupported().
Error ErrDataTypes(const component::ID& id, pipeline::Signal from, pipeline::Signal to);

namespace internal {

// What the options set: the nine pairs' create functions and stability levels.
struct Pairs {
  PairSlot<Traces, consumer::Traces> traces_to_traces;
  PairSlot<Traces, consumer::Metrics> traces_to_metrics;
  PairSlot<Traces, consumer::Logs> traces_to_logs;
  PairSlot<Metrics, consumer::Traces> metrics_to_traces;
  PairSlot<Metrics, consumer::Metrics> metrics_to_metrics;
  PairSlot<Metrics, consumer::Logs> metrics_to_logs;
  PairSlot<Logs, consumer::Traces> logs_to_traces;
  PairSlot<Logs, consumer::Metrics> logs_to_metrics;
  PairSlot<Logs, consumer::Logs> logs_to_logs;
};

}  // namespace internal

// The factory of a connector type, made by NewFactory or xconnector::NewFactory.
class Factory : public componentalias::FactoryBase {
 public:
  Factory(component::Type type, component::CreateDefaultConfigFunc create_default_config, internal::Pairs pairs)
      : FactoryBase(std::move(type), std::move(create_default_config)), pairs_(std::move(pairs)) {}

  // Each create: without a create function for the pair ErrDataTypes (before the type check), then
  // the check that the settings' ID has the factory's type or alias, then the create function's
  // result, unchanged.
  Result<std::shared_ptr<Logs>> CreateLogsToLogs(const Context& ctx, const Settings& set,
                                                 const component::ConfigPtr& cfg,
                                                 std::shared_ptr<consumer::Logs> next) const {
    return CreatePair(pairs_.logs_to_logs, pipeline::SignalLogs, pipeline::SignalLogs, ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<Logs>> CreateLogsToMetrics(const Context& ctx, const Settings& set,
                                                    const component::ConfigPtr& cfg,
                                                    std::shared_ptr<consumer::Metrics> next) const {
    return CreatePair(pairs_.logs_to_metrics, pipeline::SignalLogs, pipeline::SignalMetrics, ctx, set, cfg,
                      std::move(next));
  }
  Result<std::shared_ptr<Logs>> CreateLogsToTraces(const Context& ctx, const Settings& set,
                                                   const component::ConfigPtr& cfg,
                                                   std::shared_ptr<consumer::Traces> next) const {
    return CreatePair(pairs_.logs_to_traces, pipeline::SignalLogs, pipeline::SignalTraces, ctx, set, cfg,
                      std::move(next));
  }
  Result<std::shared_ptr<Metrics>> CreateMetricsToLogs(const Context& ctx, const Settings& set,
                                                       const component::ConfigPtr& cfg,
                                                       std::shared_ptr<consumer::Logs> next) const {
    return CreatePair(pairs_.metrics_to_logs, pipeline::SignalMetrics, pipeline::SignalLogs, ctx, set, cfg,
                      std::move(next));
  }
  Result<std::shared_ptr<Metrics>> CreateMetricsToMetrics(const Context& ctx, const Settings& set,
                                                          const component::ConfigPtr& cfg,
                                                          std::shared_ptr<consumer::Metrics> next) const {
    return CreatePair(pairs_.metrics_to_metrics, pipeline::SignalMetrics, pipeline::SignalMetrics, ctx, set, cfg,
                      std::move(next));
  }
  Result<std::shared_ptr<Metrics>> CreateMetricsToTraces(const Context& ctx, const Settings& set,
                                                         const component::ConfigPtr& cfg,
                                                         std::shared_ptr<consumer::Traces> next) const {
    return CreatePair(pairs_.metrics_to_traces, pipeline::SignalMetrics, pipeline::SignalTraces, ctx, set, cfg,
                      std::move(next));
  }
  Result<std::shared_ptr<Traces>> CreateTracesToLogs(const Context& ctx, const Settings& set,
                                                     const component::ConfigPtr& cfg,
                                                     std::shared_ptr<consumer::Logs> next) const {
    return CreatePair(pairs_.traces_to_logs, pipeline::SignalTraces, pipeline::SignalLogs, ctx, set, cfg,
                      std::move(next));
  }
  Result<std::shared_ptr<Traces>> CreateTracesToMetrics(const Context& ctx, const Settings& set,
                                                        const component::ConfigPtr& cfg,
                                                        std::shared_ptr<consumer::Metrics> next) const {
    return CreatePair(pairs_.traces_to_metrics, pipeline::SignalTraces, pipeline::SignalMetrics, ctx, set, cfg,
                      std::move(next));
  }
  Result<std::shared_ptr<Traces>> CreateTracesToTraces(const Context& ctx, const Settings& set,
                                                       const component::ConfigPtr& cfg,
                                                       std::shared_ptr<consumer::Traces> next) const {
    return CreatePair(pairs_.traces_to_traces, pipeline::SignalTraces, pipeline::SignalTraces, ctx, set, cfg,
                      std::move(next));
  }
  component::StabilityLevel LogsToLogsStability() const { return pairs_.logs_to_logs.level; }
  component::StabilityLevel LogsToMetricsStability() const { return pairs_.logs_to_metrics.level; }
  component::StabilityLevel LogsToTracesStability() const { return pairs_.logs_to_traces.level; }
  component::StabilityLevel MetricsToLogsStability() const { return pairs_.metrics_to_logs.level; }
  component::StabilityLevel MetricsToMetricsStability() const { return pairs_.metrics_to_metrics.level; }
  component::StabilityLevel MetricsToTracesStability() const { return pairs_.metrics_to_traces.level; }
  component::StabilityLevel TracesToLogsStability() const { return pairs_.traces_to_logs.level; }
  component::StabilityLevel TracesToMetricsStability() const { return pairs_.traces_to_metrics.level; }
  component::StabilityLevel TracesToTracesStability() const { return pairs_.traces_to_traces.level; }

 protected:
  template <class Inst, class NextConsumer>
  Result<std::shared_ptr<Inst>> CreatePair(const PairSlot<Inst, NextConsumer>& slot, pipeline::Signal from,
                                           pipeline::Signal to, const Context& ctx, const Settings& set,
                                           const component::ConfigPtr& cfg, std::shared_ptr<NextConsumer> next) const {
    if (!slot.create) return ErrDataTypes(set.ID, from, to);
    return slot.Create(*this, pipeline::ErrSignalNotSupported(), ctx, set, cfg, std::move(next));
  }

 private:
  internal::Pairs pairs_;
};

using FactoryOption = componentalias::FactoryOption<internal::Pairs>;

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
