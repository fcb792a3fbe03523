/*
 * Creates the legacy or the component-status health check, depending on the feature gate. With the
 * gate on, a purely legacy configuration is first translated into an HTTP section, so that
 * existing setups keep their endpoint and path.
 */
#include "collection/extension/healthcheckextension/factory.h"

#include "collection/extension/healthcheckextension/config.h"
#include "collection/extension/healthcheckextension/internal/metadata/metadata.h"
#include "collection/extension/healthcheckextension/legacy_health_check.h"
#include "collection/internal/healthcheck/health_check_extension.h"

namespace kes::healthcheckextension {

namespace {

constexpr std::string_view kMigrationURL =
    "https://github.com/kescol/kescol/blob/main/collection/extension/healthcheckextension/README.md";

Result<std::shared_ptr<extension::Extension>> CreateExtension(const Context& ctx, const extension::Settings& set,
                                                              const component::ConfigPtr& base) {
  // A copy, so the changes below leave the caller's configuration as it was.
  healthcheck::Config cfg = confmap::ConfigAs<Config>(*base).Core;
  if (!metadata::UseComponentStatusFeatureGate().IsEnabled()) {
    return std::shared_ptr<extension::Extension>(std::make_shared<LegacyHealthCheckExtension>(cfg, set));
  }
  cfg.Legacy.UseV2 = true;
  // One section is enough to count as the new format. With only grpc set, no HTTP section is made
  // up and no HTTP service runs.
  if (!cfg.HTTP.HasValue() && !cfg.GRPC.HasValue()) {
    set.Logger.Warn(
        "Feature gate enabled but using legacy config format. Please migrate to v2 config format (http/grpc "
        "fields). See: " +
        std::string(kMigrationURL));
    healthcheck::HTTPConfig http;
    http.ServerConfig = cfg.Legacy.ServerConfig;
    // The status answers on the legacy path, while the configuration page stays off: with path
    // /hc, /hc responds and /config gives 404.
    http.Status = healthcheck::PathConfig{true, cfg.Legacy.Path, false};
    http.Config = healthcheck::PathConfig{false, "/config", false};
    cfg.HTTP = configoptional::Optional<healthcheck::HTTPConfig>::Some(std::move(http));
  }
  auto ext = healthcheck::HealthCheckExtension::New(ctx, cfg, set);
  if (!ext.ok()) return ext.error();
  return std::shared_ptr<extension::Extension>(std::move(ext).value());
}

}  // namespace

component::ConfigPtr CreateDefaultConfig() { return confmap::NewConfig(Config{healthcheck::NewDefaultConfig()}); }

std::shared_ptr<extension::Factory> NewFactory() {
  return extension::NewFactory(metadata::Type(), CreateDefaultConfig, CreateExtension, metadata::kExtensionStability);
}

}  // namespace kes::healthcheckextension
