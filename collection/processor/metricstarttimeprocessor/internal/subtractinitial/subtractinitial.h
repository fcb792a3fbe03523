// The "subtract_initial_point" strategy: the first point of a series is dropped and becomes its
// reference; later points report the reference's timestamp as start and carry their values minus
// the reference's, until a reset, after which the reference is zero.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "collection/processor/metricstarttimeprocessor/internal/datapointstorage/datapointstorage.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/pdata/pmetric/metrics.h"

namespace kes::metricstarttimeprocessor::subtractinitial {

class Adjuster {
 public:
  Adjuster(const component::TelemetrySettings& set, std::chrono::nanoseconds gc_interval,
           std::shared_ptr<const Clock> clock = nullptr);

  // Cumulative sums and histograms of both kinds, every summary; changes md in place (first
  // points of series removed) and never fails.
  Result<pmetric::Metrics> AdjustMetrics(const Context& ctx, const pmetric::Metrics& md);

 private:
  datapointstorage::Cache reference_cache_;
};

std::shared_ptr<Adjuster> NewAdjuster(const component::TelemetrySettings& set, std::chrono::nanoseconds gc_interval,
                                      std::shared_ptr<const Clock> clock = nullptr);

// The point's counts minus the reference's, aligned by bucket index (offset + position); counts
// without a reference bucket stay, and a difference below zero is 0.
std::vector<uint64_t> SubtractExponentialBuckets(pmetric::ExponentialHistogramDataPointBuckets point,
                                                 const datapointstorage::ExponentialHistogramBucketInfo& ref);

}  // namespace kes::metricstarttimeprocessor::subtractinitial
