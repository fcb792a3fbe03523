// The "true_reset_point" strategy: the first point of a series keeps its own timestamp as its
// start; later points report that start until a reset moves it to just before the resetting point.
#pragma once

#include <chrono>
#include <memory>

#include "collection/processor/metricstarttimeprocessor/internal/datapointstorage/datapointstorage.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/log/logger.h"
#include "core/pdata/pmetric/metrics.h"

namespace kes::metricstarttimeprocessor::truereset {

// Safe for concurrent calls: each resource is worked through under its series map's lock.
class Adjuster {
 public:
  Adjuster(const component::TelemetrySettings& set, std::chrono::nanoseconds gc_interval,
           std::shared_ptr<const Clock> clock = nullptr);

  // Every sum, cumulative histograms of both kinds and every summary; changes md in place and
  // never fails.
  Result<pmetric::Metrics> AdjustMetrics(const Context& ctx, const pmetric::Metrics& md);

 private:
  datapointstorage::Cache start_time_cache_;
  log::Logger logger_;
};

std::shared_ptr<Adjuster> NewAdjuster(const component::TelemetrySettings& set, std::chrono::nanoseconds gc_interval,
                                      std::shared_ptr<const Clock> clock = nullptr);

}  // namespace kes::metricstarttimeprocessor::truereset
