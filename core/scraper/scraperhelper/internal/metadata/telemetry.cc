#include "core/scraper/scraperhelper/internal/metadata/telemetry.h"

#include <string>

namespace kes::scraperhelper::metadata {

std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
    const component::TelemetrySettings& settings, const std::vector<TelemetryBuilderOption>& options) {
  auto tb = componenttelemetry::Builder::New<TelemetryBuilder>(settings, kScopeName, options);
  auto counter = [&](std::string_view name, std::string description) {
    return tb->Keep(tb->meter().Int64Counter(
        name, {telemetry::WithDescription(std::move(description)), telemetry::WithUnit("{datapoint}")}));
  };

  tb->ScraperErroredLogRecords = counter("kescol_scraper_errored_log_records",
                                         "Number of log records that were unable to be scraped. [Alpha]");
  tb->ScraperErroredMetricPoints = counter("kescol_scraper_errored_metric_points",
                                           "Number of metric points that were unable to be scraped. [Alpha]");
  tb->ScraperScrapedLogRecords =
      counter("kescol_scraper_scraped_log_records", "Number of log records successfully scraped. [Alpha]");
  tb->ScraperScrapedMetricPoints =
      counter("kescol_scraper_scraped_metric_points", "Number of metric points successfully scraped. [Alpha]");
  return {tb, tb->CreationErrors()};
}

Error TelemetryBuilder::Shutdown() { return UnregisterAll(); }

}  // namespace kes::scraperhelper::metadata
