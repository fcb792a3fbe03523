/*
 * Connects the headers setter to the extension framework: the factory supplies a default
 * configuration and turns a filled one into a running extension's object, passing on construction
 * errors.
 */
#include "collection/extension/headerssetterextension/factory.h"

#include "collection/extension/headerssetterextension/config.h"
#include "collection/extension/headerssetterextension/headers_setter.h"
#include "collection/extension/headerssetterextension/internal/metadata/metadata.h"

namespace kes::headerssetterextension {

namespace {

Result<std::shared_ptr<extension::Extension>> Create(const Context&, const extension::Settings& set,
                                                     const component::ConfigPtr& cfg) {
  // A missing configuration travels on as a null pointer, which NewHeadersSetterExtension answers
  // with an error.
  auto ext = NewHeadersSetterExtension(cfg ? &confmap::ConfigAs<Config>(*cfg) : nullptr, set.Logger);
  if (!ext.ok()) return ext.error();
  // The concrete pointer is converted to the base type the factory signature asks for.
  return std::shared_ptr<extension::Extension>(std::move(*ext));
}

}  // namespace

component::ConfigPtr CreateDefaultConfig() { return confmap::NewConfig(Config{}); }

std::shared_ptr<extension::Factory> NewFactory() {
  return extension::NewFactory(metadata::Type(), CreateDefaultConfig, Create, metadata::kExtensionStability);
}

}  // namespace kes::headerssetterextension
