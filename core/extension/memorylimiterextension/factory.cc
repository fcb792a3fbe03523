#include "core/extension/memorylimiterextension/factory.h"

#include <utility>

#include "core/extension/memorylimiterextension/internal/metadata/metadata.h"
#include "core/extension/memorylimiterextension/memorylimiter.h"
#include "core/internal/memorylimiter/config.h"

namespace kes::memorylimiterextension {

namespace {

const component::Type& Type() { return metadata::Type(); }

std::shared_ptr<extension::Factory> MakeFactory(memorylimiter::Hooks hooks) {
  return extension::NewFactory(
      Type(), CreateDefaultConfig,
      [hooks = std::move(hooks)](const Context&, const extension::Settings& set,
                                 const component::ConfigPtr& cfg) -> Result<std::shared_ptr<extension::Extension>> {
        auto ext = NewMemoryLimiterExtension(confmap::ConfigAs<Config>(*cfg), set.Logger, hooks);
        if (!ext.ok()) return ext.error();
        return std::shared_ptr<extension::Extension>(std::move(ext).value());
      },
      metadata::kExtensionStability);
}

}  // namespace

component::ConfigPtr CreateDefaultConfig() { return confmap::NewConfig(memorylimiter::NewDefaultConfig()); }

std::shared_ptr<extension::Factory> NewFactory() { return MakeFactory({}); }

namespace internal {
std::shared_ptr<extension::Factory> NewFactoryWithHooks(memorylimiter::Hooks hooks) {
  return MakeFactory(std::move(hooks));
}
}  // namespace internal

}  // namespace kes::memorylimiterextension
