#include "core/processor/xprocessor.h"

#include "core/pipeline/pipeline.h"

namespace kes::xprocessor {

namespace internal {

struct Record {
  componentalias::AliasStore alias = componentalias::NewTypeAliasHolder();
  std::vector<processor::FactoryOption> opts;
  componentalias::SignalSlot<Profiles, processor::Settings, std::shared_ptr<xconsumer::Profiles>> profiles;
};

class FactoryImpl final : public Factory {
 public:
  FactoryImpl(std::shared_ptr<processor::Factory> base, Record r) : base_(std::move(base)), r_(std::move(r)) {}

  component::ConfigPtr CreateDefaultConfig() const override { return base_->CreateDefaultConfig(); }
  component::Type Type() const override { return base_->Type(); }
  component::Type DeprecatedAlias() const override { return r_.alias.DeprecatedAlias(); }
  void SetDeprecatedAlias(component::Type alias) override { r_.alias.SetDeprecatedAlias(std::move(alias)); }

  Result<std::shared_ptr<processor::Traces>> CreateTraces(const Context& ctx, const processor::Settings& set,
                                                          const component::ConfigPtr& cfg,
                                                          std::shared_ptr<consumer::Traces> next) const override {
    return base_->CreateTraces(ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<processor::Metrics>> CreateMetrics(const Context& ctx, const processor::Settings& set,
                                                            const component::ConfigPtr& cfg,
                                                            std::shared_ptr<consumer::Metrics> next) const override {
    return base_->CreateMetrics(ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<processor::Logs>> CreateLogs(const Context& ctx, const processor::Settings& set,
                                                      const component::ConfigPtr& cfg,
                                                      std::shared_ptr<consumer::Logs> next) const override {
    return base_->CreateLogs(ctx, set, cfg, std::move(next));
  }
  Result<std::shared_ptr<Profiles>> CreateProfiles(const Context& ctx, const processor::Settings& set,
                                                   const component::ConfigPtr& cfg,
                                                   std::shared_ptr<xconsumer::Profiles> next) const override {
    // The wrapped base factory has the same type and alias.
    return r_.profiles.Create(*base_, pipeline::ErrSignalNotSupported(), ctx, set, cfg, std::move(next));
  }
  component::StabilityLevel TracesStability() const override { return base_->TracesStability(); }
  component::StabilityLevel MetricsStability() const override { return base_->MetricsStability(); }
  component::StabilityLevel LogsStability() const override { return base_->LogsStability(); }
  component::StabilityLevel ProfilesStability() const override { return r_.profiles.level; }

 private:
  std::shared_ptr<processor::Factory> base_;
  Record r_;
};

}  // namespace internal

FactoryOption WithTraces(processor::CreateTracesFunc create, component::StabilityLevel stability) {
  return FactoryOption(
      [opt = processor::WithTraces(std::move(create), stability)](internal::Record& r) { r.opts.push_back(opt); });
}

FactoryOption WithMetrics(processor::CreateMetricsFunc create, component::StabilityLevel stability) {
  return FactoryOption(
      [opt = processor::WithMetrics(std::move(create), stability)](internal::Record& r) { r.opts.push_back(opt); });
}

FactoryOption WithLogs(processor::CreateLogsFunc create, component::StabilityLevel stability) {
  return FactoryOption(
      [opt = processor::WithLogs(std::move(create), stability)](internal::Record& r) { r.opts.push_back(opt); });
}

FactoryOption WithProfiles(CreateProfilesFunc create, component::StabilityLevel stability) {
  return FactoryOption([create = std::move(create), stability](internal::Record& r) {
    r.profiles.create = create;
    r.profiles.level = stability;
  });
}

FactoryOption WithDeprecatedTypeAlias(component::Type alias) {
  return FactoryOption([alias = std::move(alias)](internal::Record& r) { r.alias.SetDeprecatedAlias(alias); });
}

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options) {
  internal::Record r;
  for (const auto& o : options) o.applyOption(r);
  auto base = processor::NewFactory(std::move(type), std::move(create_default_config), r.opts);
  base->SetDeprecatedAlias(r.alias.DeprecatedAlias());
  return std::make_shared<internal::FactoryImpl>(std::move(base), std::move(r));
}

}  // namespace kes::xprocessor
