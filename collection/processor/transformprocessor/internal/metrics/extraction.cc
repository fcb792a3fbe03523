// extract_sum_metric, extract_count_metric, extract_percentile_metric and merge_histogram_buckets.
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "collection/processor/transformprocessor/internal/metrics/function_util.h"
#include "collection/processor/transformprocessor/internal/metrics/functions.h"
#include "core/base/printf.h"
#include "core/base/text.h"

namespace kes::transformprocessor::metrics {

namespace {

using namespace internal;  // NOLINT(google-build-using-namespace)
using MetricK = ktlmetric::TransformContext;
using DataPointK = ktldatapoint::TransformContext;
using text::FormatArg;

// Derives new sums, counts and percentile gauges from histogram-like metrics, and coarsens the
// buckets of explicit-bounds histogram points. The extraction editors build their result in a
// detached metric and move it onto the end of the scope's list only once it holds a point, so an
// error or an empty result adds nothing. Percentiles turn the percentage into a target rank, walk
// the buckets from the lowest value up until the running count reaches that rank, and interpolate
// inside the bucket found. Bucket merging instead rewrites the point it is given, keeping one more
// count than bounds. Arguments known when the statement is parsed are checked there, and computed
// target values on each run.
constexpr std::string_view kRemoveExplicitBound = "remove_explicit_bound";
constexpr std::string_view kLimitBuckets = "limit_buckets";

// What a percentile calculation gives for a point with nothing to yield; it never leaves the
// function.
const Error& ErrSkipDataPoint() {
  // Allocated once and never freed, so the reference stays valid for the whole run of the program,
  // including shutdown.
  static const Error* e = new Error(NewError("skipping data point"));
  return *e;
}

std::string F6(double v) {
  const FormatArg a[] = {FormatArg::Float(v)};
  return text::Sprintf("%.6f", a);
}

// A summary carries no temporality of its own and is treated as cumulative. Unspecified doubles as
// the sign for an input type that has no sum or count to extract, which the extract editor turns
// into an error.
pmetric::AggregationTemporality InputTemporality(pmetric::Metric m) {
  switch (m.Type()) {
    case pmetric::MetricTypeHistogram: return m.Histogram().AggregationTemporality();
    case pmetric::MetricTypeExponentialHistogram: return m.ExponentialHistogram().AggregationTemporality();
    case pmetric::MetricTypeSummary: return pmetric::AggregationTemporalityCumulative;
    default: return pmetric::AggregationTemporalityUnspecified;
  }
}

// Works for the three input point types because they share these accessors. With counts false the
// caller must have checked that a histogram point has a sum, as the sum is read here without a
// test.
template <class From>
void AppendExtracted(pmetric::NumberDataPointSlice out, From dp, bool counts) {
  pmetric::NumberDataPoint p = out.AppendEmpty();
  dp.Attributes().CopyTo(p.Attributes());
  p.SetStartTimestamp(dp.StartTimestamp());
  p.SetTimestamp(dp.Timestamp());
  if (counts) {
    p.SetIntValue(static_cast<int64_t>(dp.Count()));
  } else {
    p.SetDoubleValue(dp.Sum());
  }
}

// extract_sum_metric (counts false) and extract_count_metric (counts true).
MetricFactory NewExtractFactory(std::string name, std::string record_error, std::string default_suffix, bool counts) {
  return NewFunctionFactory<MetricK>(
      name, {Param{"Monotonic", ParamKind::kBool}, Param{"Suffix", ParamKind::kString, true}}, std::move(record_error),
      [name, default_suffix, counts](const ktl::dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        // An empty suffix given in the statement is kept, so the new metric then has the same name
        // as its input; the default applies only when the argument was left out.
        return Editor<MetricK>([name, monotonic = args.Get<bool>(0), suffix = TextOr(args, 1, default_suffix),
                                counts](const Context&, MetricK& rec) -> Error {
          pmetric::Metric metric = rec.GetMetric();
          const pmetric::AggregationTemporality t = InputTemporality(metric);
          if (t == pmetric::AggregationTemporalityUnspecified) {
            return NewError(name + " requires an input metric of type Histogram, ExponentialHistogram or Summary, got " +
                            std::string(pmetric::String(metric.Type())));
          }
          auto out = pmetric::NewMetric();
          out.SetDescription(metric.Description());
          out.SetName(std::string(metric.Name()) + suffix);
          // A count is a number of observations, so it gets the dimensionless unit 1, while a sum
          // stays in the unit of the values that were added up.
          out.SetUnit(counts ? std::string_view("1") : metric.Unit());
          pmetric::Sum sum = out.SetEmptySum();
          sum.SetAggregationTemporality(t);
          sum.SetIsMonotonic(monotonic);
          auto points = sum.DataPoints();
          switch (metric.Type()) {
            case pmetric::MetricTypeHistogram:
              for (auto [i, dp] : metric.Histogram().DataPoints().All()) {
                // The sum is optional on histogram points. A point without one is left out of the
                // sum metric rather than reported as 0, but it still yields a count.
                if (counts || dp.HasSum()) AppendExtracted(points, dp, counts);
              }
              break;
            case pmetric::MetricTypeExponentialHistogram:
              for (auto [i, dp] : metric.ExponentialHistogram().DataPoints().All()) {
                if (counts || dp.HasSum()) AppendExtracted(points, dp, counts);
              }
              break;
            // Only a summary gets here, since the temporality check above has already refused the
            // other types. Its points have no optional sum to test for.
            default:
              for (auto [i, dp] : metric.Summary().DataPoints().All()) AppendExtracted(points, dp, counts);
              break;
          }
          // The append comes last, after everything needed from the input metric has been read, as
          // it changes the list that the input belongs to.
          if (points.Len() > 0) pmetric::Metric(out).MoveTo(rec.GetMetrics().AppendEmpty());
          return {};
        });
      });
}

Result<double> LinearInterpolation(double lower, double upper, double ratio) {
  // Written as a negated range test so that a NaN ratio, for instance 0 / 0 from an empty bucket,
  // is refused too.
  if (!(ratio >= 0 && ratio <= 1)) {
    return NewError("linear interpolation: invalid ratio " + F6(ratio) + ", must be between 0 and 1");
  }
  return lower + ratio * (upper - lower);
}

// Interpolates on the exponents, which suits buckets whose bounds grow by a constant factor.
// Between 2 and 8 a ratio of 0.5 gives 2^(1 + 0.5 * 2) = 4, where linear interpolation would give
// 5.
Result<double> LogarithmicInterpolation(double lower, double upper, double ratio) {
  if (!(ratio >= 0 && ratio <= 1)) {
    return NewError("logarithmic interpolation: invalid ratio " + F6(ratio) + ", must be between 0 and 1");
  }
  // The logarithm needs both bounds above zero. A lower bound that underflowed to 0 ends up here
  // as an error.
  if (!(lower > 0) || !(upper > 0)) {
    return NewError("logarithmic interpolation: bounds must be positive, got lowerBound=" + F6(lower) +
                    ", upperBound=" + F6(upper));
  }
  const double lo = std::log2(lower);
  return std::exp2(lo + ratio * (std::log2(upper) - lo));
}

// ceil(p / 100 * count) as an unsigned integer.
uint64_t TargetCount(double percentile, uint64_t count) {
  // Rounding up makes the target a rank counted from 1: the 50th percentile of 5 values is
  // ceil(2.5) = 3, the third smallest.
  const double t = std::ceil(percentile / 100 * static_cast<double>(count));
  if (!(t > 0)) return 0;
  // The limit is 2^64. A count close to the 64-bit maximum can round up to it as a double, and
  // converting such a value to uint64_t would be undefined.
  if (t >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(t);
}

std::string NotReached(std::string_view what, uint64_t target, uint64_t total) {
  return "calculating " + std::string(what) +
         " percentile: malformed data: cumulative count doesn't reach target count corresponding to percentile. "
         "targetCount=" +
         std::to_string(target) + ", total count=" + std::to_string(total);
}

// Finds the bucket holding the target rank and assumes its values are spread evenly. With bounds
// 10 and 20, counts 2, 6, 2 and percentile 50, the target is 5; the second bucket covers ranks 3
// to 8, the ratio is (5 - 2) / 6 = 0.5 and the result is 15.
Result<double> HistogramPercentile(pmetric::HistogramDataPoint dp, double percentile) {
  const auto counts = dp.BucketCounts();
  const auto bounds = dp.ExplicitBounds();
  const int64_t n = counts.Len();
  const int64_t m = bounds.Len();
  // A point without observations or buckets is skipped, whereas mismatched lengths below are an
  // error that ends the whole extraction.
  if (dp.Count() == 0 || n == 0) return ErrSkipDataPoint();
  if (n != m + 1) {
    return NewError("calculating histogram percentile: malformed data: bucketCounts length (" + std::to_string(n) +
                    ") != explicitBounds length (" + std::to_string(m) + ") + 1");
  }
  const uint64_t target = TargetCount(percentile, dp.Count());
  // A single bucket has no bounds at all, so only the recorded minimum and maximum can limit the
  // range; without both there is nothing to interpolate between.
  if (n == 1) {
    if (!dp.HasMin() || !dp.HasMax()) return ErrSkipDataPoint();
    return LinearInterpolation(dp.Min(), dp.Max(), static_cast<double>(target) / static_cast<double>(counts.At(0)));
  }
  uint64_t cumulative = 0;
  int64_t k = -1;
  for (int64_t i = 0; i < n; ++i) {
    cumulative += counts.At(i);
    if (cumulative >= target) {
      k = i;
      break;
    }
  }
  // The bucket counts add up to less than the target, so they disagree with the count stored on
  // the point.
  if (k < 0) return NewError(NotReached("histogram", target, cumulative));
  // The walk stopped at the first bucket to reach the target, so for a target of at least 1 the
  // count before it is below the target. The subtraction then cannot wrap, the bucket is not
  // empty, and the ratio lies above 0 and at most at 1.
  const uint64_t before = cumulative - counts.At(k);
  const double ratio = static_cast<double>(target - before) / static_cast<double>(counts.At(k));
  double lower = 0;
  double upper = 0;
  // The first bucket has no lower bound. The recorded minimum serves when it lies below the upper
  // bound; otherwise 0 is used, unless the upper bound is negative, where 0 would lie above it and
  // the bound itself is the answer.
  if (k == 0) {
    upper = bounds.At(0);
    if (dp.HasMin() && dp.Min() < upper) {
      lower = dp.Min();
    } else if (upper < 0) {
      return upper;
    }
  } else if (k < m) {
    lower = bounds.At(k - 1);
    upper = bounds.At(k);
  } else {
    lower = bounds.At(m - 1);
    // The last bucket is open upwards. Without a maximum above its lower bound there is no range
    // to interpolate over, so the lower bound is the result.
    if (!dp.HasMax() || !(dp.Max() > lower)) return lower;
    upper = dp.Max();
  }
  return LinearInterpolation(lower, upper, ratio);
}

// The boundary of an exponential bucket index at a scale.
double ExponentialBucketBound(int64_t index, int32_t scale) {
  // Equals 2^(index / 2^scale): at scale 1, index 3 gives 2^1.5, about 2.83.
  if (scale > 0) return std::exp(static_cast<double>(index) * 0.6931471805599453 * std::exp2(-scale));
  const int64_t shift = -static_cast<int64_t>(scale);
  // At scale 0 and below the boundary is a whole power of two, so the exponent is computed exactly
  // in integers. At scale -1, index 3 becomes 3 << 1 = 6 and the boundary is 64.
  const int64_t exponent = shift >= 64 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(index) << shift);
  // Beyond +-2100 the result is infinite or zero anyway; clamping keeps ldexp's int in range.
  return std::ldexp(1.0, static_cast<int>(std::clamp<int64_t>(exponent, -2100, 2100)));
}

uint64_t SumOf(pcommon::UInt64Slice s) {
  uint64_t t = 0;
  for (int64_t i = 0; i < s.Len(); ++i) t += s.At(i);
  return t;
}

// Visits the buckets in rising order of value: negative ones, the zero bucket, then positive ones.
// At each test passed holds the count of all buckets already left behind and is still below a
// target of at least 1, so the bucket that reaches the target is not empty and its count can be
// divided by.
Result<double> ExponentialHistogramPercentile(pmetric::ExponentialHistogramDataPoint dp, double percentile) {
  const auto negative = dp.Negative().BucketCounts();
  const auto positive = dp.Positive().BucketCounts();
  const uint64_t zero = dp.ZeroCount();
  if (dp.Count() == 0 || (negative.Len() == 0 && positive.Len() == 0 && zero == 0)) return ErrSkipDataPoint();
  const uint64_t target = TargetCount(percentile, dp.Count());
  const int32_t scale = dp.Scale();
  uint64_t passed = 0;
  // Negative buckets are indexed by magnitude, so the highest index holds the smallest values and
  // the walk runs backwards.
  for (int64_t i = negative.Len() - 1; i >= 0; --i) {
    const uint64_t c = negative.At(i);
    if (passed + c >= target) {
      const int64_t index = static_cast<int64_t>(dp.Negative().Offset()) + i;
      const double a = ExponentialBucketBound(index, scale);
      const double b = ExponentialBucketBound(index + 1, scale);
      // Both bounds can collapse to the same value, for example when the two overflow to infinity,
      // and then the bucket has no width to interpolate over.
      if (a >= b) {
        return NewError("calculating exponential histogram percentile: malformed negative bucket bounds: absLowerBound (" +
                        F6(a) + ") >= absUpperBound (" + F6(b) + ") at histogramIndex=" + std::to_string(index) +
                        ", scale=" + std::to_string(scale));
      }
      // The interpolation works on magnitudes, which shrink as the rank rises, hence the ratio is
      // turned round. At scale 0 and index 1 the magnitudes run from 2 to 4; the first of 4 values
      // gets 1 - 1/4 = 0.75, so 2^1.75 and a result of about -3.36.
      auto v = LogarithmicInterpolation(a, b, 1 - static_cast<double>(target - passed) / static_cast<double>(c));
      if (!v.ok()) return v.error();
      return -*v;
    }
    passed += c;
  }
  if (passed + zero >= target) {
    const double t = dp.ZeroThreshold();
    const bool has_negative = negative.Len() > 0;
    const bool has_positive = positive.Len() > 0;
    // With buckets on one side only, the zero bucket is narrowed to that side: from -t to 0 for
    // negative ones, from 0 to t for positive ones. With both or neither it spans -t to t. What
    // counts is that buckets are present, not that they hold observations.
    const double lower = has_negative == has_positive ? -t : (has_negative ? -t : 0);
    const double upper = has_negative == has_positive ? t : (has_negative ? 0 : t);
    return LinearInterpolation(lower, upper, static_cast<double>(target - passed) / static_cast<double>(zero));
  }
  passed += zero;
  for (int64_t i = 0; i < positive.Len(); ++i) {
    const uint64_t c = positive.At(i);
    if (passed + c >= target) {
      const int64_t index = static_cast<int64_t>(dp.Positive().Offset()) + i;
      return LogarithmicInterpolation(ExponentialBucketBound(index, scale), ExponentialBucketBound(index + 1, scale),
                                      static_cast<double>(target - passed) / static_cast<double>(c));
    }
    passed += c;
  }
  return NewError(NotReached("exponential histogram", target, SumOf(negative) + zero + SumOf(positive)));
}

// Appends one gauge point per data point that yields a value; the first error ends the walk.
template <class Slice, class Calculate>
Error ExtractPercentiles(Slice points, double percentile, pmetric::NumberDataPointSlice out, Calculate calculate) {
  for (auto [i, dp] : points.All()) {
    // Calculated before a point is appended, so a skipped point leaves no empty entry in the
    // output.
    auto v = calculate(dp, percentile);
    if (!v.ok()) {
      if (v.error() == ErrSkipDataPoint()) continue;
      return v.error();
    }
    pmetric::NumberDataPoint p = out.AppendEmpty();
    dp.Attributes().CopyTo(p.Attributes());
    p.SetDoubleValue(*v);
    p.SetStartTimestamp(dp.StartTimestamp());
    p.SetTimestamp(dp.Timestamp());
  }
  return {};
}

// The bucket limit a target gives: an integer from 1 to 2^63 - 1.
Result<int64_t> MaxBucketsFromTargetValue(double v) {
  // The negated comparison refuses NaN, the truncation test refuses fractions such as 2.5, and the
  // last test, against 2^63, refuses infinity and whatever would not fit the cast.
  if (!(v >= 1) || v != std::trunc(v) || v >= 9223372036854775808.0) {
    const FormatArg a[] = {FormatArg::String(kLimitBuckets), FormatArg::Float(v)};
    return NewError(text::Sprintf("target_value must be a positive integer when method is %q, got %v", a));
  }
  return static_cast<int64_t>(v);
}

bool StrictlyIncreasing(pcommon::Float64Slice b) {
  for (int64_t i = 1; i < b.Len(); ++i) {
    if (!(b.At(i) > b.At(i - 1))) return false;
  }
  return true;
}

// Merges neighbouring buckets in equal groups until at most limit remain; limit must be at least
// 1. With 10 counts and a limit of 4 the group size is 9 / 4 + 1 = 3, giving groups of 3, 3, 3 and
// 1. The result can fall below the limit: a limit of 6 gives pairs and so 5 buckets.
void LimitHistogramBuckets(pmetric::HistogramDataPoint dp, int64_t limit) {
  const auto counts = dp.BucketCounts();
  const auto bounds = dp.ExplicitBounds();
  const int64_t n = counts.Len();
  const int64_t m = bounds.Len();
  // Points that are malformed or already within the limit stay as they are, without an error.
  if (n != m + 1 || limit >= n || n <= 1 || !StrictlyIncreasing(bounds)) return;
  const int64_t group = (n - 1) / limit + 1;
  std::vector<uint64_t> new_counts;
  std::vector<double> new_bounds;
  for (int64_t start = 0; start < n; start += group) {
    uint64_t total = 0;
    for (int64_t i = start; i < std::min(n, start + group); ++i) total += counts.At(i);
    new_counts.push_back(total);
    // A group keeps the upper bound of its last bucket and drops those inside it. The final group
    // takes in the open top bucket and gets no bound, which leaves one more count than bounds.
    if (start + group - 1 < m) new_bounds.push_back(bounds.At(start + group - 1));
  }
  counts.FromRaw(new_counts);
  bounds.FromRaw(new_bounds);
}

// Removes the first bound matching the value by joining the two buckets it separates. With bounds
// 1, 2, 3 and counts 4, 5, 6, 7, removing 2 leaves bounds 1, 3 and counts 4, 11, 7. The total is
// unchanged, and a point without a matching bound is left alone.
void RemoveExplicitBound(pmetric::HistogramDataPoint dp, double bound) {
  const auto counts = dp.BucketCounts();
  const auto bounds = dp.ExplicitBounds();
  const int64_t n = counts.Len();
  if (n != bounds.Len() + 1 || n == 1) return;
  for (int64_t i = 0; i < bounds.Len(); ++i) {
    // The tolerance is absolute, so it absorbs rounding in small bounds, while large ones must in
    // effect match exactly.
    if (std::abs(bounds.At(i) - bound) < 1e-12) {
      // The lower bucket's count has to be added to its upper neighbour before the entry is
      // removed, or its observations would be lost.
      counts.SetAt(i + 1, counts.At(i + 1) + counts.At(i));
      // Removal goes by position, not by value, because other buckets may hold the same count. The
      // counter inside the predicate relies on the elements being visited once each, in order.
      counts.RemoveIf([i, k = int64_t{0}](uint64_t) mutable { return k++ == i; });
      bounds.RemoveIf([i, k = int64_t{0}](double) mutable { return k++ == i; });
      return;
    }
  }
}

}  // namespace

MetricFactory NewExtractSumMetricFactory() {
  return NewExtractFactory("extract_sum_metric",
                           "extractSumMetricFactory args must be of type *extractSumMetricArguments", "_sum", false);
}

MetricFactory NewExtractCountMetricFactory() {
  return NewExtractFactory("extract_count_metric",
                           "extractCountMetricFactory args must be of type *extractCountMetricArguments", "_count", true);
}

MetricFactory NewExtractPercentileMetricFactory() {
  return NewFunctionFactory<MetricK>(
      "extract_percentile_metric", {Param{"Percentile", ParamKind::kFloat}, Param{"Suffix", ParamKind::kString, true}},
      "extractPercentileMetricFactory args must be of type *extractPercentileMetricArguments",
      [](const ktl::dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        const double p = args.Get<double>(0);
        // Both ends are excluded, and NaN fails the test as well. A percentile above 0 is what
        // gives a non-empty point a target rank of at least 1.
        if (!(p > 0 && p < 100)) return NewError("percentile must be greater than 0 and less than 100, got " + F6(p));
        std::string suffix = TextOr(args, 1, "");
        // Unlike in the sum and count functions, an empty suffix given in the statement is also
        // replaced by the default, such as _p95.
        if (suffix.empty()) suffix = "_p" + text::FormatFloatG(p);
        return Editor<MetricK>([p, suffix](const Context&, MetricK& rec) -> Error {
          pmetric::Metric metric = rec.GetMetric();
          const pmetric::MetricType type = metric.Type();
          // Metrics of other types and histograms without points are passed over silently, whereas
          // the sum and count functions report an unsupported type as an error.
          if (type == pmetric::MetricTypeHistogram ? metric.Histogram().DataPoints().Len() == 0
              : type == pmetric::MetricTypeExponentialHistogram
                  ? metric.ExponentialHistogram().DataPoints().Len() == 0
                  : true) {
            return {};
          }
          auto out = pmetric::NewMetric();
          const std::string pg = text::FormatFloatG(p);
          out.SetDescription(metric.Description().empty() ? "p" + pg
                                                          : std::string(metric.Description()) + " (p" + pg + ")");
          out.SetName(std::string(metric.Name()) + suffix);
          out.SetUnit(metric.Unit());
          auto points = out.SetEmptyGauge().DataPoints();
          Error err = type == pmetric::MetricTypeHistogram
                          ? ExtractPercentiles(metric.Histogram().DataPoints(), p, points, HistogramPercentile)
                          : ExtractPercentiles(metric.ExponentialHistogram().DataPoints(), p, points,
                                               ExponentialHistogramPercentile);
          // Returning before the append discards the detached metric, including points already
          // calculated for it.
          if (err) return err;
          if (points.Len() > 0) pmetric::Metric(out).MoveTo(rec.GetMetrics().AppendEmpty());
          return {};
        });
      });
}

DataPointFactory NewMergeHistogramBucketsFactory() {
  using FloatLikeGetterPtr = ktl::dyn::TypedGetterPtr<std::optional<double>>;
  return NewFunctionFactory<DataPointK>(
      "merge_histogram_buckets",
      {Param{"TargetValue", ParamKind::kFloatLikeGetter}, Param{"Method", ParamKind::kString, true}},
      "mergeHistogramBucketsFactory args must be of type *mergeHistogramBucketsArguments",
      [](const ktl::dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        const std::string method = TextOr(args, 1, kRemoveExplicitBound);
        if (method != kRemoveExplicitBound && method != kLimitBuckets) {
          const FormatArg a[] = {FormatArg::String(method), FormatArg::String(kRemoveExplicitBound),
                                 FormatArg::String(kLimitBuckets)};
          return NewError(text::Sprintf("unsupported method %q, expected %q or %q", a));
        }
        const bool limit = method == kLimitBuckets;
        const auto target = args.Get<FloatLikeGetterPtr>(0);
        std::optional<double> literal;
        std::optional<int64_t> literal_limit;
        // A literal target is checked once while the statement is parsed, so a bad one is reported
        // there instead of on each data point.
        if (auto lit = ktl::dyn::GetLiteralValue(target)) {
          if (!lit->has_value()) return NewError("target_value must not be nil");
          literal = **lit;
          if (limit) {
            auto l = MaxBucketsFromTargetValue(*literal);
            if (!l.ok()) return l.error();
            literal_limit = *l;
          }
        }
        return Editor<DataPointK>([target, literal, literal_limit, limit](const Context& ctx, DataPointK& rec) -> Error {
          // The record may hold a data point of another kind; those are left unchanged without an
          // error.
          const auto* dp = std::get_if<pmetric::HistogramDataPoint>(&rec.GetDataPoint());
          if (dp == nullptr) return {};
          double value = 0;
          if (literal) {
            value = *literal;
          } else {
            // A target that is not a literal can differ from point to point, so it is evaluated
            // and checked again for each one.
            auto v = target->Get(ctx, ktl::Handle(rec));
            if (!v.ok()) return v.error();
            if (!v->has_value()) return NewError("target_value must not be nil");
            value = **v;
          }
          if (limit) {
            int64_t l = 0;
            if (literal_limit) {
              l = *literal_limit;
            } else {
              auto r = MaxBucketsFromTargetValue(value);
              if (!r.ok()) return r.error();
              l = *r;
            }
            LimitHistogramBuckets(*dp, l);
          } else {
            RemoveExplicitBound(*dp, value);
          }
          return {};
        });
      });
}

}  // namespace kes::transformprocessor::metrics
