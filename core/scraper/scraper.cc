/*
 * Builds scraper factories and scrapers out of plain functions. NewFactory lets the options fill a
 * Record and then stores it inside a FactoryImpl, whose create calls forward to the stored
 * functions. NewMetrics works alike for a single scraper: options fill a BaseScraper, and
 * FuncMetricsScraper joins its start and shutdown hooks with the scrape function behind the
 * Metrics interface.
 */
#include "core/scraper/scraper.h"

#include "core/pipeline/pipeline.h"

namespace kes::scraper {

namespace internal {

// The options write here before the factory exists; a create function left empty marks its signal
// as unsupported.
struct Record {
  component::Type type;
  component::CreateDefaultConfigFunc create_default_config;
  CreateLogsFunc create_logs_func;
  CreateMetricsFunc create_metrics_func;
  component::StabilityLevel logs_stability_level;
  component::StabilityLevel metrics_stability_level;
};

class FactoryImpl final : public Factory {
 public:
  explicit FactoryImpl(Record f) : f_(std::move(f)) {}

  component::ConfigPtr CreateDefaultConfig() const override { return f_.create_default_config.CreateDefaultConfig(); }
  component::Type Type() const override { return f_.type; }

  Result<std::shared_ptr<Logs>> CreateLogs(const Context& ctx, const Settings& set,
                                           const component::ConfigPtr& cfg) const override {
    // Answers an unset function with an error value, so asking for a signal the factory lacks is
    // an ordinary failure.
    if (!f_.create_logs_func) return pipeline::ErrSignalNotSupported();
    return f_.create_logs_func(ctx, set, cfg);
  }
  Result<std::shared_ptr<Metrics>> CreateMetrics(const Context& ctx, const Settings& set,
                                                 const component::ConfigPtr& cfg) const override {
    if (!f_.create_metrics_func) return pipeline::ErrSignalNotSupported();
    return f_.create_metrics_func(ctx, set, cfg);
  }
  component::StabilityLevel LogsStability() const override { return f_.logs_stability_level; }
  component::StabilityLevel MetricsStability() const override { return f_.metrics_stability_level; }

 private:
  Record f_;
};

}  // namespace internal

FactoryOption WithMetrics(CreateMetricsFunc create, component::StabilityLevel stability) {
  // Copies create instead of moving it out, so that one option can be applied to several
  // factories.
  return FactoryOption([create = std::move(create), stability](internal::Record& f) {
    f.create_metrics_func = create;
    f.metrics_stability_level = stability;
  });
}

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options) {
  internal::Record f;
  f.type = std::move(type);
  f.create_default_config = std::move(create_default_config);
  // Applied in list order, so the last of two options for the same field wins.
  for (const auto& o : options) o.ApplyOption(f);
  return std::make_shared<internal::FactoryImpl>(std::move(f));
}

Option WithStart(component::StartFunc start) {
  // Replaces the start hook in BaseScraper; it doesn't chain with one set by an earlier WithStart.
  return Option([start = std::move(start)](BaseScraper& b) { b.StartFunc = start; });
}

Option WithShutdown(component::ShutdownFunc shutdown) {
  return Option([shutdown = std::move(shutdown)](BaseScraper& b) { b.ShutdownFunc = shutdown; });
}

namespace {

class FuncMetricsScraper final : public Metrics {
 public:
  FuncMetricsScraper(BaseScraper base, ScrapeMetricsFunc scrape) : base_(std::move(base)), scrape_(std::move(scrape)) {}

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    return base_.StartFunc.Start(ctx, host);
  }
  Error Shutdown(const Context& ctx) override { return base_.ShutdownFunc.Shutdown(ctx); }
  ScrapeResult<pmetric::Metrics> ScrapeMetrics(const Context& ctx) override { return scrape_(ctx); }

 private:
  BaseScraper base_;
  ScrapeMetricsFunc scrape_;
};

}  // namespace

Result<std::shared_ptr<Metrics>> NewMetrics(ScrapeMetricsFunc scrape, const std::vector<Option>& options) {
  // Rejected here so that ScrapeMetrics can call scrape_ without a check.
  if (!scrape) return NewError("nil scrape func");
  BaseScraper base;
  for (const auto& o : options) o.Apply(base);
  return std::shared_ptr<Metrics>(std::make_shared<FuncMetricsScraper>(std::move(base), std::move(scrape)));
}

}  // namespace kes::scraper
