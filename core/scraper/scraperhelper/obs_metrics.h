// The observation wrapper of one metrics scraper: every scrape is traced, a failure is logged, and
// the points scraped and the points that failed are counted per receiver and scraper.
#pragma once

#include <memory>

#include "core/base/result.h"
#include "core/component/identifiable.h"
#include "core/component/telemetry.h"
#include "core/scraper/scraper.h"

namespace kes::scraperhelper {

// The wrapped scraper starts and shuts down as the scraper does, and returns the scraper's data
// and error unchanged. Fails when the helper's instruments cannot be created.
Result<std::shared_ptr<scraper::Metrics>> WrapObsMetrics(std::shared_ptr<scraper::Metrics> sc,
                                                         const component::ID& receiver_id,
                                                         const component::ID& scraper_id,
                                                         const component::TelemetrySettings& set);

}  // namespace kes::scraperhelper
