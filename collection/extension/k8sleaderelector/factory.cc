/*
 * Builds leader election extensions: the creator checks the config's type, makes a Kubernetes
 * client from its API settings, and hands both to the extension with a new holder ID.
 */
#include "collection/extension/k8sleaderelector/factory.h"

#include "collection/extension/k8sleaderelector/internal/metadata/metadata.h"
#include "collection/extension/k8sleaderelector/leader_elector_extension.h"

namespace kes::k8sleaderelector {

component::ConfigPtr CreateDefaultConfig() {
  Config cfg;
  cfg.APIConfig.AuthType = std::string(k8sclient::kAuthTypeServiceAccount);
  // Start refuses timings out of order: the lease must exceed the renew deadline, and the deadline
  // the retry period times a jitter factor. 15, 10 and 2 seconds satisfy both.
  cfg.LeaseDuration = std::chrono::seconds(15);
  cfg.RenewDeadline = std::chrono::seconds(10);
  cfg.RetryPeriod = std::chrono::seconds(2);
  return confmap::NewConfig(cfg);
}

std::shared_ptr<extension::Factory> NewFactory() {
  return extension::NewFactory(
      metadata::Type(), CreateDefaultConfig,
      [](const Context&, const extension::Settings& set,
         const component::ConfigPtr& base) -> Result<std::shared_ptr<extension::Extension>> {
        // A null config and one of another type both end as null here and give the same error.
        const Config* cfg = base ? confmap::TryConfigAs<Config>(*base) : nullptr;
        if (cfg == nullptr) return NewError("invalid config, cannot create extension k8sleaderelector");
        auto client = cfg->MakeClient ? cfg->MakeClient(cfg->APIConfig) : k8sclient::MakeClient(cfg->APIConfig);
        if (!client.ok()) return NewError("failed to create k8s client");
        return std::shared_ptr<extension::Extension>(
            std::make_shared<LeaderElectionExtension>(*cfg, *client, set.Logger, NewLeaseHolderID()));
      },
      metadata::kExtensionStability);
}

}  // namespace kes::k8sleaderelector
