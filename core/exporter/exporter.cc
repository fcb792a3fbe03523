#include "core/exporter/exporter.h"

#include "core/pipeline/pipeline.h"

namespace kes::exporter {

namespace internal {

struct Record {
  component::Type type;
  component::CreateDefaultConfigFunc create_default_config;
  componentalias::AliasStore alias = componentalias::NewTypeAliasHolder();
  componentalias::SignalSlot<Traces, Settings> traces;
  componentalias::SignalSlot<Metrics, Settings> metrics;
  componentalias::SignalSlot<Logs, Settings> logs;
};

class FactoryImpl final : public Factory {
 public:
  explicit FactoryImpl(Record r) : r_(std::move(r)) {}

  component::ConfigPtr CreateDefaultConfig() const override { return r_.create_default_config.CreateDefaultConfig(); }
  component::Type Type() const override { return r_.type; }
  component::Type DeprecatedAlias() const override { return r_.alias.DeprecatedAlias(); }
  void SetDeprecatedAlias(component::Type alias) override { r_.alias.SetDeprecatedAlias(std::move(alias)); }

  Result<std::shared_ptr<Traces>> CreateTraces(const Context& ctx, const Settings& set,
                                               const component::ConfigPtr& cfg) const override {
    return r_.traces.Create(*this, pipeline::ErrSignalNotSupported(), ctx, set, cfg);
  }
  Result<std::shared_ptr<Metrics>> CreateMetrics(const Context& ctx, const Settings& set,
                                                 const component::ConfigPtr& cfg) const override {
    return r_.metrics.Create(*this, pipeline::ErrSignalNotSupported(), ctx, set, cfg);
  }
  Result<std::shared_ptr<Logs>> CreateLogs(const Context& ctx, const Settings& set,
                                           const component::ConfigPtr& cfg) const override {
    return r_.logs.Create(*this, pipeline::ErrSignalNotSupported(), ctx, set, cfg);
  }
  component::StabilityLevel TracesStability() const override { return r_.traces.level; }
  component::StabilityLevel MetricsStability() const override { return r_.metrics.level; }
  component::StabilityLevel LogsStability() const override { return r_.logs.level; }

 private:
  Record r_;
};

}  // namespace internal

FactoryOption WithTraces(CreateTracesFunc create, component::StabilityLevel stability) {
  return FactoryOption([create = std::move(create), stability](internal::Record& r) {
    r.traces.create = create;
    r.traces.level = stability;
  });
}

FactoryOption WithMetrics(CreateMetricsFunc create, component::StabilityLevel stability) {
  return FactoryOption([create = std::move(create), stability](internal::Record& r) {
    r.metrics.create = create;
    r.metrics.level = stability;
  });
}

FactoryOption WithLogs(CreateLogsFunc create, component::StabilityLevel stability) {
  return FactoryOption([create = std::move(create), stability](internal::Record& r) {
    r.logs.create = create;
    r.logs.level = stability;
  });
}

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options) {
  internal::Record r;
  r.type = std::move(type);
  r.create_default_config = std::move(create_default_config);
  for (const auto& o : options) o.applyOption(r);
  return std::make_shared<internal::FactoryImpl>(std::move(r));
}

}  // namespace kes::exporter
