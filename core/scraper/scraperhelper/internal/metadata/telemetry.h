// The scraper helper's own instruments: per scraper, the points scraped and the points that could
// not be scraped.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/component/telemetry.h"
#include "core/internal/componenttelemetry/builder.h"
#include "core/telemetryapi/metric.h"

namespace kes::scraperhelper::metadata {

// The instrumentation scope of the helper's meter and tracer.
inline constexpr std::string_view kScopeName = "kescol/scraper/scraperhelper";

class TelemetryBuilder;
using TelemetryBuilderOption = std::function<void(TelemetryBuilder&)>;

class TelemetryBuilder final : public componenttelemetry::Builder {
 public:
  template <class T>
  using Ptr = std::shared_ptr<T>;

  // The instruments, in creation order; safe for concurrent use. An instrument that the meter
  // refused is null (and the builder's error says so). The log-record counters exist for a logs
  // controller; nothing adds to them yet.
  Ptr<telemetry::Int64Counter> ScraperErroredLogRecords;
  Ptr<telemetry::Int64Counter> ScraperErroredMetricPoints;
  Ptr<telemetry::Int64Counter> ScraperScrapedLogRecords;
  Ptr<telemetry::Int64Counter> ScraperScrapedMetricPoints;

  // Ends every callback registration of the builder (there are none: no instrument here is
  // observable). Safe for concurrent use.
  Error Shutdown();

 private:
  friend std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
      const component::TelemetrySettings&, const std::vector<TelemetryBuilderOption>&);
};

// Applies the options, then creates the four counters on the meter of the settings' meter
// provider (scope kScopeName; a missing provider records nothing). The builder is returned also
// when some creations failed; the error then joins their messages, one per line, in creation
// order, and callers must not use the builder.
std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
    const component::TelemetrySettings& settings, const std::vector<TelemetryBuilderOption>& options = {});

}  // namespace kes::scraperhelper::metadata
