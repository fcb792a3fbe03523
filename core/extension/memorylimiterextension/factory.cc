#include "core/extension/memorylimiterextension/factory.h"

#include <utility>

#include "core/extension/memorylimiterextension/memorylimiter.h"
#include "core/internal/memorylimiter/config.h"

namespace kes::memorylimiterextension {

namespace {

const component::Type& Type() {
  static const component::Type t = component::MustNewType("memory_limiter");
  return t;
}

std::shared_ptr<extension::Factory> newFactory(memorylimiter::Hooks hooks) {
  return extension::NewFactory(
      Type(), createDefaultConfig,
      [hooks = std::move(hooks)](const Context&, const extension::Settings& set,
                                 const component::ConfigPtr& cfg) -> Result<std::shared_ptr<extension::Extension>> {
        auto ext = newMemoryLimiter(confmap::ConfigAs<memorylimiter::Config>(*cfg), set.Logger, hooks);
        if (!ext.ok()) return ext.error();
        return std::shared_ptr<extension::Extension>(std::move(ext).value());
      },
      component::StabilityLevelBeta);
}

}  // namespace

component::ConfigPtr createDefaultConfig() { return confmap::NewConfig(memorylimiter::NewDefaultConfig()); }

std::shared_ptr<extension::Factory> NewFactory() { return newFactory({}); }

namespace internal {
std::shared_ptr<extension::Factory> NewFactoryWithHooks(memorylimiter::Hooks hooks) {
  return newFactory(std::move(hooks));
}
}  // namespace internal

}  // namespace kes::memorylimiterextension
