/*
 * Builds the processors of the four signals on top of limiter cores that are shared by
 * configuration object. Each create function asks the SharedLimiters it captured for the core of
 * its configuration, then has a helper wrap it: the process function calls the method for that
 * signal, and start and shutdown go to the same core. Each call of MakeFactory makes its own map,
 * so sharing stays within one factory. An error from building the core goes back to the caller.
 */
#include "core/processor/memorylimiterprocessor/factory.h"

#include <map>
#include <mutex>
#include <utility>

#include "core/component/componentattribute/keys.h"
#include "core/consumer/consumer.h"
#include "core/internal/memorylimiter/config.h"
#include "core/internal/sharedcomponent/sharedcomponent.h"
#include "core/internal/telemetry/telemetry.h"
#include "core/processor/memorylimiterprocessor/internal/metadata/telemetry.h"
#include "core/processor/memorylimiterprocessor/memorylimiter.h"
#include "core/processor/processorhelper/processorhelper.h"
#include "core/processor/processorhelper/xprocessorhelper/xprocessorhelper.h"

namespace kes::memorylimiterprocessor {

namespace {

// The shared cores by configuration object (its identity, not its contents).
class SharedLimiters {
 public:
  explicit SharedLimiters(memorylimiter::Hooks hooks) : hooks_(std::move(hooks)) {}

  Result<std::shared_ptr<MemoryLimiterProcessor>> GetMemoryLimiter(const processor::Settings& set,
                                                                   const component::ConfigPtr& cfg) {
    // Held over lookup, creation and insertion together, so two concurrent requests for one
    // configuration cannot both build a core.
    std::lock_guard lock(mu_);
    const sharedcomponent::IdentityKey key(cfg);
    if (auto it = memory_limiters_.find(key); it != memory_limiters_.end()) return it->second;
    // The shared limiter's logs and counters carry nothing of the pipeline that made it.
    processor::Settings shared = set;
    // Assigning through the base reference replaces just the telemetry part of the copy. The ID
    // stays that of the first caller, and the shared counters carry it in their processor
    // attribute for later users of the core too.
    static_cast<component::TelemetrySettings&>(shared) =
        telemetry::DropInjectedAttributes(set, {std::string(componentattribute::kSignal), std::string(componentattribute::kPipelineID),
                                                std::string(componentattribute::kComponentID)});
    shared.Logger.Debug("created singleton logger");
    // The hooks are passed by value, so hooks_ remains intact for the core of the next
    // configuration.
    auto ml = NewMemoryLimiterProcessor(shared, confmap::ConfigAs<Config>(*cfg), hooks_);
    // Returning before the emplace keeps a failed creation out of the map, so the next request
    // with the same configuration tries again.
    if (!ml.ok()) return ml.error();
    memory_limiters_.emplace(key, *ml);
    return ml;
  }

 private:
  const memorylimiter::Hooks hooks_;
  std::mutex mu_;
  // The class never erases an entry, so a core lives at least as long as this object, which the
  // create functions keep alive.
  std::map<sharedcomponent::IdentityKey, std::shared_ptr<MemoryLimiterProcessor>> memory_limiters_;
};

// The processor's options: it never mutates data, and the shared limiter starts and stops with it.
std::vector<processorhelper::Option> Options(const std::shared_ptr<MemoryLimiterProcessor>& mlp) {
  // The helpers of all signals on one configuration capture the same core. With traces and
  // profiles both running, it receives two Start and two Shutdown calls, so pairing them is the
  // core's task.
  const std::shared_ptr<memorylimiter::MemoryLimiter> ml = mlp->memlimiter();
  return {
      processorhelper::WithCapabilities(consumer::Capabilities{.MutatesData = false}),
      processorhelper::WithStart(
          [ml](const Context& ctx, const std::shared_ptr<component::Host>& host) { return ml->Start(ctx, host); }),
      processorhelper::WithShutdown([ml](const Context& ctx) { return ml->Shutdown(ctx); }),
  };
}

std::shared_ptr<xprocessor::Factory> MakeFactory(memorylimiter::Hooks hooks) {
  // Captured by all four create functions, so whichever signal asks first creates the core and the
  // others find it.
  auto f = std::make_shared<SharedLimiters>(std::move(hooks));
  auto create_traces = [f](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
                          std::shared_ptr<consumer::Traces> next) -> Result<std::shared_ptr<processor::Traces>> {
    auto mlp = f->GetMemoryLimiter(set, cfg);
    if (!mlp.ok()) return mlp.error();
    // Captured by the process function below, which keeps the limiter alive for as long as that
    // function exists, independently of the map.
    std::shared_ptr<MemoryLimiterProcessor> p = *mlp;
    return processorhelper::NewTraces(
        ctx, set, cfg, std::move(next),
        [p](const Context& c, const ptrace::Traces& td) { return p->ProcessTraces(c, td); },
        Options(p));
  };
  auto create_metrics = [f](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
                           std::shared_ptr<consumer::Metrics> next) -> Result<std::shared_ptr<processor::Metrics>> {
    auto mlp = f->GetMemoryLimiter(set, cfg);
    if (!mlp.ok()) return mlp.error();
    std::shared_ptr<MemoryLimiterProcessor> p = *mlp;
    return processorhelper::NewMetrics(
        ctx, set, cfg, std::move(next),
        [p](const Context& c, const pmetric::Metrics& md) { return p->ProcessMetrics(c, md); },
        Options(p));
  };
  auto create_logs = [f](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
                        std::shared_ptr<consumer::Logs> next) -> Result<std::shared_ptr<processor::Logs>> {
    auto mlp = f->GetMemoryLimiter(set, cfg);
    if (!mlp.ok()) return mlp.error();
    std::shared_ptr<MemoryLimiterProcessor> p = *mlp;
    return processorhelper::NewLogs(
        ctx, set, cfg, std::move(next),
        [p](const Context& c, const plog::Logs& ld) { return p->ProcessLogs(c, ld); },
        Options(p));
  };
  // Profiles need a different helper, but their core comes from the same f, so they are refused
  // together with the other signals of that configuration.
  auto create_profiles =
      [f](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
          std::shared_ptr<xconsumer::Profiles> next) -> Result<std::shared_ptr<xprocessor::Profiles>> {
    auto mlp = f->GetMemoryLimiter(set, cfg);
    if (!mlp.ok()) return mlp.error();
    std::shared_ptr<MemoryLimiterProcessor> p = *mlp;
    return xprocessorhelper::NewProfiles(
        ctx, set, cfg, std::move(next),
        [p](const Context& c, const pprofile::Profiles& pd) { return p->ProcessProfiles(c, pd); },
        Options(p));
  };
  return xprocessor::NewFactory(metadata::Type(), CreateDefaultConfig,
                                {
                                    xprocessor::WithTraces(create_traces, metadata::kTracesStability),
                                    xprocessor::WithMetrics(create_metrics, metadata::kMetricsStability),
                                    xprocessor::WithLogs(create_logs, metadata::kLogsStability),
                                    xprocessor::WithProfiles(create_profiles, metadata::kProfilesStability),
                                });
}

}  // namespace

// Each call gives a new object and with it a new identity, so two default configurations lead to
// two cores.
component::ConfigPtr CreateDefaultConfig() { return confmap::NewConfig(memorylimiter::NewDefaultConfig()); }

std::shared_ptr<xprocessor::Factory> NewFactory() { return MakeFactory({}); }

namespace internal {
std::shared_ptr<xprocessor::Factory> NewFactoryWithHooks(memorylimiter::Hooks hooks) {
  return MakeFactory(std::move(hooks));
}
}  // namespace internal

}  // namespace kes::memorylimiterprocessor
