#include "core/scraper/scraper.h"

#include "core/pipeline/pipeline.h"

namespace kes::scraper {

namespace internal {

struct factory {
  component::Type type;
  component::CreateDefaultConfigFunc createDefaultConfig;
  CreateLogsFunc createLogsFunc;
  CreateMetricsFunc createMetricsFunc;
  component::StabilityLevel logsStabilityLevel;
  component::StabilityLevel metricsStabilityLevel;
};

class FactoryImpl final : public Factory {
 public:
  explicit FactoryImpl(factory f) : f_(std::move(f)) {}

  component::ConfigPtr CreateDefaultConfig() const override { return f_.createDefaultConfig.CreateDefaultConfig(); }
  component::Type Type() const override { return f_.type; }

  Result<std::shared_ptr<Logs>> CreateLogs(const Context& ctx, const Settings& set,
                                           const component::ConfigPtr& cfg) const override {
    if (!f_.createLogsFunc) return pipeline::ErrSignalNotSupported();
    return f_.createLogsFunc(ctx, set, cfg);
  }
  Result<std::shared_ptr<Metrics>> CreateMetrics(const Context& ctx, const Settings& set,
                                                 const component::ConfigPtr& cfg) const override {
    if (!f_.createMetricsFunc) return pipeline::ErrSignalNotSupported();
    return f_.createMetricsFunc(ctx, set, cfg);
  }
  component::StabilityLevel LogsStability() const override { return f_.logsStabilityLevel; }
  component::StabilityLevel MetricsStability() const override { return f_.metricsStabilityLevel; }

 private:
  factory f_;
};

}  // namespace internal

FactoryOption WithMetrics(CreateMetricsFunc create, component::StabilityLevel stability) {
  return FactoryOption([create = std::move(create), stability](internal::factory& f) {
    f.createMetricsFunc = create;
    f.metricsStabilityLevel = stability;
  });
}

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options) {
  internal::factory f;
  f.type = std::move(type);
  f.createDefaultConfig = std::move(create_default_config);
  for (const auto& o : options) o.applyOption(f);
  return std::make_shared<internal::FactoryImpl>(std::move(f));
}

Option WithStart(component::StartFunc start) {
  return Option([start = std::move(start)](baseScraper& b) { b.StartFunc = start; });
}

Option WithShutdown(component::ShutdownFunc shutdown) {
  return Option([shutdown = std::move(shutdown)](baseScraper& b) { b.ShutdownFunc = shutdown; });
}

namespace {

class metrics final : public Metrics {
 public:
  metrics(baseScraper base, ScrapeMetricsFunc scrape) : base_(std::move(base)), scrape_(std::move(scrape)) {}

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    return base_.StartFunc.Start(ctx, host);
  }
  Error Shutdown(const Context& ctx) override { return base_.ShutdownFunc.Shutdown(ctx); }
  ScrapeResult<pmetric::Metrics> ScrapeMetrics(const Context& ctx) override { return scrape_(ctx); }

 private:
  baseScraper base_;
  ScrapeMetricsFunc scrape_;
};

}  // namespace

Result<std::shared_ptr<Metrics>> NewMetrics(ScrapeMetricsFunc scrape, const std::vector<Option>& options) {
  if (!scrape) return NewError("nil scrape func");
  baseScraper base;
  for (const auto& o : options) o.apply(base);
  return std::shared_ptr<Metrics>(std::make_shared<metrics>(std::move(base), std::move(scrape)));
}

}  // namespace kes::scraper
