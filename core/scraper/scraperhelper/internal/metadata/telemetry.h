// The scraper helper's own instruments: per scraper, the points scraped and the points that could
// not be scraped.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/internal/componenttelemetry/builder.h"
#include "core/telemetryapi/metric.h"

namespace kes::scraperhelper::metadata {

// The instrumentation scope of the helper's meter and tracer.
inline constexpr std::string_view kScopeName = "kescol/scraper/scraperhelper";

// The helper's counters, created from the table in telemetry.cc; safe for concurrent use. The
// log-record counters exist for a logs controller; nothing adds to them yet.
class TelemetryBuilder final : public componenttelemetry::Builder {
 public:
  std::shared_ptr<telemetry::Int64Counter> ScraperErroredLogRecords;
  std::shared_ptr<telemetry::Int64Counter> ScraperErroredMetricPoints;
  std::shared_ptr<telemetry::Int64Counter> ScraperScrapedLogRecords;
  std::shared_ptr<telemetry::Int64Counter> ScraperScrapedMetricPoints;
};
using TelemetryBuilderOption = componenttelemetry::Option<TelemetryBuilder>;

// Applies the options, then creates the four counters on the meter of the settings' meter
// provider (scope kScopeName; a missing provider records nothing). Fails with the meter's
// refusals, one per line in creation order, when any creation failed.
Result<std::shared_ptr<TelemetryBuilder>> NewTelemetryBuilder(const component::TelemetrySettings& settings,
                                                              const std::vector<TelemetryBuilderOption>& options = {});

}  // namespace kes::scraperhelper::metadata
