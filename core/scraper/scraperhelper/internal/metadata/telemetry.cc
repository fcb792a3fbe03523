/*
 * Lists the name, description and unit for each of the builder's counters and hands that table to
 * the shared builder code, which creates the instruments under this package's scope.
 */
#include "core/scraper/scraperhelper/internal/metadata/telemetry.h"

namespace kes::scraperhelper::metadata {
namespace {

using B = TelemetryBuilder;

// Each row begins with a pointer to member, which tells the generic code which field receives the
// counter. A counter added to the class needs its own row here.
constexpr componenttelemetry::Instrument<B> kInstruments[] = {
    {&B::ScraperErroredLogRecords, "kescol_scraper_errored_log_records",
     "Number of log records that were unable to be scraped. [Alpha]", "{datapoint}"},
    {&B::ScraperErroredMetricPoints, "kescol_scraper_errored_metric_points",
     "Number of metric points that were unable to be scraped. [Alpha]", "{datapoint}"},
    {&B::ScraperScrapedLogRecords, "kescol_scraper_scraped_log_records",
     "Number of log records successfully scraped. [Alpha]", "{datapoint}"},
    {&B::ScraperScrapedMetricPoints, "kescol_scraper_scraped_metric_points",
     "Number of metric points successfully scraped. [Alpha]", "{datapoint}"},
};
// Checks the table at compile time, so a malformed one stops the build.
static_assert(componenttelemetry::WellFormed<B>(kInstruments));

}  // namespace

Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options) {
  return componenttelemetry::Builder::New<B>(settings, kScopeName, kInstruments, options);
}

}  // namespace kes::scraperhelper::metadata
