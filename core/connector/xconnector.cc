#include "core/connector/xconnector.h"

namespace kes::xconnector {

namespace internal {

struct Record {
  componentalias::AliasStore alias = componentalias::NewTypeAliasHolder();
  std::vector<connector::FactoryOption> opts;
  componentalias::SignalSlot<connector::Traces, connector::Settings, std::shared_ptr<xconsumer::Profiles>>
      traces_to_profiles;
  componentalias::SignalSlot<connector::Metrics, connector::Settings, std::shared_ptr<xconsumer::Profiles>>
      metrics_to_profiles;
  componentalias::SignalSlot<connector::Logs, connector::Settings, std::shared_ptr<xconsumer::Profiles>>
      logs_to_profiles;
  componentalias::SignalSlot<Profiles, connector::Settings, std::shared_ptr<xconsumer::Profiles>> profiles_to_profiles;
  componentalias::SignalSlot<Profiles, connector::Settings, std::shared_ptr<consumer::Traces>> profiles_to_traces;
  componentalias::SignalSlot<Profiles, connector::Settings, std::shared_ptr<consumer::Metrics>> profiles_to_metrics;
  componentalias::SignalSlot<Profiles, connector::Settings, std::shared_ptr<consumer::Logs>> profiles_to_logs;
};

class FactoryImpl final : public Factory {
 public:
  FactoryImpl(std::shared_ptr<connector::Factory> base, Record r) : base_(std::move(base)), r_(std::move(r)) {}

  component::ConfigPtr CreateDefaultConfig() const override { return base_->CreateDefaultConfig(); }
  component::Type Type() const override { return base_->Type(); }
  component::Type DeprecatedAlias() const override { return r_.alias.DeprecatedAlias(); }
  void SetDeprecatedAlias(component::Type alias) override { r_.alias.SetDeprecatedAlias(std::move(alias)); }

  Result<std::shared_ptr<connector::Logs>> CreateLogsToLogs(const Context& ctx, const connector::Settings& set,
                                                            const component::ConfigPtr& cfg,
                                                            std::shared_ptr<consumer::Logs> next) const override {
    return base_->CreateLogsToLogs(ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<connector::Logs>> CreateLogsToMetrics(const Context& ctx, const connector::Settings& set,
                                                               const component::ConfigPtr& cfg,
                                                               std::shared_ptr<consumer::Metrics> next) const override {
    return base_->CreateLogsToMetrics(ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<connector::Logs>> CreateLogsToTraces(const Context& ctx, const connector::Settings& set,
                                                              const component::ConfigPtr& cfg,
                                                              std::shared_ptr<consumer::Traces> next) const override {
    return base_->CreateLogsToTraces(ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<connector::Metrics>> CreateMetricsToLogs(const Context& ctx, const connector::Settings& set,
                                                                  const component::ConfigPtr& cfg,
                                                                  std::shared_ptr<consumer::Logs> next) const override {
    return base_->CreateMetricsToLogs(ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<connector::Metrics>> CreateMetricsToMetrics(
      const Context& ctx, const connector::Settings& set, const component::ConfigPtr& cfg,
      std::shared_ptr<consumer::Metrics> next) const override {
    return base_->CreateMetricsToMetrics(ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<connector::Metrics>> CreateMetricsToTraces(
      const Context& ctx, const connector::Settings& set, const component::ConfigPtr& cfg,
      std::shared_ptr<consumer::Traces> next) const override {
    return base_->CreateMetricsToTraces(ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<connector::Traces>> CreateTracesToLogs(const Context& ctx, const connector::Settings& set,
                                                                const component::ConfigPtr& cfg,
                                                                std::shared_ptr<consumer::Logs> next) const override {
    return base_->CreateTracesToLogs(ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<connector::Traces>> CreateTracesToMetrics(
      const Context& ctx, const connector::Settings& set, const component::ConfigPtr& cfg,
      std::shared_ptr<consumer::Metrics> next) const override {
    return base_->CreateTracesToMetrics(ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<connector::Traces>> CreateTracesToTraces(
      const Context& ctx, const connector::Settings& set, const component::ConfigPtr& cfg,
      std::shared_ptr<consumer::Traces> next) const override {
    return base_->CreateTracesToTraces(ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<connector::Logs>> CreateLogsToProfiles(
      const Context& ctx, const connector::Settings& set, const component::ConfigPtr& cfg,
      std::shared_ptr<xconsumer::Profiles> next) const override {
    if (!r_.logs_to_profiles.create)
      return connector::ErrDataTypes(set.ID, pipeline::SignalLogs, pipeline::SignalProfiles);
    // The wrapped base factory has the same type and alias.
    return r_.logs_to_profiles.Create(*base_, pipeline::ErrSignalNotSupported(), ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<connector::Metrics>> CreateMetricsToProfiles(
      const Context& ctx, const connector::Settings& set, const component::ConfigPtr& cfg,
      std::shared_ptr<xconsumer::Profiles> next) const override {
    if (!r_.metrics_to_profiles.create)
      return connector::ErrDataTypes(set.ID, pipeline::SignalMetrics, pipeline::SignalProfiles);
    // The wrapped base factory has the same type and alias.
    return r_.metrics_to_profiles.Create(*base_, pipeline::ErrSignalNotSupported(), ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<Profiles>> CreateProfilesToLogs(const Context& ctx, const connector::Settings& set,
                                                         const component::ConfigPtr& cfg,
                                                         std::shared_ptr<consumer::Logs> next) const override {
    if (!r_.profiles_to_logs.create)
      return connector::ErrDataTypes(set.ID, pipeline::SignalProfiles, pipeline::SignalLogs);
    // The wrapped base factory has the same type and alias.
    return r_.profiles_to_logs.Create(*base_, pipeline::ErrSignalNotSupported(), ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<Profiles>> CreateProfilesToMetrics(const Context& ctx, const connector::Settings& set,
                                                            const component::ConfigPtr& cfg,
                                                            std::shared_ptr<consumer::Metrics> next) const override {
    if (!r_.profiles_to_metrics.create)
      return connector::ErrDataTypes(set.ID, pipeline::SignalProfiles, pipeline::SignalMetrics);
    // The wrapped base factory has the same type and alias.
    return r_.profiles_to_metrics.Create(*base_, pipeline::ErrSignalNotSupported(), ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<Profiles>> CreateProfilesToProfiles(const Context& ctx, const connector::Settings& set,
                                                             const component::ConfigPtr& cfg,
                                                             std::shared_ptr<xconsumer::Profiles> next) const override {
    if (!r_.profiles_to_profiles.create)
      return connector::ErrDataTypes(set.ID, pipeline::SignalProfiles, pipeline::SignalProfiles);
    // The wrapped base factory has the same type and alias.
    return r_.profiles_to_profiles.Create(*base_, pipeline::ErrSignalNotSupported(), ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<Profiles>> CreateProfilesToTraces(const Context& ctx, const connector::Settings& set,
                                                           const component::ConfigPtr& cfg,
                                                           std::shared_ptr<consumer::Traces> next) const override {
    if (!r_.profiles_to_traces.create)
      return connector::ErrDataTypes(set.ID, pipeline::SignalProfiles, pipeline::SignalTraces);
    // The wrapped base factory has the same type and alias.
    return r_.profiles_to_traces.Create(*base_, pipeline::ErrSignalNotSupported(), ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<connector::Traces>> CreateTracesToProfiles(
      const Context& ctx, const connector::Settings& set, const component::ConfigPtr& cfg,
      std::shared_ptr<xconsumer::Profiles> next) const override {
    if (!r_.traces_to_profiles.create)
      return connector::ErrDataTypes(set.ID, pipeline::SignalTraces, pipeline::SignalProfiles);
    // The wrapped base factory has the same type and alias.
    return r_.traces_to_profiles.Create(*base_, pipeline::ErrSignalNotSupported(), ctx, set, cfg, std::move(next));
  }
  component::StabilityLevel LogsToLogsStability() const override { return base_->LogsToLogsStability(); }
  component::StabilityLevel LogsToMetricsStability() const override { return base_->LogsToMetricsStability(); }
  component::StabilityLevel LogsToTracesStability() const override { return base_->LogsToTracesStability(); }
  component::StabilityLevel MetricsToLogsStability() const override { return base_->MetricsToLogsStability(); }
  component::StabilityLevel MetricsToMetricsStability() const override { return base_->MetricsToMetricsStability(); }
  component::StabilityLevel MetricsToTracesStability() const override { return base_->MetricsToTracesStability(); }
  component::StabilityLevel TracesToLogsStability() const override { return base_->TracesToLogsStability(); }
  component::StabilityLevel TracesToMetricsStability() const override { return base_->TracesToMetricsStability(); }
  component::StabilityLevel TracesToTracesStability() const override { return base_->TracesToTracesStability(); }
  component::StabilityLevel LogsToProfilesStability() const override { return r_.logs_to_profiles.level; }
  component::StabilityLevel MetricsToProfilesStability() const override { return r_.metrics_to_profiles.level; }
  component::StabilityLevel ProfilesToLogsStability() const override { return r_.profiles_to_logs.level; }
  component::StabilityLevel ProfilesToMetricsStability() const override { return r_.profiles_to_metrics.level; }
  component::StabilityLevel ProfilesToProfilesStability() const override { return r_.profiles_to_profiles.level; }
  component::StabilityLevel ProfilesToTracesStability() const override { return r_.profiles_to_traces.level; }
  component::StabilityLevel TracesToProfilesStability() const override { return r_.traces_to_profiles.level; }

 private:
  std::shared_ptr<connector::Factory> base_;
  Record r_;
};

}  // namespace internal

FactoryOption WithTracesToTraces(connector::CreateTracesToTracesFunc create, component::StabilityLevel stability) {
  return FactoryOption([opt = connector::WithTracesToTraces(std::move(create), stability)](internal::Record& r) {
    r.opts.push_back(opt);
  });
}

FactoryOption WithTracesToMetrics(connector::CreateTracesToMetricsFunc create, component::StabilityLevel stability) {
  return FactoryOption([opt = connector::WithTracesToMetrics(std::move(create), stability)](internal::Record& r) {
    r.opts.push_back(opt);
  });
}

FactoryOption WithTracesToLogs(connector::CreateTracesToLogsFunc create, component::StabilityLevel stability) {
  return FactoryOption([opt = connector::WithTracesToLogs(std::move(create), stability)](internal::Record& r) {
    r.opts.push_back(opt);
  });
}

FactoryOption WithMetricsToTraces(connector::CreateMetricsToTracesFunc create, component::StabilityLevel stability) {
  return FactoryOption([opt = connector::WithMetricsToTraces(std::move(create), stability)](internal::Record& r) {
    r.opts.push_back(opt);
  });
}

FactoryOption WithMetricsToMetrics(connector::CreateMetricsToMetricsFunc create, component::StabilityLevel stability) {
  return FactoryOption([opt = connector::WithMetricsToMetrics(std::move(create), stability)](internal::Record& r) {
    r.opts.push_back(opt);
  });
}

FactoryOption WithMetricsToLogs(connector::CreateMetricsToLogsFunc create, component::StabilityLevel stability) {
  return FactoryOption([opt = connector::WithMetricsToLogs(std::move(create), stability)](internal::Record& r) {
    r.opts.push_back(opt);
  });
}

FactoryOption WithLogsToTraces(connector::CreateLogsToTracesFunc create, component::StabilityLevel stability) {
  return FactoryOption([opt = connector::WithLogsToTraces(std::move(create), stability)](internal::Record& r) {
    r.opts.push_back(opt);
  });
}

FactoryOption WithLogsToMetrics(connector::CreateLogsToMetricsFunc create, component::StabilityLevel stability) {
  return FactoryOption([opt = connector::WithLogsToMetrics(std::move(create), stability)](internal::Record& r) {
    r.opts.push_back(opt);
  });
}

FactoryOption WithLogsToLogs(connector::CreateLogsToLogsFunc create, component::StabilityLevel stability) {
  return FactoryOption(
      [opt = connector::WithLogsToLogs(std::move(create), stability)](internal::Record& r) { r.opts.push_back(opt); });
}

FactoryOption WithTracesToProfiles(CreateTracesToProfilesFunc create, component::StabilityLevel stability) {
  return FactoryOption([create = std::move(create), stability](internal::Record& r) {
    r.traces_to_profiles.create = create;
    r.traces_to_profiles.level = stability;
  });
}

FactoryOption WithMetricsToProfiles(CreateMetricsToProfilesFunc create, component::StabilityLevel stability) {
  return FactoryOption([create = std::move(create), stability](internal::Record& r) {
    r.metrics_to_profiles.create = create;
    r.metrics_to_profiles.level = stability;
  });
}

FactoryOption WithLogsToProfiles(CreateLogsToProfilesFunc create, component::StabilityLevel stability) {
  return FactoryOption([create = std::move(create), stability](internal::Record& r) {
    r.logs_to_profiles.create = create;
    r.logs_to_profiles.level = stability;
  });
}

FactoryOption WithProfilesToProfiles(CreateProfilesToProfilesFunc create, component::StabilityLevel stability) {
  return FactoryOption([create = std::move(create), stability](internal::Record& r) {
    r.profiles_to_profiles.create = create;
    r.profiles_to_profiles.level = stability;
  });
}

FactoryOption WithProfilesToTraces(CreateProfilesToTracesFunc create, component::StabilityLevel stability) {
  return FactoryOption([create = std::move(create), stability](internal::Record& r) {
    r.profiles_to_traces.create = create;
    r.profiles_to_traces.level = stability;
  });
}

FactoryOption WithProfilesToMetrics(CreateProfilesToMetricsFunc create, component::StabilityLevel stability) {
  return FactoryOption([create = std::move(create), stability](internal::Record& r) {
    r.profiles_to_metrics.create = create;
    r.profiles_to_metrics.level = stability;
  });
}

FactoryOption WithProfilesToLogs(CreateProfilesToLogsFunc create, component::StabilityLevel stability) {
  return FactoryOption([create = std::move(create), stability](internal::Record& r) {
    r.profiles_to_logs.create = create;
    r.profiles_to_logs.level = stability;
  });
}

FactoryOption WithDeprecatedTypeAlias(component::Type alias) {
  return FactoryOption([alias = std::move(alias)](internal::Record& r) { r.alias.SetDeprecatedAlias(alias); });
}

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options) {
  internal::Record r;
  for (const auto& o : options) o.applyOption(r);
  auto base = connector::NewFactory(std::move(type), std::move(create_default_config), r.opts);
  base->SetDeprecatedAlias(r.alias.DeprecatedAlias());
  return std::make_shared<internal::FactoryImpl>(std::move(base), std::move(r));
}

}  // namespace kes::xconnector
