/*
 * Plugs the authenticator into the extension framework: NewFactory hands over the type name, the
 * default configuration and Create, which builds a ClientAuthenticator from the decoded
 * configuration.
 */
#include "collection/extension/oauth2clientauthextension/factory.h"

#include "collection/extension/oauth2clientauthextension/client_authenticator.h"
#include "collection/extension/oauth2clientauthextension/config.h"
#include "collection/extension/oauth2clientauthextension/internal/metadata/metadata.h"

namespace kes::oauth2clientauthextension {

namespace {

Result<std::shared_ptr<extension::Extension>> Create(const Context&, const extension::Settings& set,
                                                     const component::ConfigPtr& cfg) {
  // No clock is passed, so the authenticator runs on real time. A bad grant, key file or TLS
  // setting shows up here as the error of Create.
  auto auth = NewClientAuthenticator(confmap::ConfigAs<Config>(*cfg), set.Logger);
  if (!auth.ok()) return auth.error();
  return std::shared_ptr<extension::Extension>(std::move(*auth));
}

}  // namespace

component::ConfigPtr CreateDefaultConfig() {
  Config cfg;
  // ExpiryBuffer already has its five minutes from the member initializer.
  cfg.TLS = configtls::NewDefaultClientConfig();
  return confmap::NewConfig(std::move(cfg));
}

std::shared_ptr<extension::Factory> NewFactory() {
  return extension::NewFactory(metadata::Type(), CreateDefaultConfig, Create, metadata::kExtensionStability);
}

}  // namespace kes::oauth2clientauthextension
