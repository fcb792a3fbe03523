// The transform processor's own KTL functions for metrics. Every one is an editor: it changes the
// metrics of the batch in place and yields no value.
//
// Metric context (a statement runs once per metric):
//   convert_sum_to_gauge(), convert_gauge_to_sum(agg_temp, monotonic),
//   convert_summary_quantile_val_to_gauge(attribute_key?, suffix?), copy_metric(name?,
//   description?, unit?), scale_metric(multiplier, unit?), aggregate_on_attributes(function,
//   attributes?), aggregate_on_attribute_value(function, attribute, values, new_value),
//   extract_sum_metric(monotonic, suffix?), extract_count_metric(monotonic, suffix?),
//   extract_percentile_metric(percentile, suffix?),
//   convert_exponential_histogram_to_histogram(distribution, explicit_bounds).
// Data point context (a statement runs once per data point):
//   convert_summary_sum_val_to_sum(agg_temp, monotonic, suffix?),
//   convert_summary_count_val_to_sum(agg_temp, monotonic, suffix?),
//   merge_histogram_buckets(target_value, method?).
//
// Each factory's create function runs once when a statement is parsed: it validates the arguments
// (temporality, aggregation function, percentile, method, bounds) and binds them; the bound
// function holds only read-only arguments and runs on any number of threads at once, each on its
// own batch. Functions that add metrics append them at the end of the scope's metric list. A
// function that fails at run time leaves the metrics as they were (copy_metric keeps the copy it
// appended, with what was set before the failure).
#pragma once

#include "collection/pkg/ktl/contexts/ktldatapoint/ktldatapoint.h"
#include "collection/pkg/ktl/contexts/ktlmetric/ktlmetric.h"
#include "collection/pkg/ktl/ktl.h"

namespace kes::transformprocessor::metrics {

using MetricFactory = ktl::Factory<ktlmetric::TransformContext>;
using DataPointFactory = ktl::Factory<ktldatapoint::TransformContext>;

// Conversions, copies, scaling and aggregation.
MetricFactory NewConvertSumToGaugeFactory();
MetricFactory NewConvertGaugeToSumFactory();
MetricFactory NewConvertSummaryQuantileValToGaugeFactory();
MetricFactory NewCopyMetricFactory();
MetricFactory NewScaleFactory();
MetricFactory NewAggregateOnAttributesFactory();
MetricFactory NewAggregateOnAttributeValueFactory();
DataPointFactory NewConvertSummarySumValToSumFactory();
DataPointFactory NewConvertSummaryCountValToSumFactory();

// Extraction of sums, counts and percentiles; histogram bucket merging.
MetricFactory NewExtractSumMetricFactory();
MetricFactory NewExtractCountMetricFactory();
MetricFactory NewExtractPercentileMetricFactory();
DataPointFactory NewMergeHistogramBucketsFactory();

// Exponential histogram to explicit-bounds histogram.
MetricFactory NewConvertExponentialHistToExplicitHistFactory();

}  // namespace kes::transformprocessor::metrics
