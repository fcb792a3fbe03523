#include "core/scraper/scraperhelper/internal/metadata/telemetry.h"

#include <string>

namespace kes::scraperhelper::metadata {

std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
    const component::TelemetrySettings& settings, const std::vector<TelemetryBuilderOption>& options) {
  auto tb = std::make_shared<TelemetryBuilder>();
  for (const auto& o : options) o(*tb);
  auto provider = settings.MeterProvider ? settings.MeterProvider : telemetry::NewNoopMeterProvider();
  tb->meter_ = provider->Meter(kScopeName);
  std::vector<Error> errs;

  auto counter = [&](std::string_view name, std::string description) {
    auto r = tb->meter_->Int64Counter(
        name, {telemetry::WithDescription(std::move(description)), telemetry::WithUnit("{datapoint}")});
    if (!r.ok()) {
      errs.push_back(r.error());
      return std::shared_ptr<telemetry::Int64Counter>();
    }
    return std::move(r).value();
  };

  tb->ScraperErroredLogRecords = counter("kescol_scraper_errored_log_records",
                                         "Number of log records that were unable to be scraped. [Alpha]");
  tb->ScraperErroredMetricPoints = counter("kescol_scraper_errored_metric_points",
                                           "Number of metric points that were unable to be scraped. [Alpha]");
  tb->ScraperScrapedLogRecords =
      counter("kescol_scraper_scraped_log_records", "Number of log records successfully scraped. [Alpha]");
  tb->ScraperScrapedMetricPoints =
      counter("kescol_scraper_scraped_metric_points", "Number of metric points successfully scraped. [Alpha]");
  return {tb, Join(errs, "\n")};
}

Error TelemetryBuilder::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Error> errs;
  for (const auto& reg : registrations_) errs.push_back(reg->Unregister());
  registrations_.clear();
  return Join(errs, "\n");
}

}  // namespace kes::scraperhelper::metadata
