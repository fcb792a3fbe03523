/*
 * Builds the processor factory, whose create functions for traces, metrics, logs and profiles
 * share one cache of resource providers. Creating a processor takes a provider from the cache by
 * component id, wraps it in a ResourceDetectionProcessor and passes that to the helper of the
 * signal. Shutting the processor down is what gives the provider back, through a callback handed
 * over at creation. Processors with the same id therefore share one provider, and so its
 * detectors, for as long as one of them is in use.
 */
#include "collection/processor/resourcedetectionprocessor/factory.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "collection/processor/resourcedetectionprocessor/config.h"
#include "collection/processor/resourcedetectionprocessor/internal/aws/ec2/ec2_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/aws/ecs/ecs_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/aws/elasticbeanstalk/elasticbeanstalk_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/aws/lambda/lambda_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/digitalocean/digitalocean_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/dynatrace/dynatrace_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/env/env_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/heroku/heroku_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/hetzner/hetzner_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/metadata/metadata.h"
#include "collection/processor/resourcedetectionprocessor/internal/oraclecloud/oraclecloud_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/scaleway/scaleway_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/system/system_detector.h"
#include "collection/processor/resourcedetectionprocessor/internal/vultr/vultr_detector.h"
#include "collection/processor/resourcedetectionprocessor/resource_detection_processor.h"
#include "core/log/field.h"
#include "core/processor/processorhelper/processorhelper.h"
#include "core/processor/processorhelper/xprocessorhelper/xprocessorhelper.h"

namespace kes::resourcedetectionprocessor {

namespace {

namespace rd = resourcedetectionprocessor::internal;

// Maps each detector type to the function that creates it. A new detector must be entered here
// before the provider factory can build it by name.
std::map<rd::DetectorType, rd::DetectorFactory> Registry() {
  return {
      {std::string(rd::aws::ec2::kTypeStr), rd::aws::ec2::NewDetector},
      {std::string(rd::aws::ecs::kTypeStr), rd::aws::ecs::NewDetector},
      {std::string(rd::aws::elasticbeanstalk::kTypeStr), rd::aws::elasticbeanstalk::NewDetector},
      {std::string(rd::aws::lambda::kTypeStr), rd::aws::lambda::NewDetector},
      {std::string(rd::digitalocean::DigitalOceanDetector::kTypeStr), rd::digitalocean::NewDetector},
      {std::string(rd::dynatrace::kTypeStr), rd::dynatrace::NewDetector},
      {std::string(rd::env::kTypeStr), rd::env::NewDetector},
      {std::string(rd::heroku::kTypeStr), rd::heroku::NewDetector},
      {std::string(rd::hetzner::HetznerDetector::kTypeStr), rd::hetzner::NewDetector},
      {std::string(rd::oraclecloud::kTypeStr), rd::oraclecloud::NewDetector},
      {std::string(rd::scaleway::ScalewayDetector::kTypeStr), rd::scaleway::NewDetector},
      {std::string(rd::system::kTypeStr), rd::system::NewDetector},
      {std::string(rd::vultr::kTypeStr), rd::vultr::NewDetector},
  };
}

// The result is a view into the argument, so the argument must outlive it. A text of blanks only
// becomes empty.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The providers by component id. A provider stays while any processor built over it is not shut
// down; the shutdown of its last one removes it, so a later creation builds a fresh provider.
class ProviderCache : public std::enable_shared_from_this<ProviderCache> {
 public:
  ProviderCache(std::shared_ptr<rd::ResourceProviderFactory> registry, rd::RetryWait wait)
      : registry_(std::move(registry)), wait_(std::move(wait)) {}

  // Runs once for each signal, so a configuration with deprecated flags used in three pipelines'
  // signals logs the warning for each processor created. The warning changes nothing else:
  // creation goes on with the same configuration.
  Result<std::shared_ptr<ResourceDetectionProcessor>> NewProcessor(const processor::Settings& set,
                                                                   const component::ConfigPtr& cfg_ptr) {
    const Config& cfg = confmap::ConfigAs<Config>(*cfg_ptr);
    if (auto affected = DeprecatedPerDetectorFlags(cfg); !affected.empty()) {
      set.Logger.Warn(
          "per-detector fail_on_missing_metadata fields are deprecated; use the top-level fail_on_missing_metadata "
          "instead",
          log::Strings("affected_detectors", affected));
    }
    auto provider = Acquire(set, cfg);
    // A failed Acquire has counted no user, so there is nothing to release on this path.
    if (!provider.ok()) return provider.error();
    // The callback holds the cache weakly: a processor does not keep the cache alive, and a
    // shutdown after the cache is gone does nothing.
    std::weak_ptr<ProviderCache> weak = weak_from_this();
    std::shared_ptr<rd::ResourceProvider> p = *provider;
    const component::ID id = set.ID;
    // The raw pointer in the callback serves only as an identity for Release to compare; ownership
    // goes to the processor through p.
    return std::make_shared<ResourceDetectionProcessor>(p, cfg.Override, cfg.ClientConfig, cfg.RefreshInterval, set,
                                                        [weak, id, raw = p.get()] {
                                                          if (auto cache = weak.lock()) cache->Release(id, raw);
                                                        });
  }

 private:
  // A provider and the number of processors created over it and not yet released. An entry in the
  // map has at least one user.
  struct Entry {
    std::shared_ptr<rd::ResourceProvider> provider;
    int users = 0;
  };

  // Returns the provider of this id, counting one more user, or builds it. With traces, metrics
  // and logs under one id, the first call builds the provider and leaves users at 1, and the next
  // two raise it to 3. Only the first call's detectors, sections and missing-metadata flag are
  // used; on a hit cfg is not read.
  Result<std::shared_ptr<rd::ResourceProvider>> Acquire(const processor::Settings& set, const Config& cfg) {
    // Held while the provider is built too, so two concurrent creations for one id cannot both
    // miss and build separate providers.
    std::lock_guard lock(mu_);
    if (auto it = providers_.find(set.ID); it != providers_.end()) {
      ++it->second.users;
      return it->second.provider;
    }
    std::vector<rd::DetectorType> types;
    types.reserve(cfg.Detectors.size());
    // Names are trimmed, so " env " in the configuration selects "env". Order is kept, because it
    // is the order of precedence, and duplicates are passed on.
    for (const std::string& d : cfg.Detectors) types.emplace_back(TrimSpace(d));
    auto provider = registry_->CreateResourceProvider(set, DetectorSectionsConfig(cfg.DetectorConfig),
                                                      cfg.FailOnMissingMetadata, types, wait_);
    // A failure is not cached, so the next creation with this id tries again.
    if (!provider.ok()) return provider.error();
    providers_.emplace(set.ID, Entry{*provider, 1});
    return provider;
  }

  // Undoes one Acquire. After three acquisitions the first two releases leave users at 2 and 1,
  // and the third removes the entry.
  void Release(const component::ID& id, const rd::ResourceProvider* provider) {
    std::lock_guard lock(mu_);
    auto it = providers_.find(id);
    // A release for a provider that is no longer the cached one is ignored; otherwise it would
    // lower the count of a newer provider under the same id.
    if (it == providers_.end() || it->second.provider.get() != provider) return;
    // Erasing drops only the cache's reference; a processor that still holds the provider keeps it
    // alive.
    if (--it->second.users <= 0) providers_.erase(it);
  }

  const std::shared_ptr<rd::ResourceProviderFactory> registry_;
  const rd::RetryWait wait_;
  // Guards providers_ and the user counts in it; the two const members above need no lock.
  std::mutex mu_;
  std::map<component::ID, Entry> providers_;
};

// The start and shutdown hooks each hold a shared pointer to the processor, so it lives as long as
// the helper keeps them. MutatesData declares that the processor changes the telemetry it is
// given.
std::vector<processorhelper::Option> Options(const std::shared_ptr<ResourceDetectionProcessor>& p) {
  return {
      processorhelper::WithCapabilities(consumer::Capabilities{.MutatesData = true}),
      processorhelper::WithStart(
          [p](const Context& ctx, const std::shared_ptr<component::Host>& host) { return p->Start(ctx, host); }),
      processorhelper::WithShutdown([p](const Context& ctx) { return p->Shutdown(ctx); }),
  };
}

// The create function of one signal: a processor over the shared provider, then the helper's
// processor over its processing function for the signal.
template <auto Helper, auto Process>
auto CreateFunc(std::shared_ptr<ProviderCache> cache) {
  // Generic in next, because each signal has its own consumer type; the cache is captured by
  // shared pointer, which keeps it alive with the create function.
  return [cache](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg, auto next) {
    using R = decltype(Helper(ctx, set, cfg, std::move(next), {}, {}));
    auto p = cache->NewProcessor(set, cfg);
    // R is the helper's own return type. A lambda has a single deduced return type, so the error
    // must be wrapped in it to match the return below.
    if (!p.ok()) return R(p.error());
    std::shared_ptr<ResourceDetectionProcessor> proc = *p;
    // The processing function and the hooks from Options refer to the same processor, so Start and
    // Shutdown act on the object that handles the data.
    return Helper(
        ctx, set, cfg, std::move(next), [proc](const Context& c, const auto& d) { return ((*proc).*Process)(c, d); },
        Options(proc));
  };
}

std::shared_ptr<xprocessor::Factory> MakeFactory(rd::RetryWait wait) {
  // One cache for each factory, handed to all four create functions below; a cache per signal
  // would run separate providers for the same id. Two factories share no providers.
  auto cache = std::make_shared<ProviderCache>(rd::NewProviderFactory(Registry()), std::move(wait));
  using P = ResourceDetectionProcessor;
  return xprocessor::NewFactory(
      metadata::Type(), CreateDefaultConfig,
      {
          xprocessor::WithDeprecatedTypeAlias(metadata::DeprecatedAlias()),
          xprocessor::WithTraces(CreateFunc<&processorhelper::NewTraces, &P::ProcessTraces>(cache),
                                 metadata::kTracesStability),
          xprocessor::WithMetrics(CreateFunc<&processorhelper::NewMetrics, &P::ProcessMetrics>(cache),
                                  metadata::kMetricsStability),
          xprocessor::WithLogs(CreateFunc<&processorhelper::NewLogs, &P::ProcessLogs>(cache), metadata::kLogsStability),
          xprocessor::WithProfiles(CreateFunc<&xprocessorhelper::NewProfiles, &P::ProcessProfiles>(cache),
                                   metadata::kProfilesStability),
      });
}

}  // namespace

component::ConfigPtr CreateDefaultConfig() {
  Config cfg;
  // Config's own initialisers do not include these HTTP defaults, so they are set here, before any
  // user settings are decoded over them.
  cfg.ClientConfig = DefaultClientConfig();
  return confmap::NewConfig(std::move(cfg));
}

std::shared_ptr<xprocessor::Factory> NewFactory() { return MakeFactory(rd::DefaultRetryWait()); }

namespace internal {
// Same factory as NewFactory, with the retry wait chosen by the caller in place of the default
// one.
std::shared_ptr<xprocessor::Factory> NewFactoryWithRetryWait(RetryWait wait) { return MakeFactory(std::move(wait)); }
}  // namespace internal

}  // namespace kes::resourcedetectionprocessor
