/*
 * Builds pprof extensions from a configuration that starts as the localhost default, and turns
 * away one whose endpoint is empty before any extension object exists.
 */
#include "collection/extension/pprofextension/factory.h"

#include "collection/extension/pprofextension/internal/metadata/metadata.h"
#include "collection/extension/pprofextension/pprof_extension.h"

namespace kes::pprofextension {

component::ConfigPtr CreateDefaultConfig() {
  Config cfg;
  cfg.TCPAddr.Endpoint = "localhost:1777";
  return confmap::NewConfig(cfg);
}

std::shared_ptr<extension::Factory> NewFactory() {
  return extension::NewFactory(
      metadata::Type(), CreateDefaultConfig,
      [](const Context&, const extension::Settings& set,
         const component::ConfigPtr& base) -> Result<std::shared_ptr<extension::Extension>> {
        const Config& cfg = confmap::ConfigAs<Config>(*base);
        if (cfg.TCPAddr.Endpoint.empty()) {
          return NewError("\"endpoint\" is required when using the \"pprof\" extension");
        }
        // The extension stores its own copy of the configuration, so cfg, a reference into base,
        // need not outlive this call.
        return std::shared_ptr<extension::Extension>(std::make_shared<PprofExtension>(cfg, set));
      },
      metadata::kExtensionStability);
}

}  // namespace kes::pprofextension
