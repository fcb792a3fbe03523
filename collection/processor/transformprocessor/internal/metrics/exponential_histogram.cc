// convert_exponential_histogram_to_histogram.
//
// The new histogram follows the data model: with the bounds b[0] < ... < b[N-1], count i covers
// (b[i-1], b[i]] and count N everything above b[N-1], so there are N + 1 counts. Every exponential
// bucket, positive or negative, and the zero bucket land in the counts their range covers: whole
// into one count when the range lies within it, otherwise shared out by the distribution method.
// The counts therefore add up to the point's count.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "collection/processor/transformprocessor/internal/metrics/function_util.h"
#include "collection/processor/transformprocessor/internal/metrics/functions.h"
#include "collection/processor/transformprocessor/internal/metrics/random.h"
#include "core/base/text.h"

namespace kes::transformprocessor::metrics {

namespace {

using namespace internal;  // NOLINT(google-build-using-namespace)
using MetricK = ktlmetric::TransformContext;

// One exponential bucket (or the zero bucket) to place: its value range from lower to upper,
// and the first and last count that range reaches.
struct Range {
  double lower;
  double upper;
  size_t first;
  size_t last;
};

// Adds a bucket's count n, whose range reaches more than one count, to the counts.
using Distribution = void (*)(uint64_t n, std::span<const double> bounds, std::span<uint64_t> counts, const Range& r);

// The first count whose upper bound is at least v (N when v is above every bound).
size_t CountAtOrBelow(std::span<const double> bounds, double v) {
  return static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), v) - bounds.begin());
}
// The first count whose upper bound is above v.
size_t CountAbove(std::span<const double> bounds, double v) {
  return static_cast<size_t>(std::upper_bound(bounds.begin(), bounds.end(), v) - bounds.begin());
}

// The range from lower to upper over the bounds. Whether an end value itself belongs to the
// bucket does not matter here (a single value carries no share of the count): the range reaches
// the counts that hold the values between its ends. A range too narrow for a double to tell its
// ends apart lies in the count of its lower end (at_lower_end) or of its upper end.
Range RangeOver(std::span<const double> bounds, double lower, double upper, bool at_lower_end) {
  Range r{lower, upper, CountAbove(bounds, lower), CountAtOrBelow(bounds, upper)};
  if (r.first > r.last) {
    if (at_lower_end) {
      r.last = r.first;
    } else {
      r.first = r.last;
    }
  }
  return r;
}

// The part of the range that falls into count t.
double Overlap(std::span<const double> bounds, const Range& r, size_t t) {
  const double lo = t == 0 ? r.lower : std::max(bounds[t - 1], r.lower);
  const double hi = t == bounds.size() ? r.upper : std::min(bounds[t], r.upper);
  return hi - lo;
}

// "upper": the count holding the range's upper end.
void Upper(uint64_t n, std::span<const double>, std::span<uint64_t> counts, const Range& r) { counts[r.last] += n; }

// "midpoint": the count holding the middle of the range.
void Midpoint(uint64_t n, std::span<const double> bounds, std::span<uint64_t> counts, const Range& r) {
  const double mid = (r.upper + r.lower) * 0.5;
  counts[std::clamp(CountAtOrBelow(bounds, mid), r.first, r.last)] += n;
}

// "uniform": equal shares for every count the range reaches, the remainder one each from the
// first on.
void Uniform(uint64_t n, std::span<const double>, std::span<uint64_t> counts, const Range& r) {
  const uint64_t k = r.last - r.first + 1;
  for (size_t t = r.first; t <= r.last; ++t) counts[t] += n / k + (t - r.first < n % k ? 1 : 0);
}

// Above this many units the rest of a random share-out is drawn as binomial shares instead of one
// unit at a time; both give each unit a uniformly drawn count.
constexpr uint64_t kUnitDrawLimit = 4096;

// "random": each count first gets a random part of the share its overlap with the range gives,
// then the rest goes unit by unit to uniformly drawn counts.
void Random(uint64_t n, std::span<const double> bounds, std::span<uint64_t> counts, const Range& r) {
  RandomDraws draws;
  const double width = r.upper - r.lower;
  uint64_t given = 0;
  for (size_t t = r.first; t <= r.last; ++t) {
    const double share = Overlap(bounds, r, t) / width * static_cast<double>(n);
    // A share that is not a number within [0, n] (an infinite range) gives nothing here.
    if (!(share >= 0 && share <= static_cast<double>(n))) continue;
    const auto whole = static_cast<uint64_t>(share);
    const auto part = std::min<uint64_t>(static_cast<uint64_t>(static_cast<double>(whole) * draws.Float64()), n - given);
    counts[t] += part;
    given += part;
  }
  uint64_t rest = n - given;
  const uint64_t k = r.last - r.first;
  if (rest <= kUnitDrawLimit) {
    for (; rest > 0; --rest) counts[r.first + draws.UpTo(k)] += 1;
    return;
  }
  for (size_t t = r.first; t < r.last && rest > 0; ++t) {
    const double p = 1.0 / static_cast<double>(r.last - t + 1);
    const uint64_t got = std::binomial_distribution<uint64_t>(rest, p)(draws.Engine());
    counts[t] += got;
    rest -= got;
  }
  counts[r.last] += rest;
}

const std::map<std::string, Distribution, std::less<>>& DistributionMethods() {
  static const auto* methods = new std::map<std::string, Distribution, std::less<>>{
      {"upper", &Upper}, {"midpoint", &Midpoint}, {"random", &Random}, {"uniform", &Uniform}};
  return *methods;
}
// Built when the program starts, before any statement is parsed.
[[maybe_unused]] const bool kMethodsBuilt = (DistributionMethods(), true);

void Place(uint64_t n, std::span<const double> bounds, std::span<uint64_t> counts, const Range& r, Distribution dist) {
  if (n == 0) return;
  if (r.first == r.last) {
    counts[r.first] += n;
    return;
  }
  dist(n, bounds, counts, r);
}

// The bucket counts of one exponential point over the bounds.
std::vector<uint64_t> CalculateBucketCounts(pmetric::ExponentialHistogramDataPoint dp, std::span<const double> bounds,
                                            Distribution dist) {
  std::vector<uint64_t> counts(bounds.size() + 1, 0);
  const double factor = 0.6931471805599453 * std::exp2(-static_cast<double>(dp.Scale()));
  auto boundary = [factor](int64_t index) { return std::exp(static_cast<double>(index) * factor); };
  // Positive bucket i covers (base^i, base^(i+1)].
  auto positive = dp.Positive();
  for (int64_t p = 0; p < positive.BucketCounts().Len(); ++p) {
    const int64_t index = static_cast<int64_t>(positive.Offset()) + p;
    const double lower = boundary(index);
    const double upper = boundary(index + 1);
    // Values just above zero (a range that underflowed) lie above a bound of 0.
    Place(positive.BucketCounts().At(p), bounds, counts, RangeOver(bounds, lower, upper, true), dist);
  }
  // Negative bucket i covers [-base^(i+1), -base^i).
  auto negative = dp.Negative();
  for (int64_t p = 0; p < negative.BucketCounts().Len(); ++p) {
    const int64_t index = static_cast<int64_t>(negative.Offset()) + p;
    const double lower = -boundary(index + 1);
    const double upper = -boundary(index);
    // Values just below zero lie at or below a bound of 0.
    Place(negative.BucketCounts().At(p), bounds, counts, RangeOver(bounds, lower, upper, false), dist);
  }
  // The zero bucket covers [-threshold, threshold]; with a threshold of 0 it is the value 0, which
  // a bound of 0 holds.
  const double t = std::abs(dp.ZeroThreshold());
  Place(dp.ZeroCount(), bounds, counts, RangeOver(bounds, -t, t, false), dist);
  return counts;
}

std::string FormatBounds(std::span<const double> bounds) {
  std::vector<std::string> parts;
  for (double b : bounds) parts.push_back(text::FormatFloatG(b));
  return "[" + fmt::format("{}", fmt::join(parts, " ")) + "]";
}

}  // namespace

MetricFactory NewConvertExponentialHistToExplicitHistFactory() {
  return NewFunctionFactory<MetricK>(
      "convert_exponential_histogram_to_histogram",
      {Param{"DistributionFn", ParamKind::kString}, Param{"ExplicitBounds", ParamKind::kFloatList}},
      "convertExponentialHistToExplicitHistFactory args must be of type *convertExponentialHistToExplicitHistArguments",
      [](const ktl::dyn::FunctionContext&, const Arguments& args) -> Result<ExprFunc> {
        std::string name = args.Get<std::string>(0);
        if (name.empty()) name = "random";
        const auto& methods = DistributionMethods();
        auto it = methods.find(name);
        if (it == methods.end()) {
          return NewError("invalid conversion function: " + name + ", must be one of [upper, midpoint, random, uniform]");
        }
        const auto& bounds = args.Get<std::vector<double>>(1);
        if (bounds.empty()) return NewError("explicit bounds cannot be empty: []");
        for (size_t i = 0; i < bounds.size(); ++i) {
          if (!std::isfinite(bounds[i]) || (i > 0 && !(bounds[i] > bounds[i - 1]))) {
            return NewError("explicit bounds must be finite and strictly increasing: " + FormatBounds(bounds));
          }
        }
        return Editor<MetricK>([dist = it->second, bounds](const Context&, MetricK& rec) -> Error {
          pmetric::Metric metric = rec.GetMetric();
          if (metric.Type() != pmetric::MetricTypeExponentialHistogram) return {};
          auto out = pmetric::NewMetric();
          out.SetName(metric.Name());
          out.SetDescription(metric.Description());
          out.SetUnit(metric.Unit());
          pmetric::Histogram h = out.SetEmptyHistogram();
          h.SetAggregationTemporality(metric.ExponentialHistogram().AggregationTemporality());
          auto points = metric.ExponentialHistogram().DataPoints();
          h.DataPoints().EnsureCapacity(points.Len());
          for (auto [i, dp] : points.All()) {
            pmetric::HistogramDataPoint p = h.DataPoints().AppendEmpty();
            dp.Attributes().CopyTo(p.Attributes());
            p.SetStartTimestamp(dp.StartTimestamp());
            p.SetTimestamp(dp.Timestamp());
            p.SetCount(dp.Count());
            p.SetFlags(dp.Flags());
            if (dp.HasSum()) p.SetSum(dp.Sum());
            if (dp.HasMin()) p.SetMin(dp.Min());
            if (dp.HasMax()) p.SetMax(dp.Max());
            dp.Exemplars().CopyTo(p.Exemplars());
            p.ExplicitBounds().FromRaw(bounds);
            p.BucketCounts().FromRaw(CalculateBucketCounts(dp, bounds, dist));
          }
          pmetric::Metric(out).MoveTo(metric);
          return {};
        });
      });
}

}  // namespace kes::transformprocessor::metrics
