/*
 * Ties the authenticator's configuration, constructor, type and stability into one factory, which
 * makes a default configuration first and later passes the edited one to Create.
 */
#include "collection/extension/bearertokenauthextension/factory.h"

#include "collection/extension/bearertokenauthextension/bearer_token_auth.h"
#include "collection/extension/bearertokenauthextension/config.h"
#include "collection/extension/bearertokenauthextension/internal/metadata/metadata.h"

namespace kes::bearertokenauthextension {

namespace {

Result<std::shared_ptr<extension::Extension>> Create(const Context&, const extension::Settings& set,
                                                     const component::ConfigPtr& cfg) {
  // cfg must be non-null and hold this package's Config, the type CreateDefaultConfig wraps,
  // because it is dereferenced and read as that type.
  return std::shared_ptr<extension::Extension>(NewBearerTokenAuth(confmap::ConfigAs<Config>(*cfg), set.Logger));
}

}  // namespace

component::ConfigPtr CreateDefaultConfig() { return confmap::NewConfig(Config{}); }

std::shared_ptr<extension::Factory> NewFactory() {
  return extension::NewFactory(metadata::Type(), CreateDefaultConfig, Create, metadata::kExtensionStability);
}

}  // namespace kes::bearertokenauthextension
