/*
 * Builds the factory through which the extension is made, tying its type and stability to a
 * default configuration and a creation function. Creation only constructs the extension; opening
 * the listener and registering pages wait for its Start.
 */
#include "core/extension/zpagesextension/factory.h"

#include "core/extension/zpagesextension/config.h"
#include "core/extension/zpagesextension/internal/metadata/metadata.h"
#include "core/extension/zpagesextension/zpagesextension.h"

namespace kes::zpagesextension {

namespace {

constexpr const char* kDefaultEndpoint = "localhost:55679";

const component::Type& Type() { return metadata::Type(); }

Result<std::shared_ptr<extension::Extension>> Create(const Context&, const extension::Settings& set,
                                                     const component::ConfigPtr& cfg) {
  return std::shared_ptr<extension::Extension>(NewServer(confmap::ConfigAs<Config>(*cfg), set));
}

}  // namespace

component::ConfigPtr CreateDefaultConfig() {
  Config cfg;
  // Replaces the whole ServerConfig, so the endpoint has to be set after this line or it would be
  // overwritten.
  cfg.ServerConfig = confighttp::NewDefaultServerConfig();
  cfg.ServerConfig.NetAddr.Endpoint = kDefaultEndpoint;
  return confmap::NewConfig(std::move(cfg));
}

std::shared_ptr<extension::Factory> NewFactory() {
  return extension::NewFactory(Type(), CreateDefaultConfig, Create, metadata::kExtensionStability);
}

}  // namespace kes::zpagesextension
