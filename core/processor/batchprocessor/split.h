// Cutting a batch: the first `size` items of a container, in depth-first order (resource entries,
// scope entries, items), move into a new container of the same signal; the rest stay in the
// source in their order. Whole resource entries, scope entries and metrics move when they fit;
// the one entry that straddles the cut is shared out: the new container gets a copy of its
// descriptive parts (resource, scope, schema URLs; for a metric its name, description, unit,
// metadata and kind settings) with the items that fit, and the source keeps the entry with the
// remaining items. Items are moved, never copied.
//
// Items: spans, log records, metric data points (exemplars, buckets and quantiles are part of
// their point).
#pragma once

#include <cstdint>
#include <utility>

#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/ptrace/traces.h"

namespace kes::batchprocessor {

// When size is at least the item count of src, src itself, unchanged. Otherwise a new container
// with exactly the first size items of src, which are removed from src.
ptrace::Traces SplitTraces(int64_t size, const ptrace::Traces& src);
plog::Logs SplitLogs(int64_t size, const plog::Logs& src);
pmetric::Metrics SplitMetrics(int64_t size, const pmetric::Metrics& src);

// Fills the empty metric dest with the descriptive fields of src (name, description, unit,
// metadata, and the kind with its temporality and monotonic flag) and the first size data points
// of src. Returns size and false: src stays, with its remaining points.
std::pair<int64_t, bool> SplitMetric(const pmetric::Metric& src, const pmetric::Metric& dest, int64_t size);

// Move the first size points of src to the end of dest; return size and false.
std::pair<int64_t, bool> SplitNumberDataPoints(const pmetric::NumberDataPointSlice& src,
                                               const pmetric::NumberDataPointSlice& dest, int64_t size);
std::pair<int64_t, bool> SplitHistogramDataPoints(const pmetric::HistogramDataPointSlice& src,
                                                  const pmetric::HistogramDataPointSlice& dest, int64_t size);
std::pair<int64_t, bool> SplitExponentialHistogramDataPoints(const pmetric::ExponentialHistogramDataPointSlice& src,
                                                             const pmetric::ExponentialHistogramDataPointSlice& dest,
                                                             int64_t size);
std::pair<int64_t, bool> SplitSummaryDataPoints(const pmetric::SummaryDataPointSlice& src,
                                                const pmetric::SummaryDataPointSlice& dest, int64_t size);

// Item counts.
int64_t ResourceSC(const ptrace::ResourceSpans& rs);
int64_t ResourceLRC(const plog::ResourceLogs& rl);
int64_t ResourceMetricsDPC(const pmetric::ResourceMetrics& rm);
int64_t ScopeMetricsDPC(const pmetric::ScopeMetrics& sm);
// Number of data points of the metric's data; 0 for a metric without data.
int64_t MetricDPC(const pmetric::Metric& m);

}  // namespace kes::batchprocessor
