// The collector configuration: the decoded form of the resolved document (one map of component
// configurations per kind and the service section), the provider that resolves and decodes it,
// its collector-level checks and its encoding back into a tree.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/confmap/confmap.h"
#include "core/confmap/resolver.h"
#include "core/kescol/settings.h"
#include "core/service/service.h"

namespace kes::kescol {

using ComponentConfigs = std::map<component::ID, component::ConfigPtr>;

struct Config {
  ComponentConfigs Receivers;
  ComponentConfigs Exporters;
  ComponentConfigs Processors;
  ComponentConfigs Connectors;
  ComponentConfigs Extensions;
  service::Config Service;

  // The collector-level checks; the first problem found. Its messages name their own "::" paths.
  Error Validate() const;
};

// The whole validation walk: Validate of the configuration, then every component's configuration
// under "<kind>::<id>" and the service section under "service"; all failures joined one per line,
// each prefixed with the "::" path of the offending key.
Error ValidateConfig(const Config& cfg);

// The configuration written back into a tree (key separator "::"): secrets "[REDACTED]" unless
// opts.OpaqueUnredacted; the service's extension list is left out when empty.
Result<confmap::Conf> MarshalConfig(const Config& cfg, const confmap::MarshalOptions& opts = {});

// Decodes a resolved tree: the component sections through their kinds' factories, the service
// section over the telemetry factory's default configuration. Unknown top-level keys are errors.
Result<Config> unmarshal(const confmap::Conf& conf, const Factories& factories);

// What a resolution gives: the decoded configuration and the resolved tree it came from.
struct ResolvedConfig {
  Config config;
  confmap::Conf conf;
};

class ConfigProvider {
 public:
  // Resolves and decodes: "cannot resolve the configuration: <cause>", "cannot unmarshal the
  // configuration: <cause>".
  Result<ResolvedConfig> GetWithConf(const Context& ctx, const Factories& factories);
  // The merged, not yet expanded tree of the last resolution.
  std::optional<confmap::Conf> UnexpandedConf() const { return map_resolver_->UnexpandedConf(); }
  Error Shutdown(const Context& ctx) { return map_resolver_->Shutdown(ctx); }

 private:
  friend Result<std::unique_ptr<ConfigProvider>> NewConfigProvider(const ConfigProviderSettings& settings);
  explicit ConfigProvider(std::unique_ptr<confmap::Resolver> r) : map_resolver_(std::move(r)) {}
  std::unique_ptr<confmap::Resolver> map_resolver_;
};

// The resolver's creation error unchanged on failure.
Result<std::unique_ptr<ConfigProvider>> NewConfigProvider(const ConfigProviderSettings& settings);

}  // namespace kes::kescol
