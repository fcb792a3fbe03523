/*
 * Supplies the extension's factory: the type and stability come from the metadata header, the
 * default configuration from a function here, and a creation callback casts the generic
 * configuration back to Config and passes it on with the settings and the clock carried by the
 * context. The callback builds the extension without starting it, so no port is opened here.
 */
#include "collection/extension/jaegerremotesampling/factory.h"

#include <mutex>

#include "collection/extension/jaegerremotesampling/config.h"
#include "collection/extension/jaegerremotesampling/extension.h"
#include "collection/extension/jaegerremotesampling/internal/metadata/metadata.h"

namespace kes::jaegerremotesampling {

component::ConfigPtr CreateDefaultConfig() {
  Config cfg;
  confighttp::ServerConfig http;
  http.NetAddr.Endpoint = "localhost:5778";
  http.NetAddr.Transport = confignet::TransportTypeTCP;
  http.KeepAlivesEnabled = false;
  cfg.HTTP = std::move(http);
  configgrpc::ServerConfig grpc;
  grpc.NetAddr.Endpoint = "localhost:14250";
  grpc.NetAddr.Transport = confignet::TransportTypeTCP;
  cfg.GRPC = std::move(grpc);
  return confmap::NewConfig(cfg);
}

std::shared_ptr<extension::Factory> NewFactory() {
  return extension::NewFactory(
      metadata::Type(), CreateDefaultConfig,
      [](const Context& ctx, const extension::Settings& set,
         const component::ConfigPtr& base) -> Result<std::shared_ptr<extension::Extension>> {
        // The flag is static, so the warning appears once per process, through the logger of
        // whichever extension is created first, however many are configured.
        static std::once_flag warned;
        std::call_once(warned, [&] {
          set.Logger.Warn(
              "jaegerremotesampling extension will deprecate Thrift-gen and replace it with Proto-gen to be "
              "compatible with jaeger 1.42.0 and higher. See "
              "https://github.com/kescol/kescol/issues/jaegerremotesampling-proto-gen for more details.");
        });
        return std::shared_ptr<extension::Extension>(
            NewExtension(confmap::ConfigAs<Config>(*base), set, ClockFrom(ctx)));
      },
      metadata::kExtensionStability);
}

}  // namespace kes::jaegerremotesampling
