/*
 * Serves a configuration source whose content is the URI itself: Retrieve checks the prefix,
 * parses the rest as YAML and holds no state between calls.
 */
#include "core/confmap/provider/yamlprovider/provider.h"

#include <memory>

namespace kes::yamlprovider {
namespace {

class Provider final : public confmap::Provider {
 public:
  Result<confmap::Retrieved> Retrieve(const Context&, std::string_view uri, const confmap::WatcherFunc&) override {
    if (!uri.starts_with("yaml:")) return confmap::UnsupportedURIError(uri, kSchemeName);
    // The prefix "yaml:" has 5 characters, so "yaml:key: value" is parsed as "key: value".
    return confmap::NewRetrievedFromYAML(uri.substr(5));
  }
  std::string Scheme() const override { return std::string(kSchemeName); }
  Error Shutdown(const Context&) override { return Error(); }
};

}  // namespace

confmap::ProviderFactory NewFactory() {
  return confmap::NewProviderFactory([](const confmap::ProviderSettings&) { return std::make_unique<Provider>(); });
}

}  // namespace kes::yamlprovider
