// convert_sum_to_gauge, convert_gauge_to_sum, the three summary conversions, copy_metric,
// scale_metric, aggregate_on_attributes and aggregate_on_attribute_value.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "collection/internal/coreinternal/aggregateutil/aggregateutil.h"
#include "collection/processor/transformprocessor/internal/metrics/function_util.h"
#include "collection/processor/transformprocessor/internal/metrics/functions.h"
#include "core/pdata/pcommon/value.h"

namespace kes::transformprocessor::metrics {

namespace internal {

// Matches the exact lower-case words, so "Delta" is an error. The factories below call it while a
// function is being built, so a bad word fails there and not on a record.
Result<pmetric::AggregationTemporality> ParseTemporality(std::string_view text) {
  if (text == "delta") return pmetric::AggregationTemporalityDelta;
  if (text == "cumulative") return pmetric::AggregationTemporalityCumulative;
  return NewError("unknown aggregation temporality: " + std::string(text));
}

}  // namespace internal

namespace {

using namespace internal;  // NOLINT(google-build-using-namespace)
using MetricK = ktlmetric::TransformContext;
using DataPointK = ktldatapoint::TransformContext;

// A new metric appended to the list with the source's description and unit and its name followed
// by suffix.
pmetric::Metric AppendDerived(pmetric::MetricSlice metrics, pmetric::Metric source, std::string_view suffix) {
  // The new metric has no data type yet; the caller sets it and then adds the points.
  pmetric::Metric out = metrics.AppendEmpty();
  out.SetDescription(source.Description());
  out.SetUnit(source.Unit());
  out.SetName(std::string(source.Name()) + std::string(suffix));
  return out;
}

// Copies what the point kinds have in common and leaves the value to the caller. The attributes
// are a copy, so later changes to them do not reach the source point.
template <class From, class To>
void CopyPointBasics(From from, To to) {
  from.Attributes().CopyTo(to.Attributes());
  to.SetStartTimestamp(from.StartTimestamp());
  to.SetTimestamp(from.Timestamp());
}

// The integer part, toward zero, of v; NaN and values outside the int64 range give its smallest
// value.
int64_t TruncateToInt(double v) {
  // The test is written as a negation because every comparison with NaN is false, which sends NaN
  // here too. Casting an out-of-range double to int64 is undefined, so the range is checked first.
  // The upper bound is 2^63, which a double holds exactly, unlike the largest int64. For example
  // 2.9 gives 2, -2.9 gives -2 and 1e19 gives the smallest int64.
  if (!(v > -9223372036854775808.0 && v < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// convert_summary_sum_val_to_sum and convert_summary_count_val_to_sum.
DataPointFactory NewSummaryValToSumFactory(std::string name, std::string record_error, std::string default_suffix,
                                           bool counts) {
  // Both functions share this body and differ in name, default suffix and the counts flag, which
  // selects the value taken from each summary point.
  return NewFunctionFactory<DataPointK>(
      std::move(name),
      {Param{"StringAggTemp", ParamKind::kString}, Param{"Monotonic", ParamKind::kBool},
       Param{"Suffix", ParamKind::kString, true}},
      std::move(record_error),
      [default_suffix, counts](const ktl::dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        auto temporality = ParseTemporality(args.Get<std::string>(0));
        if (!temporality.ok()) return temporality.error();
        const bool monotonic = args.Get<bool>(1);
        return Editor<DataPointK>([t = *temporality, monotonic, suffix = TextOr(args, 2, default_suffix), counts](
                                      const Context&, DataPointK& rec) -> Error {
          // The record is a data point, but the work is on its whole metric: one call converts all
          // points of the summary, in order, and leaves the summary itself unchanged. Other metric
          // types are passed over without an error.
          pmetric::Metric metric = rec.GetMetric();
          if (metric.Type() != pmetric::MetricTypeSummary) return {};
          pmetric::Metric out = AppendDerived(rec.GetMetrics(), metric, suffix);
          pmetric::Sum sum = out.SetEmptySum();
          sum.SetAggregationTemporality(t);
          sum.SetIsMonotonic(monotonic);
          auto points = metric.Summary().DataPoints();
          sum.DataPoints().EnsureCapacity(points.Len());
          for (auto [i, dp] : points.All()) {
            pmetric::NumberDataPoint p = sum.DataPoints().AppendEmpty();
            CopyPointBasics(dp, p);
            // Counts become integer points and sums become double points.
            if (counts) {
              p.SetIntValue(static_cast<int64_t>(dp.Count()));
            } else {
              p.SetDoubleValue(dp.Sum());
            }
          }
          return {};
        });
      });
}

// Keeps the value type of each exemplar: an integer 7 scaled by 0.5 is 3.5 and is stored as 3. An
// exemplar without a value stays as it is.
void ScaleExemplars(pmetric::ExemplarSlice exemplars, double m) {
  for (auto [i, e] : exemplars.All()) {
    switch (e.ValueType()) {
      case pmetric::ExemplarValueTypeInt: e.SetIntValue(TruncateToInt(static_cast<double>(e.IntValue()) * m)); break;
      case pmetric::ExemplarValueTypeDouble: e.SetDoubleValue(m * e.DoubleValue()); break;
      default: break;
    }
  }
}

// Integer points stay integers and are cut toward zero, so 5 times 0.5 gives 2. They pass through
// double, which holds integers exactly only up to 2^53. Points without a value are left alone.
void ScaleNumbers(pmetric::NumberDataPointSlice points, double m) {
  for (auto [i, dp] : points.All()) {
    switch (dp.ValueType()) {
      case pmetric::NumberDataPointValueTypeInt: dp.SetIntValue(TruncateToInt(static_cast<double>(dp.IntValue()) * m)); break;
      case pmetric::NumberDataPointValueTypeDouble: dp.SetDoubleValue(m * dp.DoubleValue()); break;
      default: break;
    }
  }
}

// Scales everything measured in the metric's unit and leaves the counts alone. The bounds move
// with the values, so with a positive multiplier the bucket counts still hold: bounds 10 and 20
// scaled by 0.5 become 5 and 10, and an observation of 15 becomes 7.5, still between them.
void ScaleHistogram(pmetric::Histogram h, double m) {
  for (auto [i, dp] : h.DataPoints().All()) {
    // Sum, min and max are optional; setting an absent one would make it appear as a real 0.
    if (dp.HasSum()) dp.SetSum(dp.Sum() * m);
    if (dp.HasMin()) dp.SetMin(dp.Min() * m);
    if (dp.HasMax()) dp.SetMax(dp.Max() * m);
    auto bounds = dp.ExplicitBounds();
    for (int64_t b = 0; b < bounds.Len(); ++b) bounds.SetAt(b, bounds.At(b) * m);
    ScaleExemplars(dp.Exemplars(), m);
  }
}

// Only the sum and the quantile values are in the metric's unit. The count and the quantile ranks,
// such as 0.99, must not change.
void ScaleSummary(pmetric::Summary s, double m) {
  for (auto [i, dp] : s.DataPoints().All()) {
    dp.SetSum(dp.Sum() * m);
    for (auto [q, v] : dp.QuantileValues().All()) v.SetValue(v.Value() * m);
  }
}

// The data point groups of one kind, kept in the order in which each group first appears.
template <auto kGroups>
struct OrderedGroups {
  // kGroups is a pointer to the member of DataPointGroups that holds the groups of one point kind;
  // only that member is used here.
  aggregateutil::DataPointGroups all;
  // Holds each key of the groups once. The sequence comes from this list alone, not from the order
  // in which the group container iterates.
  std::vector<std::string> order;

  // Moves the one group that single holds into its place here.
  void Take(aggregateutil::DataPointGroups& single) {
    for (auto& [key, list] : single.*kGroups) {
      auto& groups = all.*kGroups;
      auto it = groups.find(key);
      // A new key is recorded in order together with its group. For a known key the points go
      // after those already there, so each group also keeps its points in source order.
      if (it == groups.end()) {
        order.push_back(key);
        it = groups.emplace(key, std::move(list)).first;
      } else {
        list.MoveAndAppendTo(it->second);
      }
    }
  }
  // Merges every group into one point of to, in first-appearance order.
  void Merge(pmetric::Metric to, aggregateutil::AggregationType aggregation) {
    // Passing one group per call makes the merged points come out in the recorded order. The
    // groups are moved out of all while order keeps its keys, so this may run only once.
    for (const std::string& key : order) {
      aggregateutil::DataPointGroups one;
      (one.*kGroups).emplace(key, std::move((all.*kGroups).at(key)));
      aggregateutil::MergeDataPoints(to, aggregation, one);
    }
  }
};

// Groups the points of metric one at a time (so that the order of first appearance is known)
// and merges each group into one point of to.
template <auto kGroups, class PointsOf>
void GroupAndMergeInOrder(pmetric::Metric metric, pmetric::Metric to, aggregateutil::AggregationType aggregation,
                          PointsOf points_of) {
  // For points with keys A, B, A the order becomes A, B, the list for A holds the first and third
  // point, and the result has two points, A first.
  OrderedGroups<kGroups> groups;
  auto scratch = pmetric::NewMetric();
  // Must come before points_of is applied to scratch, which asks for the point list of the
  // metric's own kind.
  aggregateutil::CopyMetricDetails(metric, scratch);
  auto source = points_of(metric);
  auto one = points_of(pmetric::Metric(scratch));
  for (auto [i, dp] : source.All()) {
    // Moves the point instead of copying it, which empties the source. That is acceptable because
    // the caller replaces the source metric afterwards.
    dp.MoveTo(one.AppendEmpty());
    aggregateutil::DataPointGroups single;
    aggregateutil::GroupDataPoints(scratch, single);
    // Clears the scratch list, so that the next round groups only its own point and does not take
    // this one again.
    one.RemoveIf([](auto) { return true; });
    groups.Take(single);
  }
  groups.Merge(to, aggregation);
}

// Steps shared by both aggregations once the attributes are settled: a new metric with the same
// details takes the points merged group by group, then takes the metric's place.
void AggregateInPlace(pmetric::Metric metric, aggregateutil::AggregationType aggregation) {
  // The result is built in a separate metric because the points of the old one are still being
  // read while groups form.
  auto out = pmetric::NewMetric();
  aggregateutil::CopyMetricDetails(metric, out);
  using G = aggregateutil::DataPointGroups;
  switch (metric.Type()) {
    case pmetric::MetricTypeGauge:
      GroupAndMergeInOrder<&G::Gauge>(metric, out, aggregation, [](pmetric::Metric m) { return m.Gauge().DataPoints(); });
      break;
    case pmetric::MetricTypeSum:
      GroupAndMergeInOrder<&G::Sum>(metric, out, aggregation, [](pmetric::Metric m) { return m.Sum().DataPoints(); });
      break;
    case pmetric::MetricTypeHistogram:
      GroupAndMergeInOrder<&G::Histogram>(metric, out, aggregation,
                                          [](pmetric::Metric m) { return m.Histogram().DataPoints(); });
      break;
    case pmetric::MetricTypeExponentialHistogram:
      GroupAndMergeInOrder<&G::ExponentialHistogram>(
          metric, out, aggregation, [](pmetric::Metric m) { return m.ExponentialHistogram().DataPoints(); });
      break;
    // Other kinds get no points, and the move below would then replace the metric with an empty
    // one. Callers therefore have to reject summaries before they come here.
    default:
      break;
  }
  // Moves into the existing metric, so it keeps its place in the list it belongs to.
  pmetric::Metric(out).MoveTo(metric);
}

// Runs while the function is being built, so an unknown name is reported there, together with the
// list of valid names.
Result<aggregateutil::AggregationType> ParseAggregation(std::string_view name) {
  auto a = aggregateutil::ConvertToAggregationFunction(name);
  if (!a.ok()) {
    return NewError("invalid aggregation function: '" + a.error().Message() +
                    "', valid options: " + aggregateutil::GetSupportedAggregationFunctionsList());
  }
  return *a;
}

}  // namespace

MetricFactory NewConvertSumToGaugeFactory() {
  // This function takes no arguments, so it is made directly with a null argument description
  // instead of through NewFunctionFactory.
  return ktl::FactoryOf<MetricK>(ktl::dyn::NewFactory(
      "convert_sum_to_gauge", nullptr, [](const ktl::dyn::FunctionContext&, const Arguments*) -> Result<ExprFunc> {
        return Editor<MetricK>([](const Context&, MetricK& rec) -> Error {
          pmetric::Metric metric = rec.GetMetric();
          if (metric.Type() != pmetric::MetricTypeSum) return {};
          auto points = pmetric::NewNumberDataPointSlice();
          // The points are parked in a separate slice first: a metric holds one kind of data at a
          // time, and SetEmptyGauge drops the sum along with whatever points it still has.
          // Temporality and the monotonic flag are lost, as a gauge has neither.
          metric.Sum().DataPoints().MoveAndAppendTo(points);
          points.MoveAndAppendTo(metric.SetEmptyGauge().DataPoints());
          return {};
        });
      }));
}

// A gauge carries neither temporality nor monotonicity, so the statement must supply both. They
// are read once here and captured for all records.
MetricFactory NewConvertGaugeToSumFactory() {
  return NewFunctionFactory<MetricK>(
      "convert_gauge_to_sum", {Param{"StringAggTemp", ParamKind::kString}, Param{"Monotonic", ParamKind::kBool}},
      "ConvertGaugeToSumFactory args must be of type *ConvertGaugeToSumArguments",
      [](const ktl::dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        auto temporality = ParseTemporality(args.Get<std::string>(0));
        if (!temporality.ok()) return temporality.error();
        return Editor<MetricK>([t = *temporality, monotonic = args.Get<bool>(1)](const Context&, MetricK& rec) -> Error {
          pmetric::Metric metric = rec.GetMetric();
          if (metric.Type() != pmetric::MetricTypeGauge) return {};
          auto points = pmetric::NewNumberDataPointSlice();
          // Rescues the points before SetEmptySum discards the gauge; in the reverse order they
          // would be gone. A metric that is not a gauge has already been passed over unchanged.
          metric.Gauge().DataPoints().MoveAndAppendTo(points);
          pmetric::Sum sum = metric.SetEmptySum();
          sum.SetAggregationTemporality(t);
          sum.SetIsMonotonic(monotonic);
          points.MoveAndAppendTo(sum.DataPoints());
          return {};
        });
      });
}

DataPointFactory NewConvertSummarySumValToSumFactory() {
  // With the default suffix, a summary named latency yields a new sum metric latency_sum whose
  // points carry the summary points' sums.
  return NewSummaryValToSumFactory(
      "convert_summary_sum_val_to_sum",
      "convertSummarySumValToSumFactory args must be of type *convertSummarySumValToSumArguments", "_sum", false);
}

DataPointFactory NewConvertSummaryCountValToSumFactory() {
  // With the default suffix, a summary named latency yields latency_count, with the observation
  // counts as integer points.
  return NewSummaryValToSumFactory(
      "convert_summary_count_val_to_sum",
      "convertSummaryCountValToSumFactory args must be of type *convertSummaryCountValToSumArguments", "_count", true);
}

MetricFactory NewConvertSummaryQuantileValToGaugeFactory() {
  return NewFunctionFactory<MetricK>(
      "convert_summary_quantile_val_to_gauge",
      {Param{"AttributeKey", ParamKind::kString, true}, Param{"Suffix", ParamKind::kString, true}},
      "convertSummaryQuantileValToGaugeFactory args must be of type *convertSummaryQuantileValToGaugeArguments",
      [](const ktl::dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        // Both arguments are optional: without them the quantile goes into the attribute
        // "quantile" and the name gets ".quantiles" appended.
        return Editor<MetricK>([key = TextOr(args, 0, "quantile"), suffix = TextOr(args, 1, ".quantiles")](
                                   const Context&, MetricK& rec) -> Error {
          pmetric::Metric metric = rec.GetMetric();
          if (metric.Type() != pmetric::MetricTypeSummary) return {};
          pmetric::Metric out = AppendDerived(rec.GetMetrics(), metric, suffix);
          pmetric::Gauge gauge = out.SetEmptyGauge();
          // Makes one gauge point for each pair of summary point and quantile, so two points with
          // three quantiles each give six. A summary without quantiles still yields the new
          // metric, with no points in it.
          for (auto [i, dp] : metric.Summary().DataPoints().All()) {
            for (auto [q, entry] : dp.QuantileValues().All()) {
              pmetric::NumberDataPoint p = gauge.DataPoints().AppendEmpty();
              CopyPointBasics(dp, p);
              // Comes after the attributes are copied, so a source attribute with the same key is
              // overwritten on the new point and the quantile is what remains.
              p.Attributes().PutDouble(key, entry.Quantile());
              p.SetDoubleValue(entry.Value());
            }
          }
          return {};
        });
      });
}

MetricFactory NewCopyMetricFactory() {
  return NewFunctionFactory<MetricK>(
      "copy_metric",
      {Param{"Name", ParamKind::kStringGetter, true}, Param{"Description", ParamKind::kStringGetter, true},
       Param{"Unit", ParamKind::kStringGetter, true}},
      "createCopyMetricFunction args must be of type *copyMetricArguments",
      [](const ktl::dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        // An omitted argument becomes a null getter, which later means that the copied field is
        // kept.
        auto opt = [&args](size_t i) { return args.Has(i) ? args.Get<StringGetterPtr>(i) : StringGetterPtr(); };
        return Editor<MetricK>([name = opt(0), description = opt(1), unit = opt(2)](const Context& ctx,
                                                                                    MetricK& rec) -> Error {
          pmetric::Metric metric = rec.GetMetric();
          pmetric::Metric copy = rec.GetMetrics().AppendEmpty();
          // The full copy comes first, so that the fields below override it and anything not
          // overridden matches the source.
          metric.CopyTo(copy);
          // Pairs each getter with the setter for its field, so one loop covers all three.
          const std::pair<const StringGetterPtr*, void (pmetric::Metric::*)(std::string_view) const> fields[] = {
              {&name, &pmetric::Metric::SetName},
              {&description, &pmetric::Metric::SetDescription},
              {&unit, &pmetric::Metric::SetUnit},
          };
          for (const auto& [getter, set] : fields) {
            if (*getter == nullptr) continue;
            // The getter reads the record being processed, not the copy. An expression for the
            // description therefore sees the original name even when the copy has just been
            // renamed.
            auto v = (*getter)->Get(ctx, ktl::Handle(rec));
            if (!v.ok()) return v.error();
            (copy.*set)(*v);
          }
          return {};
        });
      });
}

MetricFactory NewScaleFactory() {
  return NewFunctionFactory<MetricK>(
      "scale_metric", {Param{"Multiplier", ParamKind::kFloat}, Param{"Unit", ParamKind::kStringGetter, true}},
      "ScaleFactory args must be of type *ScaleArguments[K]",
      [](const ktl::dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        StringGetterPtr unit = args.Has(1) ? args.Get<StringGetterPtr>(1) : nullptr;
        return Editor<MetricK>([m = args.Get<double>(0), unit](const Context& ctx, MetricK& rec) -> Error {
          // The unit is worked out before any value changes, so a failing getter leaves the metric
          // as it was.
          std::optional<std::string> new_unit;
          if (unit != nullptr) {
            auto u = unit->Get(ctx, ktl::Handle(rec));
            if (!u.ok()) return WithCause("could not get unit from ScaleArguments: " + u.error().Message(), u.error());
            new_unit = std::move(*u);
          }
          pmetric::Metric metric = rec.GetMetric();
          switch (metric.Type()) {
            case pmetric::MetricTypeGauge: ScaleNumbers(metric.Gauge().DataPoints(), m); break;
            case pmetric::MetricTypeSum: ScaleNumbers(metric.Sum().DataPoints(), m); break;
            case pmetric::MetricTypeHistogram: ScaleHistogram(metric.Histogram(), m); break;
            case pmetric::MetricTypeSummary: ScaleSummary(metric.Summary(), m); break;
            // Refused before anything is changed: the bucket bounds follow from a scale and an
            // index and are not stored as values that could be multiplied.
            case pmetric::MetricTypeExponentialHistogram:
              return NewError("exponential histograms are not supported by the 'scale_metric' function");
            default:
              return NewError("unsupported metric type: '" + std::string(pmetric::String(metric.Type())) + "'");
          }
          // Set last, so a metric of an unsupported type keeps its old unit. Without the argument
          // the unit stays the same although the values have changed.
          if (new_unit) metric.SetUnit(*new_unit);
          return {};
        });
      });
}

MetricFactory NewAggregateOnAttributesFactory() {
  return NewFunctionFactory<MetricK>(
      "aggregate_on_attributes",
      {Param{"AggregationFunction", ParamKind::kString}, Param{"Attributes", ParamKind::kStringList, true}},
      "AggregateOnAttributesFactory args must be of type *AggregateOnAttributesArguments",
      [](const ktl::dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        auto aggregation = ParseAggregation(args.Get<std::string>(0));
        if (!aggregation.ok()) return aggregation.error();
        // Stays empty when the argument is left out, which keeps a missing list distinct from a
        // list given with no entries.
        std::optional<std::vector<std::string>> keys;
        if (args.Has(1)) keys = args.Get<std::vector<std::string>>(1);
        return Editor<MetricK>([a = *aggregation, keys = std::move(keys)](const Context&, MetricK& rec) -> Error {
          pmetric::Metric metric = rec.GetMetric();
          // Checked before the attributes are filtered, so a refused summary is left unchanged.
          if (metric.Type() == pmetric::MetricTypeSummary) {
            return NewError("aggregate_on_attributes does not support aggregating Summary metrics");
          }
          // Has to come before the aggregation, because points fall into one group only once the
          // attributes that tell them apart are gone. Summing host=a cpu=0 with value 1 and host=a
          // cpu=1 with value 2, and keeping only host, gives one point host=a with value 3.
          aggregateutil::FilterAttrs(metric, keys);
          AggregateInPlace(metric, a);
          return {};
        });
      });
}

MetricFactory NewAggregateOnAttributeValueFactory() {
  return NewFunctionFactory<MetricK>(
      "aggregate_on_attribute_value",
      {Param{"AggregationFunction", ParamKind::kString}, Param{"Attribute", ParamKind::kString},
       Param{"Values", ParamKind::kStringList}, Param{"NewValue", ParamKind::kString}},
      "AggregateOnAttributeValueFactory args must be of type *AggregateOnAttributeValueArguments",
      [](const ktl::dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        auto aggregation = ParseAggregation(args.Get<std::string>(0));
        if (!aggregation.ok()) return aggregation.error();
        return Editor<MetricK>([a = *aggregation, attribute = args.Get<std::string>(1),
                                values = args.Get<std::vector<std::string>>(2),
                                new_value = args.Get<std::string>(3)](const Context&, MetricK& rec) -> Error {
          pmetric::Metric metric = rec.GetMetric();
          // Rejects the summary before any attribute is rewritten.
          if (metric.Type() == pmetric::MetricTypeSummary) {
            return NewError("aggregate_on_attribute_value does not support aggregating Summary metrics");
          }
          // Rewrites listed values to the new one, so that points differing only in them become
          // equal and merge. With values cpu0 and cpu1 and new value all, both points end up as
          // all and form one group. A point without the attribute is left as it is.
          aggregateutil::RangeDataPointAttributes(metric, [&](pcommon::Map attrs) {
            auto [v, ok] = attrs.Get(attribute);
            if (!ok) return true;
            // A value of another type is compared as empty text, so the integer 1 does not match
            // the listed text "1".
            const std::string_view current = v.Type() == pcommon::ValueType::Str ? v.Str() : std::string_view();
            for (const std::string& want : values) {
              if (current == want) {
                v.SetStr(new_value);
                // Leaving the loop is required, not just quicker: current is a view of the text
                // that SetStr has just replaced.
                break;
              }
            }
            return true;
          });
          // Runs even when no value was rewritten, so points that already had equal attributes are
          // merged as well.
          AggregateInPlace(metric, a);
          return {};
        });
      });
}

}  // namespace kes::transformprocessor::metrics
