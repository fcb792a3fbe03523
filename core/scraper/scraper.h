// Scrapers: pull-style sources of telemetry. A scraper is started and shut down like a component
// and, when asked, produces one batch of metrics (or, by contract, of logs). Scrapers are not
// configured on their own: polling receivers run them under the scrape controller
// (scraperhelper). This package holds the scraper contracts, the scraper factory and the
// constructor of a metrics scraper from a function.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/component/component.h"
#include "core/component/telemetry.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"

namespace kes::scraper {

// What a scraper is created with. For scrapers made by the scrape controller the ID is the
// scraper's type with no name.
struct Settings : component::TelemetrySettings {
  component::ID ID;
  component::BuildInfo BuildInfo;
};

// The outcome of one scrape: the data and no error (full success); the data and a partial scrape
// error (scrapererror: some items failed, the data still counts); or an error that is not partial
// (the scrape failed and its data is not used).
template <class D>
struct ScrapeResult {
  // What the scrape produced; used unless err is an error that is not partial.
  D data;
  // Empty on full success; otherwise a partial scrape error or the failure of the scrape.
  Error err;
};

class Metrics : public component::Component {
 public:
  virtual ScrapeResult<pmetric::Metrics> ScrapeMetrics(const Context& ctx) = 0;
};

class Logs : public component::Component {
 public:
  virtual ScrapeResult<plog::Logs> ScrapeLogs(const Context& ctx) = 0;
};

using CreateMetricsFunc =
    std::function<Result<std::shared_ptr<Metrics>>(const Context&, const Settings&, const component::ConfigPtr&)>;
using CreateLogsFunc =
    std::function<Result<std::shared_ptr<Logs>>(const Context&, const Settings&, const component::ConfigPtr&)>;

namespace internal {
struct Record;
class FactoryImpl;
}  // namespace internal

// The scraper factory. Only NewFactory makes one.
class Factory : public component::Factory {
 public:
  // Each calls the create function of its signal with the same arguments and returns its result;
  // without one it fails with "telemetry type is not supported".
  virtual Result<std::shared_ptr<Logs>> CreateLogs(const Context& ctx, const Settings& set,
                                                   const component::ConfigPtr& cfg) const = 0;
  virtual Result<std::shared_ptr<Metrics>> CreateMetrics(const Context& ctx, const Settings& set,
                                                         const component::ConfigPtr& cfg) const = 0;
  virtual component::StabilityLevel LogsStability() const = 0;
  virtual component::StabilityLevel MetricsStability() const = 0;

 private:
  Factory() = default;
  friend class internal::FactoryImpl;
};

class FactoryOption {
 public:
  explicit FactoryOption(std::function<void(internal::Record&)> fn) : fn_(std::move(fn)) {}
  void ApplyOption(internal::Record& f) const { fn_(f); }

 private:
  std::function<void(internal::Record&)> fn_;
};

// Sets the metrics create function and its stability level.
FactoryOption WithMetrics(CreateMetricsFunc create, component::StabilityLevel stability);

// Records the type and the default-configuration function and applies the options in order.
std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    const std::vector<FactoryOption>& options = {});

// One scrape of metrics as a function.
using ScrapeMetricsFunc = std::function<ScrapeResult<pmetric::Metrics>(const Context&)>;

// What the scraper options change; an unset function does nothing and succeeds.
struct BaseScraper {
  component::StartFunc StartFunc;
  component::ShutdownFunc ShutdownFunc;
};

class Option {
 public:
  explicit Option(std::function<void(BaseScraper&)> fn) : fn_(std::move(fn)) {}
  void Apply(BaseScraper& b) const { fn_(b); }

 private:
  std::function<void(BaseScraper&)> fn_;
};

Option WithStart(component::StartFunc start);
Option WithShutdown(component::ShutdownFunc shutdown);

// A metrics scraper whose ScrapeMetrics calls scrape; fails with "nil scrape func" without one.
Result<std::shared_ptr<Metrics>> NewMetrics(ScrapeMetricsFunc scrape, const std::vector<Option>& options = {});

}  // namespace kes::scraper
