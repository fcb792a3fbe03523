/*
 * Turns cumulative metrics into deltas in place. ProcessMetrics walks resources, scopes and
 * metrics, passes over metrics that the filters or their kind rule out, and gives the rest to
 * ConvertPoints with an identity describing the stream. That method sends each usable point to the
 * tracker, then writes the result back or removes the point. The tracker keeps state between
 * calls, so a point's result depends on points seen earlier. Containers left empty are removed,
 * and counters record converted and dropped points.
 */
#include "collection/processor/cumulativetodeltaprocessor/cumulative_to_delta_processor.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <span>
#include <utility>

#include "core/log/field.h"
#include "core/telemetryapi/attribute.h"

namespace kes::cumulativetodeltaprocessor {

namespace {

namespace attr = telemetry::attribute;

// The counters' attribute sets, built once.
struct AttributeSets {
  // Get fills these members by position, so their order here has to match the initializer list
  // there; a swap would compile and mislabel the counters.
  attr::Set sum, histogram, exponential;
  attr::Set sum_reset, sum_initial;
  attr::Set histogram_reset, histogram_initial, histogram_bucket_mismatch;
  attr::Set exponential_reset, exponential_initial;

  static const AttributeSets& Get() {
    static const AttributeSets sets = [] {
      // The attribute value is exponential_histogram with an underscore, unlike
      // exponentialhistogram in the configuration's metric_types.
      auto kind = [](const char* k) { return attr::NewSet({attr::String("metric_type", k)}); };
      auto dropped = [](const char* k, const char* reason) {
        return attr::NewSet({attr::String("metric_type", k), attr::String("reason", reason)});
      };
      return AttributeSets{kind("sum"),
                           kind("histogram"),
                           kind("exponential_histogram"),
                           dropped("sum", "reset"),
                           dropped("sum", "initial"),
                           dropped("histogram", "reset"),
                           dropped("histogram", "initial"),
                           dropped("histogram", "bucket_mismatch"),
                           dropped("exponential_histogram", "reset"),
                           dropped("exponential_histogram", "initial")};
    }();
    return sets;
  }

  const attr::Set& Converted(pmetric::MetricType t) const {
    if (t == pmetric::MetricTypeHistogram) return histogram;
    if (t == pmetric::MetricTypeExponentialHistogram) return exponential;
    return sum;
  }
  // None for a combination that is not counted.
  const attr::Set* Dropped(pmetric::MetricType t, std::string_view reason) const {
    const bool reset = reason == tracking::kReasonReset, initial = reason == tracking::kReasonInitial;
    switch (t) {
      case pmetric::MetricTypeSum: return reset ? &sum_reset : initial ? &sum_initial : nullptr;
      case pmetric::MetricTypeHistogram:
        // Bucket mismatch is counted only for explicit-bucket histograms; for a sum the same
        // reason yields a null pointer and no count.
        if (reason == tracking::kReasonBucketMismatch) return &histogram_bucket_mismatch;
        return reset ? &histogram_reset : initial ? &histogram_initial : nullptr;
      case pmetric::MetricTypeExponentialHistogram:
        return reset ? &exponential_reset : initial ? &exponential_initial : nullptr;
      default: return nullptr;
    }
  }
};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The value the tracker sees of one point, by point kind.
tracking::ValuePoint ValueOf(pmetric::NumberDataPoint dp) {
  tracking::ValuePoint v{.ObservedTimestamp = dp.Timestamp().AsUint64()};
  // Every value type but double takes the integer path, and Apply makes the same test, so a point
  // gets back the kind of number it gave.
  if (dp.ValueType() == pmetric::NumberDataPointValueTypeDouble) {
    v.FloatValue = dp.DoubleValue();
  } else {
    v.IntValue = dp.IntValue();
  }
  return v;
}

tracking::ValuePoint ValueOf(pmetric::HistogramDataPoint dp) {
  // A point without a sum is tracked with sum 0. That placeholder does not reach the output,
  // because ApplySum leaves such a point without one.
  return tracking::ValuePoint{.ObservedTimestamp = dp.Timestamp().AsUint64(),
                              .HistogramValue = tracking::HistogramPoint{
                                  .Count = dp.Count(),
                                  .Sum = dp.HasSum() ? dp.Sum() : 0,
                                  .BucketBounds = dp.ExplicitBounds().AsRaw(),
                                  .BucketCounts = dp.BucketCounts().AsRaw(),
                              }};
}

tracking::ExponentialBuckets BucketsOf(pmetric::ExponentialHistogramDataPointBuckets b) {
  return tracking::ExponentialBuckets{.Offset = b.Offset(), .BucketCounts = b.BucketCounts().AsRaw()};
}

tracking::ValuePoint ValueOf(pmetric::ExponentialHistogramDataPoint dp) {
  return tracking::ValuePoint{.ObservedTimestamp = dp.Timestamp().AsUint64(),
                              .ExponentialHistogramValue = tracking::ExponentialHistogramPoint{
                                  .Count = dp.Count(),
                                  .Sum = dp.HasSum() ? dp.Sum() : 0,
                                  .ZeroCount = dp.ZeroCount(),
                                  .ZeroThreshold = dp.ZeroThreshold(),
                                  .Scale = dp.Scale(),
                                  .Positive = BucketsOf(dp.Positive()),
                                  .Negative = BucketsOf(dp.Negative()),
                              }};
}

// Writes a conversion's result into its point.
void Apply(pmetric::NumberDataPoint dp, const tracking::DeltaResult& r) {
  dp.SetStartTimestamp(pcommon::Timestamp(r.StartTimestamp));
  if (dp.ValueType() == pmetric::NumberDataPointValueTypeDouble) {
    dp.SetDoubleValue(r.FloatValue);
  } else {
    dp.SetIntValue(r.IntValue);
  }
}

template <class Point>
void ApplySum(Point dp, double sum) {
  // A missing sum stays missing and a NaN sum stays NaN, whatever the tracker computed; writing
  // here would invent a figure the source did not report.
  if (dp.HasSum() && !std::isnan(dp.Sum())) dp.SetSum(sum);
}

void Apply(pmetric::HistogramDataPoint dp, const tracking::DeltaResult& r) {
  dp.SetStartTimestamp(pcommon::Timestamp(r.StartTimestamp));
  if (!r.HistogramValue) return;
  const auto& h = *r.HistogramValue;
  dp.SetCount(h.Count);
  ApplySum(dp, h.Sum);
  dp.ExplicitBounds().FromRaw(h.BucketBounds);
  dp.BucketCounts().FromRaw(h.BucketCounts);
  // Min and max describe the cumulative period and cannot be split into intervals, so they are
  // cleared instead of being passed on as delta values.
  dp.RemoveMin();
  dp.RemoveMax();
}

void Apply(pmetric::ExponentialHistogramDataPoint dp, const tracking::DeltaResult& r) {
  dp.SetStartTimestamp(pcommon::Timestamp(r.StartTimestamp));
  if (!r.ExponentialHistogramValue) return;
  const auto& h = *r.ExponentialHistogramValue;
  dp.SetCount(h.Count);
  ApplySum(dp, h.Sum);
  // Scale and zero threshold are not written, so the point keeps its own. Offsets and counts have
  // to be set together, since an offset fixes which bucket the first count belongs to.
  dp.SetZeroCount(h.ZeroCount);
  dp.Positive().SetOffset(h.Positive.Offset);
  dp.Positive().BucketCounts().FromRaw(h.Positive.BucketCounts);
  dp.Negative().SetOffset(h.Negative.Offset);
  dp.Negative().BucketCounts().FromRaw(h.Negative.BucketCounts);
  dp.RemoveMin();
  dp.RemoveMax();
}

log::Value PlainMap(pcommon::Map m) {
  log::Value::Map out;
  for (auto [k, v] : m.All()) out.emplace_back(std::string(k), log::Value(v.AsString()));
  return log::Value(std::move(out));
}

}  // namespace

// An empty list gives an empty set, which ShouldConvertMetric reads as no restriction. Names are
// matched in lower case, so Sum and sum select the same kind, while the error quotes the name as
// given.
Result<MetricTypeSet> GetMetricTypeFilter(const std::vector<std::string>& names) {
  MetricTypeSet set;
  for (const auto& n : names) {
    const std::string l = Lower(n);
    if (l == "sum") {
      set.Add(pmetric::MetricTypeSum);
    } else if (l == "histogram") {
      set.Add(pmetric::MetricTypeHistogram);
    } else if (l == "exponentialhistogram") {
      set.Add(pmetric::MetricTypeExponentialHistogram);
    } else {
      return Errorf("unsupported metric type filter: {}", n);
    }
  }
  return set;
}

Result<std::shared_ptr<CumulativeToDeltaProcessor>> CumulativeToDeltaProcessor::New(
    const Config& cfg, log::Logger logger, std::shared_ptr<metadata::TelemetryBuilder> telemetry,
    std::shared_ptr<const Clock> clock) {
  std::shared_ptr<CumulativeToDeltaProcessor> p(new CumulativeToDeltaProcessor());
  // Without names the filter pointer stays null: a null include filter admits every name, and a
  // null exclude filter rejects none.
  if (!cfg.Include.Metrics.empty()) {
    auto fs = filter::filterset::CreateFilterSet(cfg.Include.Metrics, cfg.Include.Config);
    if (!fs.ok()) return fs.error();
    p->include_fs_ = *fs;
  }
  if (!cfg.Exclude.Metrics.empty()) {
    auto fs = filter::filterset::CreateFilterSet(cfg.Exclude.Metrics, cfg.Exclude.Config);
    if (!fs.ok()) return fs.error();
    p->exclude_fs_ = *fs;
  }
  auto in = GetMetricTypeFilter(cfg.Include.MetricTypes);
  if (!in.ok()) return in.error();
  p->include_metric_types_ = *in;
  auto ex = GetMetricTypeFilter(cfg.Exclude.MetricTypes);
  if (!ex.ok()) return ex.error();
  p->exclude_metric_types_ = *ex;
  // logger is copied here before the tracker's construction moves from it; reversing these would
  // store a moved-from logger.
  p->logger_ = logger;
  p->telemetry_ = std::move(telemetry);
  p->tracker_ = std::make_unique<tracking::MetricTracker>(std::move(clock), std::move(logger), cfg.MaxStaleness,
                                                          cfg.InitialValue);
  return p;
}

bool CumulativeToDeltaProcessor::ShouldConvertMetric(pmetric::Metric m) const {
  const auto t = m.Type();
  // All four tests have to pass, and exclusion wins over inclusion. With include types [sum] and a
  // strict exclude name [a], sum b is converted, sum a fails the third test, and histogram b fails
  // the second.
  return (!include_fs_ || include_fs_->Matches(m.Name())) &&
         (include_metric_types_.Empty() || include_metric_types_.Contains(t)) &&
         (!exclude_fs_ || !exclude_fs_->Matches(m.Name())) &&
         (exclude_metric_types_.Empty() || !exclude_metric_types_.Contains(t));
}

// id is refilled for each point, while the caller's resource, scope, name and kind stay. Histogram
// points leave ValueType as the caller set it. The predicate does the conversion itself, so
// returning true removes a point and false keeps it.
template <class Slice>
void CumulativeToDeltaProcessor::ConvertPoints(const Context& ctx, tracking::MetricIdentity& id, const Slice& points) {
  int64_t converted = 0;
  points.RemoveIf([&](auto dp) {
    id.StartTime = dp.StartTimestamp().AsUint64();
    id.Attributes = dp.Attributes();
    if constexpr (std::is_same_v<decltype(dp), pmetric::NumberDataPoint>) id.ValueType = dp.ValueType();
    // A point flagged as having no recorded value is removed before the tracker or a counter sees
    // it.
    if (dp.Flags().NoRecordedValue()) return true;
    if constexpr (std::is_same_v<decltype(dp), pmetric::NumberDataPoint>) {
      // NaN stays in the output untouched and bypasses the tracker, since any difference with NaN
      // is itself NaN.
      if (dp.ValueType() == pmetric::NumberDataPointValueTypeDouble && std::isnan(dp.DoubleValue())) return false;
    }
    auto r = tracker_->Convert(tracking::TrackedPoint{id, ValueOf(dp)});
    // The tracker declines a point by leaving Valid false. If the reason is empty, RecordDropped
    // returns at once and the point goes uncounted.
    if (!r.Valid) {
      RecordDropped(ctx, r.Reason, id);
      return true;
    }
    ++converted;
    Apply(dp, r.Result);
    return false;
  });
  // One addition per metric: the counter sees the same total as with one per point.
  if (converted > 0 && telemetry_->CumulativetodeltaDatapoints) {
    telemetry_->CumulativetodeltaDatapoints->Add(ctx, converted, AttributeSets::Get().Converted(id.Type));
  }
}

void CumulativeToDeltaProcessor::RecordDropped(const Context& ctx, std::string_view reason,
                                               const tracking::MetricIdentity& id) {
  if (reason.empty()) return;
  if (const attr::Set* set = AttributeSets::Get().Dropped(id.Type, reason);
      set != nullptr && telemetry_->CumulativetodeltaDatapointsDropped) {
    telemetry_->CumulativetodeltaDatapointsDropped->Add(ctx, 1, *set);
  }
  // The level is tested first because PlainMap copies every attribute, a cost worth paying only if
  // the entry is written.
  if (reason == tracking::kReasonReset && logger_.Enabled(log::Level::kDebug)) {
    logger_.Debug("reset detected during cumulative-to-delta conversion", log::String("metric_name", std::string(id.Name)),
                  log::String("metric_type", std::string(pmetric::String(id.Type))),
                  log::Any("attributes", PlainMap(id.Attributes)));
  }
}

Result<pmetric::Metrics> CumulativeToDeltaProcessor::ProcessMetrics(const Context& ctx, const pmetric::Metrics& md) {
  // Removal works from the inside out: a converted metric that loses its last point goes, then a
  // scope without metrics, then a resource without scopes. Scopes and resources that arrive empty
  // are removed by the same tests.
  md.ResourceMetrics().RemoveIf([&](pmetric::ResourceMetrics rm) {
    rm.ScopeMetrics().RemoveIf([&](pmetric::ScopeMetrics sm) {
      sm.Metrics().RemoveIf([&](pmetric::Metric m) {
        if (!ShouldConvertMetric(m)) return false;
        tracking::MetricIdentity id{.Resource = rm.Resource(),
                                    .Scope = sm.Scope(),
                                    .Type = m.Type(),
                                    .Monotonic = true,
                                    .Name = m.Name(),
                                    .Unit = m.Unit()};
        switch (m.Type()) {
          case pmetric::MetricTypeSum: {
            auto s = m.Sum();
            // Sums that are not cumulative, or that can fall, pass through unchanged. An empty
            // cumulative monotonic sum does go on and is removed below, unlike an empty histogram.
            if (s.AggregationTemporality() != pmetric::AggregationTemporalityCumulative || !s.IsMonotonic()) return false;
            ConvertPoints(ctx, id, s.DataPoints());
            // Converted points now hold differences, so the declared temporality has to change
            // with them; a receiver would otherwise read each delta as a running total.
            s.SetAggregationTemporality(pmetric::AggregationTemporalityDelta);
            return s.DataPoints().Len() == 0;
          }
          case pmetric::MetricTypeHistogram: {
            auto h = m.Histogram();
            if (h.AggregationTemporality() != pmetric::AggregationTemporalityCumulative || h.DataPoints().Len() == 0) {
              return false;
            }
            // Set once here because ConvertPoints takes the value type from number points only.
            id.ValueType = pmetric::NumberDataPointValueTypeInt;
            ConvertPoints(ctx, id, h.DataPoints());
            h.SetAggregationTemporality(pmetric::AggregationTemporalityDelta);
            return h.DataPoints().Len() == 0;
          }
          case pmetric::MetricTypeExponentialHistogram: {
            auto h = m.ExponentialHistogram();
            if (h.AggregationTemporality() != pmetric::AggregationTemporalityCumulative || h.DataPoints().Len() == 0) {
              return false;
            }
            id.Monotonic = false;
            ConvertPoints(ctx, id, h.DataPoints());
            h.SetAggregationTemporality(pmetric::AggregationTemporalityDelta);
            return h.DataPoints().Len() == 0;
          }
          default:
            return false;
        }
      });
      return sm.Metrics().Len() == 0;
    });
    return rm.ScopeMetrics().Len() == 0;
  });
  return md;
}

Error CumulativeToDeltaProcessor::Shutdown(const Context&) {
  // The tracker stops before telemetry does, and the result is success even if telemetry reports
  // an error.
  tracker_->Shutdown();
  (void)telemetry_->Shutdown();
  return {};
}

}  // namespace kes::cumulativetodeltaprocessor
