#include "core/extension/extension.h"

#include "core/pipeline/pipeline.h"

namespace kes::extension {

namespace internal {

class FactoryImpl final : public Factory {
 public:
  FactoryImpl(component::Type type, component::CreateDefaultConfigFunc cdc, CreateFunc create,
              component::StabilityLevel stability)
      : type_(std::move(type)), cdc_(std::move(cdc)), slot_{std::move(create), stability} {}

  component::ConfigPtr CreateDefaultConfig() const override { return cdc_.CreateDefaultConfig(); }
  component::Type Type() const override { return type_; }
  component::Type DeprecatedAlias() const override { return alias_.DeprecatedAlias(); }
  void SetDeprecatedAlias(component::Type alias) override { alias_.SetDeprecatedAlias(std::move(alias)); }

  Result<std::shared_ptr<Extension>> Create(const Context& ctx, const Settings& set,
                                            const component::ConfigPtr& cfg) const override {
    return slot_.Create(*this, pipeline::ErrSignalNotSupported(), ctx, set, cfg);
  }
  component::StabilityLevel Stability() const override { return slot_.level; }

 private:
  component::Type type_;
  component::CreateDefaultConfigFunc cdc_;
  componentalias::AliasStore alias_ = componentalias::NewTypeAliasHolder();
  componentalias::SignalSlot<Extension, Settings> slot_;
};

}  // namespace internal

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    CreateFunc create, component::StabilityLevel stability) {
  return std::make_shared<internal::FactoryImpl>(std::move(type), std::move(create_default_config), std::move(create),
                                                 stability);
}

}  // namespace kes::extension
