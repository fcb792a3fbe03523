// Collapsing the data points of one metric that share attributes, timestamp and shape into one
// point per group with an aggregation function. The caller owns the (writable) metric for the
// duration of each call.
//
// Typical use: FilterAttrs (or RangeDataPointAttributes with a rewrite), CopyMetricDetails into a
// new metric, GroupDataPoints, MergeDataPoints into the new metric, then the new metric replaces
// the old one.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/pdata/pcommon/map.h"
#include "core/pdata/pmetric/metrics.h"

namespace kes::aggregateutil {

enum class AggregationType : uint8_t { Sum, Mean, Min, Max, Median, Count };

// "sum", "mean", "min", "max", "median", "count".
std::string_view String(AggregationType t);

// "sum, mean, min, max, median, count".
std::string GetSupportedAggregationFunctionsList();

// The type of one of the six names (exact case); "unsupported function: '<name>'" otherwise.
Result<AggregationType> ConvertToAggregationFunction(std::string_view name);

// Points moved out of a metric, by kind and group key. Summary points are never grouped.
struct DataPointGroups {
  std::map<std::string, pmetric::OwnedNumberDataPointSlice, std::less<>> Gauge;
  std::map<std::string, pmetric::OwnedNumberDataPointSlice, std::less<>> Sum;
  std::map<std::string, pmetric::OwnedHistogramDataPointSlice, std::less<>> Histogram;
  std::map<std::string, pmetric::OwnedExponentialHistogramDataPointSlice, std::less<>> ExponentialHistogram;
};

// No list: nothing changes. An empty list: every attribute of every point goes. Otherwise only
// the listed keys remain.
void FilterAttrs(pmetric::Metric metric, const std::optional<std::vector<std::string>>& keys);

// Calls visit with the attributes of every data point of the metric in order, until it returns
// false.
void RangeDataPointAttributes(pmetric::Metric metric, const std::function<bool(pcommon::Map)>& visit);

// Name, unit, description, kind (without points) and the kind's temporality and monotonicity.
void CopyMetricDetails(pmetric::Metric from, pmetric::Metric to);

// Moves every point of the metric, in order, to the end of its group (gauges and cumulative kinds
// ignore start times; delta kinds group by start time too).
void GroupDataPoints(pmetric::Metric metric, DataPointGroups& groups);

// Appends one merged point per group of the map that matches to's kind. Histograms merge counts,
// sums, extrema, buckets and exemplars whatever the aggregation.
void MergeDataPoints(pmetric::Metric to, AggregationType aggregation, DataPointGroups& groups);

}  // namespace kes::aggregateutil
