// The behaviour of the cumulative-to-delta processor: monotonic cumulative sums, cumulative
// histograms and cumulative exponential histograms that pass the filters become delta, each
// point replaced by its difference to the stream's previous point. Points that cannot be
// converted are removed and counted with their reason; metrics, scopes and resources left
// without content are removed too.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "collection/internal/filter/filterset/filterset.h"
#include "collection/processor/cumulativetodeltaprocessor/config.h"
#include "collection/processor/cumulativetodeltaprocessor/internal/metadata/metadata.h"
#include "collection/processor/cumulativetodeltaprocessor/internal/tracking/tracker.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/log/logger.h"
#include "core/pdata/pmetric/metrics.h"

namespace kes::cumulativetodeltaprocessor {

// A set of metric kinds; empty when no kind is listed.
class MetricTypeSet {
 public:
  void Add(pmetric::MetricType t) { bits_ |= 1u << static_cast<uint32_t>(t); }
  bool Contains(pmetric::MetricType t) const { return (bits_ >> static_cast<uint32_t>(t)) & 1u; }
  bool Empty() const { return bits_ == 0; }

 private:
  uint32_t bits_ = 0;
};

// "sum", "histogram" and "exponentialhistogram" in any letter case; any other name fails with
// "unsupported metric type filter: <name>".
Result<MetricTypeSet> GetMetricTypeFilter(const std::vector<std::string>& names);

// Safe for concurrent calls of ProcessMetrics: the tracker, the filters and the counters are.
class CumulativeToDeltaProcessor {
 public:
  // Builds the filters and the tracker; the tracker's sweeper runs from here until Shutdown when
  // max_staleness is positive. Fails with the filter set's error or the metric kind filter's.
  static Result<std::shared_ptr<CumulativeToDeltaProcessor>> New(const Config& cfg, log::Logger logger,
                                                                 std::shared_ptr<metadata::TelemetryBuilder> telemetry,
                                                                 std::shared_ptr<const Clock> clock);

  // Rewrites md in place and returns it; never fails.
  Result<pmetric::Metrics> ProcessMetrics(const Context& ctx, const pmetric::Metrics& md);
  bool ShouldConvertMetric(pmetric::Metric m) const;
  // Stops the sweeper and ends the streams callback; always succeeds.
  Error Shutdown(const Context& ctx);

  const tracking::MetricTracker& Tracker() const { return *tracker_; }

 private:
  CumulativeToDeltaProcessor() = default;

  template <class Slice>
  void ConvertPoints(const Context& ctx, tracking::MetricIdentity& id, const Slice& points);
  void RecordDropped(const Context& ctx, std::string_view reason, const tracking::MetricIdentity& id);

  filter::filterset::FilterSetPtr include_fs_;
  filter::filterset::FilterSetPtr exclude_fs_;
  MetricTypeSet include_metric_types_;
  MetricTypeSet exclude_metric_types_;
  log::Logger logger_;
  std::unique_ptr<tracking::MetricTracker> tracker_;
  std::shared_ptr<metadata::TelemetryBuilder> telemetry_;
};

}  // namespace kes::cumulativetodeltaprocessor
