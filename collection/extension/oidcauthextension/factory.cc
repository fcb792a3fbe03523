/*
 * Hands the framework a factory whose default configuration is decoded into and then passed to
 * Create, which only builds the extension; reading key files and contacting providers wait for its
 * Start.
 */
#include "collection/extension/oidcauthextension/factory.h"

#include "collection/extension/oidcauthextension/config.h"
#include "collection/extension/oidcauthextension/internal/metadata/metadata.h"
#include "collection/extension/oidcauthextension/oidc_extension.h"

namespace kes::oidcauthextension {

namespace {

Result<std::shared_ptr<extension::Extension>> Create(const Context&, const extension::Settings& set,
                                                     const component::ConfigPtr& cfg) {
  // ConfigAs needs cfg to hold a Config, the kind CreateDefaultConfig gives out.
  return std::shared_ptr<extension::Extension>(NewOIDCExtension(confmap::ConfigAs<Config>(*cfg), set.Logger));
}

}  // namespace

component::ConfigPtr CreateDefaultConfig() { return confmap::NewConfig(Config{}); }

std::shared_ptr<extension::Factory> NewFactory() {
  return extension::NewFactory(metadata::Type(), CreateDefaultConfig, Create, metadata::kExtensionStability);
}

}  // namespace kes::oidcauthextension
