/*
 * Builds the extension's factory from the type and stability in metadata, the default Config and a
 * creation callback. The callback makes a shared constant Config of its own from the given
 * configuration and passes it to LocalFileStorage::New, whose error is returned unchanged.
 */
#include "collection/extension/storage/filestorage/factory.h"

#include "collection/extension/storage/filestorage/config.h"
#include "collection/extension/storage/filestorage/file_storage.h"
#include "collection/extension/storage/filestorage/internal/metadata/metadata.h"

namespace kes::filestorage {

component::ConfigPtr CreateDefaultConfig() { return confmap::NewConfig(Config{}); }

std::shared_ptr<extension::Factory> NewFactory() {
  return extension::NewFactory(
      metadata::Type(), CreateDefaultConfig,
      [](const Context&, const extension::Settings& set,
         const component::ConfigPtr& cfg) -> Result<std::shared_ptr<extension::Extension>> {
        auto ext = LocalFileStorage::New(set.Logger, std::make_shared<const Config>(confmap::ConfigAs<Config>(*cfg)));
        if (!ext.ok()) return ext.error();
        return std::shared_ptr<extension::Extension>(std::move(ext).value());
      },
      metadata::kExtensionStability);
}

}  // namespace kes::filestorage
