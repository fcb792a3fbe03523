#include "core/confmap/provider/envprovider/provider.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "core/base/text.h"

namespace kes::envprovider {
namespace {

bool ValidName(std::string_view n) {
  if (n.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(n[0])) return false;
  for (char c : n) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

class Provider final : public confmap::Provider {
 public:
  explicit Provider(log::Logger logger) : logger_(std::move(logger)) {}

  Result<confmap::Retrieved> Retrieve(const Context&, std::string_view uri, const confmap::WatcherFunc&) override {
    if (!uri.starts_with("env:")) return confmap::UnsupportedURIError(uri, kSchemeName);
    std::string_view rest = uri.substr(4);
    std::string_view name = rest;
    std::optional<std::string_view> def;
    if (size_t sep = rest.find(":-"); sep != std::string_view::npos) {
      name = rest.substr(0, sep);
      def = rest.substr(sep + 2);
    }
    if (!ValidName(name)) {
      return Errorf("environment variable {} has invalid name: must match regex {}", text::Quote(name),
                    kEnvVarNamePattern);
    }
    std::string key(name);
    const char* val = std::getenv(key.c_str());
    std::string chosen;
    if (val != nullptr && *val != '\0') {
      chosen = val;
    } else if (val != nullptr) {
      logger_.Info("Configuration references empty environment variable", log::String("name", key));
    } else if (def && !def->empty()) {
      chosen = std::string(*def);
    } else if (def) {
      return confmap::NewRetrieved(confmap::Value(std::string()));
    } else {
      logger_.Warn("Configuration references unset environment variable", log::String("name", key));
    }
    return confmap::NewRetrievedFromYAML(chosen);
  }

  std::string Scheme() const override { return std::string(kSchemeName); }
  Error Shutdown(const Context&) override { return Error(); }

 private:
  log::Logger logger_;
};

}  // namespace

confmap::ProviderFactory NewFactory() {
  return confmap::NewProviderFactory(
      [](const confmap::ProviderSettings& s) { return std::make_unique<Provider>(s.Logger); });
}

}  // namespace kes::envprovider
