#include "core/processor/memorylimiterprocessor/factory.h"

#include <map>
#include <mutex>
#include <utility>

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

// The shared states by configuration object (its identity, not its contents).
class factory {
 public:
  explicit factory(memorylimiter::Hooks hooks) : hooks_(std::move(hooks)) {}

  Result<std::shared_ptr<memoryLimiterProcessor>> getMemoryLimiter(const processor::Settings& set,
                                                                   const component::ConfigPtr& cfg) {
    std::lock_guard lock(lock_);
    const sharedcomponent::IdentityKey key(cfg);
    if (auto it = memoryLimiters_.find(key); it != memoryLimiters_.end()) return it->second;
    // The shared limiter's logs and counters carry nothing of the pipeline that made it.
    processor::Settings shared = set;
    static_cast<component::TelemetrySettings&>(shared) =
        telemetry::DropInjectedAttributes(set, {"kescol.signal", "kescol.pipeline.id", "kescol.component.id"});
    shared.Logger.Debug("created singleton logger");
    auto ml = newMemoryLimiterProcessor(shared, confmap::ConfigAs<memorylimiter::Config>(*cfg), hooks_);
    if (!ml.ok()) return ml.error();
    memoryLimiters_.emplace(key, *ml);
    return ml;
  }

 private:
  const memorylimiter::Hooks hooks_;
  std::mutex lock_;
  std::map<sharedcomponent::IdentityKey, std::shared_ptr<memoryLimiterProcessor>> memoryLimiters_;
};

template <class Opt, class Helper>
std::vector<Opt> options(const std::shared_ptr<memoryLimiterProcessor>& mlp) {
  const std::shared_ptr<memorylimiter::MemoryLimiter> ml = mlp->memlimiter();
  return {
      Helper::WithCapabilities(consumer::Capabilities{.MutatesData = false}),
      Helper::WithStart(
          [ml](const Context& ctx, const std::shared_ptr<component::Host>& host) { return ml->Start(ctx, host); }),
      Helper::WithShutdown([ml](const Context& ctx) { return ml->Shutdown(ctx); }),
  };
}

struct helper {
  static processorhelper::Option WithCapabilities(consumer::Capabilities c) {
    return processorhelper::WithCapabilities(c);
  }
  static processorhelper::Option WithStart(component::StartFunc f) { return processorhelper::WithStart(std::move(f)); }
  static processorhelper::Option WithShutdown(component::ShutdownFunc f) {
    return processorhelper::WithShutdown(std::move(f));
  }
};

struct xhelper {
  static xprocessorhelper::Option WithCapabilities(consumer::Capabilities c) {
    return xprocessorhelper::WithCapabilities(c);
  }
  static xprocessorhelper::Option WithStart(component::StartFunc f) {
    return xprocessorhelper::WithStart(std::move(f));
  }
  static xprocessorhelper::Option WithShutdown(component::ShutdownFunc f) {
    return xprocessorhelper::WithShutdown(std::move(f));
  }
};

std::shared_ptr<xprocessor::Factory> newFactory(memorylimiter::Hooks hooks) {
  auto f = std::make_shared<factory>(std::move(hooks));
  auto createTraces = [f](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
                          std::shared_ptr<consumer::Traces> next) -> Result<std::shared_ptr<processor::Traces>> {
    auto mlp = f->getMemoryLimiter(set, cfg);
    if (!mlp.ok()) return mlp.error();
    std::shared_ptr<memoryLimiterProcessor> p = *mlp;
    return processorhelper::NewTraces(
        ctx, set, cfg, std::move(next),
        [p](const Context& c, const ptrace::Traces& td) { return p->processTraces(c, td); },
        options<processorhelper::Option, helper>(p));
  };
  auto createMetrics = [f](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
                           std::shared_ptr<consumer::Metrics> next) -> Result<std::shared_ptr<processor::Metrics>> {
    auto mlp = f->getMemoryLimiter(set, cfg);
    if (!mlp.ok()) return mlp.error();
    std::shared_ptr<memoryLimiterProcessor> p = *mlp;
    return processorhelper::NewMetrics(
        ctx, set, cfg, std::move(next),
        [p](const Context& c, const pmetric::Metrics& md) { return p->processMetrics(c, md); },
        options<processorhelper::Option, helper>(p));
  };
  auto createLogs = [f](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
                        std::shared_ptr<consumer::Logs> next) -> Result<std::shared_ptr<processor::Logs>> {
    auto mlp = f->getMemoryLimiter(set, cfg);
    if (!mlp.ok()) return mlp.error();
    std::shared_ptr<memoryLimiterProcessor> p = *mlp;
    return processorhelper::NewLogs(
        ctx, set, cfg, std::move(next),
        [p](const Context& c, const plog::Logs& ld) { return p->processLogs(c, ld); },
        options<processorhelper::Option, helper>(p));
  };
  auto createProfiles =
      [f](const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
          std::shared_ptr<xconsumer::Profiles> next) -> Result<std::shared_ptr<xprocessor::Profiles>> {
    auto mlp = f->getMemoryLimiter(set, cfg);
    if (!mlp.ok()) return mlp.error();
    std::shared_ptr<memoryLimiterProcessor> p = *mlp;
    return xprocessorhelper::NewProfiles(
        ctx, set, cfg, std::move(next),
        [p](const Context& c, const pprofile::Profiles& pd) { return p->processProfiles(c, pd); },
        options<xprocessorhelper::Option, xhelper>(p));
  };
  return xprocessor::NewFactory(metadata::Type(), createDefaultConfig,
                                {
                                    xprocessor::WithTraces(createTraces, metadata::kTracesStability),
                                    xprocessor::WithMetrics(createMetrics, metadata::kMetricsStability),
                                    xprocessor::WithLogs(createLogs, metadata::kLogsStability),
                                    xprocessor::WithProfiles(createProfiles, metadata::kProfilesStability),
                                });
}

}  // namespace

component::ConfigPtr createDefaultConfig() { return confmap::NewConfig(memorylimiter::NewDefaultConfig()); }

std::shared_ptr<xprocessor::Factory> NewFactory() { return newFactory({}); }

namespace internal {
std::shared_ptr<xprocessor::Factory> NewFactoryWithHooks(memorylimiter::Hooks hooks) {
  return newFactory(std::move(hooks));
}
}  // namespace internal

}  // namespace kes::memorylimiterprocessor
