#include "core/connector/connector.h"

#include "core/base/text.h"

namespace kes::connector {

Error ErrDataTypes(const component::ID& id, pipeline::Signal from, pipeline::Signal to) {
  const Error& cause = pipeline::ErrSignalNotSupported();
  return WithCause("connector " + text::Quote(id.String()) + " cannot connect from " + std::string(from.String()) +
                       " to " + std::string(to.String()) + ": " + cause.Message(),
                   cause);
}

namespace internal {

struct Record {
  component::Type type;
  component::CreateDefaultConfigFunc create_default_config;
  componentalias::AliasStore alias = componentalias::NewTypeAliasHolder();
  componentalias::SignalSlot<Traces, Settings, std::shared_ptr<consumer::Traces>> traces_to_traces;
  componentalias::SignalSlot<Traces, Settings, std::shared_ptr<consumer::Metrics>> traces_to_metrics;
  componentalias::SignalSlot<Traces, Settings, std::shared_ptr<consumer::Logs>> traces_to_logs;
  componentalias::SignalSlot<Metrics, Settings, std::shared_ptr<consumer::Traces>> metrics_to_traces;
  componentalias::SignalSlot<Metrics, Settings, std::shared_ptr<consumer::Metrics>> metrics_to_metrics;
  componentalias::SignalSlot<Metrics, Settings, std::shared_ptr<consumer::Logs>> metrics_to_logs;
  componentalias::SignalSlot<Logs, Settings, std::shared_ptr<consumer::Traces>> logs_to_traces;
  componentalias::SignalSlot<Logs, Settings, std::shared_ptr<consumer::Metrics>> logs_to_metrics;
  componentalias::SignalSlot<Logs, Settings, std::shared_ptr<consumer::Logs>> logs_to_logs;
};

class FactoryImpl final : public Factory {
 public:
  explicit FactoryImpl(Record r) : r_(std::move(r)) {}

  component::ConfigPtr CreateDefaultConfig() const override { return r_.create_default_config.CreateDefaultConfig(); }
  component::Type Type() const override { return r_.type; }
  component::Type DeprecatedAlias() const override { return r_.alias.DeprecatedAlias(); }
  void SetDeprecatedAlias(component::Type alias) override { r_.alias.SetDeprecatedAlias(std::move(alias)); }

  Result<std::shared_ptr<Logs>> CreateLogsToLogs(const Context& ctx, const Settings& set,
                                                 const component::ConfigPtr& cfg,
                                                 std::shared_ptr<consumer::Logs> next) const override {
    if (!r_.logs_to_logs.create) return ErrDataTypes(set.ID, pipeline::SignalLogs, pipeline::SignalLogs);
    return r_.logs_to_logs.Create(*this, pipeline::ErrSignalNotSupported(), ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<Logs>> CreateLogsToMetrics(const Context& ctx, const Settings& set,
                                                    const component::ConfigPtr& cfg,
                                                    std::shared_ptr<consumer::Metrics> next) const override {
    if (!r_.logs_to_metrics.create) return ErrDataTypes(set.ID, pipeline::SignalLogs, pipeline::SignalMetrics);
    return r_.logs_to_metrics.Create(*this, pipeline::ErrSignalNotSupported(), ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<Logs>> CreateLogsToTraces(const Context& ctx, const Settings& set,
                                                   const component::ConfigPtr& cfg,
                                                   std::shared_ptr<consumer::Traces> next) const override {
    if (!r_.logs_to_traces.create) return ErrDataTypes(set.ID, pipeline::SignalLogs, pipeline::SignalTraces);
    return r_.logs_to_traces.Create(*this, pipeline::ErrSignalNotSupported(), ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<Metrics>> CreateMetricsToLogs(const Context& ctx, const Settings& set,
                                                       const component::ConfigPtr& cfg,
                                                       std::shared_ptr<consumer::Logs> next) const override {
    if (!r_.metrics_to_logs.create) return ErrDataTypes(set.ID, pipeline::SignalMetrics, pipeline::SignalLogs);
    return r_.metrics_to_logs.Create(*this, pipeline::ErrSignalNotSupported(), ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<Metrics>> CreateMetricsToMetrics(const Context& ctx, const Settings& set,
                                                          const component::ConfigPtr& cfg,
                                                          std::shared_ptr<consumer::Metrics> next) const override {
    if (!r_.metrics_to_metrics.create) return ErrDataTypes(set.ID, pipeline::SignalMetrics, pipeline::SignalMetrics);
    return r_.metrics_to_metrics.Create(*this, pipeline::ErrSignalNotSupported(), ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<Metrics>> CreateMetricsToTraces(const Context& ctx, const Settings& set,
                                                         const component::ConfigPtr& cfg,
                                                         std::shared_ptr<consumer::Traces> next) const override {
    if (!r_.metrics_to_traces.create) return ErrDataTypes(set.ID, pipeline::SignalMetrics, pipeline::SignalTraces);
    return r_.metrics_to_traces.Create(*this, pipeline::ErrSignalNotSupported(), ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<Traces>> CreateTracesToLogs(const Context& ctx, const Settings& set,
                                                     const component::ConfigPtr& cfg,
                                                     std::shared_ptr<consumer::Logs> next) const override {
    if (!r_.traces_to_logs.create) return ErrDataTypes(set.ID, pipeline::SignalTraces, pipeline::SignalLogs);
    return r_.traces_to_logs.Create(*this, pipeline::ErrSignalNotSupported(), ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<Traces>> CreateTracesToMetrics(const Context& ctx, const Settings& set,
                                                        const component::ConfigPtr& cfg,
                                                        std::shared_ptr<consumer::Metrics> next) const override {
    if (!r_.traces_to_metrics.create) return ErrDataTypes(set.ID, pipeline::SignalTraces, pipeline::SignalMetrics);
    return r_.traces_to_metrics.Create(*this, pipeline::ErrSignalNotSupported(), ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<Traces>> CreateTracesToTraces(const Context& ctx, const Settings& set,
                                                       const component::ConfigPtr& cfg,
                                                       std::shared_ptr<consumer::Traces> next) const override {
    if (!r_.traces_to_traces.create) return ErrDataTypes(set.ID, pipeline::SignalTraces, pipeline::SignalTraces);
    return r_.traces_to_traces.Create(*this, pipeline::ErrSignalNotSupported(), ctx, set, cfg, std::move(next));
  }
  component::StabilityLevel LogsToLogsStability() const override { return r_.logs_to_logs.level; }
  component::StabilityLevel LogsToMetricsStability() const override { return r_.logs_to_metrics.level; }
  component::StabilityLevel LogsToTracesStability() const override { return r_.logs_to_traces.level; }
  component::StabilityLevel MetricsToLogsStability() const override { return r_.metrics_to_logs.level; }
  component::StabilityLevel MetricsToMetricsStability() const override { return r_.metrics_to_metrics.level; }
  component::StabilityLevel MetricsToTracesStability() const override { return r_.metrics_to_traces.level; }
  component::StabilityLevel TracesToLogsStability() const override { return r_.traces_to_logs.level; }
  component::StabilityLevel TracesToMetricsStability() const override { return r_.traces_to_metrics.level; }
  component::StabilityLevel TracesToTracesStability() const override { return r_.traces_to_traces.level; }

 private:
  Record r_;
};

}  // namespace internal

FactoryOption WithTracesToTraces(CreateTracesToTracesFunc create, component::StabilityLevel stability) {
  return FactoryOption([create = std::move(create), stability](internal::Record& r) {
    r.traces_to_traces.create = create;
    r.traces_to_traces.level = stability;
  });
}

FactoryOption WithTracesToMetrics(CreateTracesToMetricsFunc create, component::StabilityLevel stability) {
  return FactoryOption([create = std::move(create), stability](internal::Record& r) {
    r.traces_to_metrics.create = create;
    r.traces_to_metrics.level = stability;
  });
}

FactoryOption WithTracesToLogs(CreateTracesToLogsFunc create, component::StabilityLevel stability) {
  return FactoryOption([create = std::move(create), stability](internal::Record& r) {
    r.traces_to_logs.create = create;
    r.traces_to_logs.level = stability;
  });
}

FactoryOption WithMetricsToTraces(CreateMetricsToTracesFunc create, component::StabilityLevel stability) {
  return FactoryOption([create = std::move(create), stability](internal::Record& r) {
    r.metrics_to_traces.create = create;
    r.metrics_to_traces.level = stability;
  });
}

FactoryOption WithMetricsToMetrics(CreateMetricsToMetricsFunc create, component::StabilityLevel stability) {
  return FactoryOption([create = std::move(create), stability](internal::Record& r) {
    r.metrics_to_metrics.create = create;
    r.metrics_to_metrics.level = stability;
  });
}

FactoryOption WithMetricsToLogs(CreateMetricsToLogsFunc create, component::StabilityLevel stability) {
  return FactoryOption([create = std::move(create), stability](internal::Record& r) {
    r.metrics_to_logs.create = create;
    r.metrics_to_logs.level = stability;
  });
}

FactoryOption WithLogsToTraces(CreateLogsToTracesFunc create, component::StabilityLevel stability) {
  return FactoryOption([create = std::move(create), stability](internal::Record& r) {
    r.logs_to_traces.create = create;
    r.logs_to_traces.level = stability;
  });
}

FactoryOption WithLogsToMetrics(CreateLogsToMetricsFunc create, component::StabilityLevel stability) {
  return FactoryOption([create = std::move(create), stability](internal::Record& r) {
    r.logs_to_metrics.create = create;
    r.logs_to_metrics.level = stability;
  });
}

FactoryOption WithLogsToLogs(CreateLogsToLogsFunc create, component::StabilityLevel stability) {
  return FactoryOption([create = std::move(create), stability](internal::Record& r) {
    r.logs_to_logs.create = create;
    r.logs_to_logs.level = stability;
  });
}

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options) {
  internal::Record r;
  r.type = std::move(type);
  r.create_default_config = std::move(create_default_config);
  for (const auto& o : options) o.apply(r);
  return std::make_shared<internal::FactoryImpl>(std::move(r));
}

}  // namespace kes::connector
