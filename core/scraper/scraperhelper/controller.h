// The scrape controller: turns one or more scrapers into a metrics receiver. On a fixed interval
// it asks every scraper for metrics, merges what they return into one batch, hands the batch to
// the receiver's next consumer and records the receiver's observation metrics and the scraper
// metrics. Polling receivers are built with NewMetricsController and embed ControllerConfig.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/component/component.h"
#include "core/consumer/consumer.h"
#include "core/receiver/receiver.h"
#include "core/scraper/scraper.h"
#include "core/scraper/scraperhelper/config.h"

namespace kes::scraperhelper {

// A scraper factory and the configuration to create its scraper with (possibly none).
struct FactoryWithConfig {
  std::shared_ptr<scraper::Factory> f;
  component::ConfigPtr cfg;
};

struct ControllerOptions {
  std::vector<FactoryWithConfig> factories_with_config;
};

class ControllerOption {
 public:
  explicit ControllerOption(std::function<void(ControllerOptions&)> fn) : fn_(std::move(fn)) {}
  void Apply(ControllerOptions& o) const { fn_(o); }

 private:
  std::function<void(ControllerOptions&)> fn_;
};

// Appends the factory and configuration; scrapers are created in the order of the options.
ControllerOption AddFactoryWithConfig(std::shared_ptr<scraper::Factory> f, component::ConfigPtr cfg);

// For an already built scraper: a factory of that type (no default configuration, stability
// alpha) whose create function returns sc whatever it is given, added with no configuration.
ControllerOption AddMetricsScraper(component::Type type, std::shared_ptr<scraper::Metrics> sc);

// The settings a scraper of that type is created with under a receiver: the type with no name
// as ID, the receiver's logger with the field "scraper" set to the type, and the receiver's
// providers, resource and build.
scraper::Settings GetSettings(const component::Type& type, const receiver::Settings& receiver_set);

// Creates every scraper (first error returned), wraps each for observation and builds the
// controller. A configuration that fails ControllerConfig::Validate is refused with that error.
// The controller owns one loop thread, started by Start and joined by Shutdown; all scrape cycles
// run on it one after another, so scrapers need no locking against each other's scrapes.
Result<std::shared_ptr<receiver::Metrics>> NewMetricsController(const ControllerConfig& cfg,
                                                                const receiver::Settings& receiver_set,
                                                                std::shared_ptr<consumer::Metrics> next_consumer,
                                                                const std::vector<ControllerOption>& options = {});

}  // namespace kes::scraperhelper
