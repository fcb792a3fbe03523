/*
 * Merges points of one metric that are alike into single points. The helpers at the top turn a
 * point's attributes, timestamp and kind-specific fields into a text key; grouping moves each
 * point into an owned list under its key, and merging folds each list into one new point of the
 * target metric. The first point of a list becomes the accumulator, so its attributes, value type
 * and flags carry over to the result. Attributes must be filtered or rewritten before grouping,
 * because the key is computed from them at that moment. Summary points can be filtered and visited
 * but are not grouped or merged.
 */
#include "collection/internal/coreinternal/aggregateutil/aggregateutil.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/pdata/pcommon/value_ops.h"

namespace kes::aggregateutil {
namespace {

// Indexed by the numeric value of AggregationType: String reads entry t, and
// ConvertToAggregationFunction casts the index found back to the enum. The order here must
// therefore match the enum's declaration.
constexpr std::string_view kNames[] = {"sum", "mean", "min", "max", "median", "count"};

// A double truncated toward zero as a 64-bit integer; NaN and values out of range give the
// smallest integer, as the processor's integer conversion does.
int64_t Truncate(double d) {
  // The range test is negated so that NaN, for which both comparisons are false, also takes the
  // early return. Casting NaN or an out-of-range double to an integer is undefined in C++. The
  // upper bound is 2^63, one more than the largest int64_t; exactly -2^63 takes the early return
  // too, with the same result as the cast.
  if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Adds as unsigned because signed overflow is undefined: the largest int64_t plus 1 wraps to the
// smallest.
int64_t WrapAdd(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }

namespace pi = pdata::internal;

// JSON as the data model writes it, except that a NaN or infinite double is written as its bare
// text (NaN, Infinity, -Infinity): no JSON value is spelled so, so such points group by their
// value instead of all sharing one key. Only used when the plain JSON writer refuses a value.
void AppendKeyValue(std::string& out, const pi::AnyValue& v);

// Sorts pointers rather than entries, so the point's own attribute order is untouched while the
// key becomes independent of it.
void AppendKeyObject(std::string& out, const std::vector<pi::KeyValue>* kvs) {
  std::vector<const pi::KeyValue*> sorted;
  sorted.reserve(kvs->size());
  for (const auto& e : *kvs) sorted.push_back(&e);
  // Stability keeps equal keys in their original order, which is what lets the loop below treat
  // the last of a run as the latest entry.
  std::stable_sort(sorted.begin(), sorted.end(), [](const pi::KeyValue* a, const pi::KeyValue* b) { return a->Key < b->Key; });
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < sorted.size(); ++i) {
    // Entries b=1, a=2, b=3 sort to a=2, b=1, b=3; b=1 is skipped and the text is {"a":2,"b":3}.
    if (i + 1 < sorted.size() && sorted[i + 1]->Key == sorted[i]->Key) continue;  // the later entry wins
    // A flag rather than i > 0, since the entry at index 0 may have been skipped as a duplicate
    // and the first one written must have no comma before it.
    if (!first) out.push_back(',');
    first = false;
    // Wrapped in a string value so that the JSON writer quotes and escapes the key.
    pi::AnyValue key;
    key.Value.emplace<pi::AnyValue::kValueStringValue>(sorted[i]->Key);
    pcommon::detail::AppendJSON(out, key);
    out.push_back(':');
    AppendKeyValue(out, sorted[i]->Value);
  }
  out.push_back('}');
}

// Walks maps and lists itself, so that a non-finite double at any depth is reached here instead of
// making the plain writer refuse the whole container. Finite numbers and other scalars still go
// through the plain writer.
void AppendKeyValue(std::string& out, const pi::AnyValue& v) {
  if (const auto* kvs = pcommon::detail::MapEntries(v)) {
    AppendKeyObject(out, kvs);
    return;
  }
  if (const auto* vs = pcommon::detail::ListElements(v)) {
    out.push_back('[');
    for (size_t i = 0; i < vs->size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendKeyValue(out, (*vs)[i]);
    }
    out.push_back(']');
    return;
  }
  if (v.Value.index() == pi::AnyValue::kValueDoubleValue && !std::isfinite(v.GetDoubleValue())) {
    out += pcommon::detail::DoubleText(v.GetDoubleValue());
    return;
  }
  if (!pcommon::detail::AppendJSON(out, v)) out += "null";  // not reached: only doubles are refused
}

// The group key: a JSON array of the attributes (keys sorted), the timestamp and the kind's extras.
// NaN and infinite numbers (attributes or bounds) are written as their text.
class KeyBuilder {
 public:
  // Borrows the buffer and empties it, so a key finished earlier in the same buffer is lost once
  // another builder starts.
  explicit KeyBuilder(std::string& buf) : b_(buf) { b_.clear(); }

  void Start(pcommon::Map attrs, pcommon::Timestamp ts) {
    b_ += '[';
    if (!pcommon::detail::AppendJSONObject(b_, *attrs.orig())) {
      // The refused attempt may have left partial output behind; cutting back to one character
      // keeps just the opening bracket before the attributes are written again the tolerant way.
      b_.resize(1);
      AppendKeyObject(b_, attrs.orig());
    }
    Time(ts);
  }
  // Times are quoted, which keeps them distinct from the bare numbers that Int and Number write.
  void Time(pcommon::Timestamp ts) {
    b_ += ",\"";
    AppendDecimal(ts.AsUint64());
    b_ += '"';
  }
  void Number(double d) {
    b_ += ',';
    b_ += pcommon::detail::DoubleText(d);
  }
  void Int(int64_t v) {
    b_ += ',';
    AppendDecimal(v);
  }
  void Bool(bool v) { b_ += v ? ",true" : ",false"; }
  // The view points into the shared buffer and holds only until that buffer is next changed.
  std::string_view Finish() {
    b_ += ']';
    return b_;
  }

 private:
  template <class I>
  void AppendDecimal(I v) {
    // 24 characters are enough: the longest uint64_t has 20 digits, and the smallest int64_t takes
    // 20 characters with its sign. That is why the error code of to_chars is not checked.
    char tmp[24];
    const auto r = std::to_chars(tmp, tmp + sizeof(tmp), v);
    b_.append(tmp, r.ptr);
  }

  std::string& b_;
};

// One buffer per thread, so building a key for each point reuses the capacity already allocated.
// Only one key per thread can be live at a time.
std::string& KeyBuffer() {
  thread_local std::string buf;
  return buf;
}

template <class Map>
auto& GroupFor(Map& m, std::string_view key) {
  // The maps use the transparent std::less<>, so looking up a string_view allocates nothing; the
  // key is copied into a string only when a new group is made.
  auto it = m.find(key);
  if (it == m.end()) it = m.emplace(std::string(key), typename Map::mapped_type()).first;
  return it->second;
}

std::string_view NumberKey(pmetric::NumberDataPoint dp, bool with_start) {
  KeyBuilder k(KeyBuffer());
  k.Start(dp.Attributes(), dp.Timestamp());
  if (with_start) k.Time(dp.StartTimestamp());
  return k.Finish();
}

std::string_view HistogramKey(pmetric::HistogramDataPoint dp, bool with_start) {
  KeyBuilder k(KeyBuffer());
  k.Start(dp.Attributes(), dp.Timestamp());
  // Bounds are listed without a bracket of their own. The bucket count length that follows is the
  // last bare number before the start time or the first bool, so bound lists of different lengths
  // cannot yield the same key.
  for (int64_t i = 0; i < dp.ExplicitBounds().Len(); ++i) k.Number(dp.ExplicitBounds().At(i));
  // Points are only merged bucket by bucket with points of as many bucket counts.
  k.Int(dp.BucketCounts().Len());
  if (with_start) k.Time(dp.StartTimestamp());
  // Having both presence flags in the key means all points of a group agree on them, so
  // MergeHistogramCommon needs to test only the merged point.
  k.Bool(dp.HasMin());
  k.Bool(dp.HasMax());
  k.Int(static_cast<int64_t>(dp.orig()->Flags));
  return k.Finish();
}

std::string_view ExponentialHistogramKey(pmetric::ExponentialHistogramDataPoint dp, bool with_start) {
  KeyBuilder k(KeyBuffer());
  k.Start(dp.Attributes(), dp.Timestamp());
  // Bucket indexes are comparable only at equal scale. Keeping the scale in the key lets
  // MergeBuckets add counts without rescaling.
  k.Int(dp.Scale());
  k.Bool(dp.HasMin());
  k.Bool(dp.HasMax());
  k.Int(static_cast<int64_t>(dp.orig()->Flags));
  if (with_start) k.Time(dp.StartTimestamp());
  return k.Finish();
}

template <class Slice, class Groups, class KeyFn>
void Group(Slice points, Groups& groups, bool with_start, KeyFn key) {
  for (int64_t i = 0; i < points.Len(); ++i) {
    auto dp = points.At(i);
    // The key must be taken before the move, while the point still holds its attributes. GroupFor
    // finishes with the view before the next round overwrites the buffer.
    auto& list = GroupFor(groups, key(dp, with_start));
    dp.MoveTo(list.AppendEmpty());
  }
}

template <class Dp>
void TakeEarlierStart(Dp merged, Dp p) {
  // A plain unsigned comparison, so a start time of 0 is earlier than any other.
  if (p.StartTimestamp().AsUint64() < merged.StartTimestamp().AsUint64()) merged.SetStartTimestamp(p.StartTimestamp());
}

// Folds a group into one point appended to dst. The first point is moved there and its value type
// picks the branch: an integer first point gives an integer result even if later points hold
// doubles, and the other way round.
void MergeNumbers(pmetric::NumberDataPointSlice dst, AggregationType agg, pmetric::NumberDataPointSlice group) {
  const int64_t n = group.Len();
  if (n == 0) return;
  pmetric::NumberDataPoint merged = dst.AppendEmpty();
  group.At(0).MoveTo(merged);
  switch (merged.ValueType()) {
    case pmetric::NumberDataPointValueTypeInt: {
      int64_t acc = merged.IntValue();
      std::vector<int64_t> values;
      // Only the median needs every value; the other aggregations fold into acc as they go, and
      // the vector stays empty.
      if (agg == AggregationType::Median) values.push_back(acc);
      for (int64_t i = 1; i < n; ++i) {
        pmetric::NumberDataPoint p = group.At(i);
        int64_t v = p.IntValue();
        if (p.ValueType() == pmetric::NumberDataPointValueTypeDouble) {
          // Doubles in an integer group add nothing to a sum or mean, though the mean still
          // divides by all n points. Otherwise they are truncated: 2.9 takes part in min, max and
          // median as 2.
          v = (agg == AggregationType::Sum || agg == AggregationType::Mean) ? 0 : Truncate(p.DoubleValue());
        }
        switch (agg) {
          case AggregationType::Sum:
          case AggregationType::Mean:
            acc = WrapAdd(acc, v);
            break;
          case AggregationType::Max:
            acc = std::max(acc, v);
            break;
          case AggregationType::Min:
            acc = std::min(acc, v);
            break;
          case AggregationType::Median:
            values.push_back(v);
            break;
          case AggregationType::Count:
            break;
        }
        TakeEarlierStart(merged, p);
      }
      switch (agg) {
        case AggregationType::Mean:
          // Integer division drops the fraction toward zero: -7 and 0 give -7 / 2 = -3.
          acc /= n;
          break;
        case AggregationType::Median: {
          std::sort(values.begin(), values.end());
          const size_t mid = values.size() / 2;
          if (values.size() % 2 == 1) {
            acc = values[mid];
          } else {
            // The sum of two int64_t values may not fit in 64 bits, hence the wider type. For 1,
            // 4, 7, 8 mid is 2 and the result is (4 + 7) / 2 = 5.
            acc = static_cast<int64_t>((static_cast<__int128>(values[mid - 1]) + values[mid]) / 2);
          }
          break;
        }
        case AggregationType::Count:
          acc = n;
          break;
        default:
          break;
      }
      merged.SetIntValue(acc);
      break;
    }
    case pmetric::NumberDataPointValueTypeDouble: {
      double acc = merged.DoubleValue();
      std::vector<double> values;
      if (agg == AggregationType::Median) values.push_back(acc);
      for (int64_t i = 1; i < n; ++i) {
        pmetric::NumberDataPoint p = group.At(i);
        const double v = p.ValueType() == pmetric::NumberDataPointValueTypeInt ? static_cast<double>(p.IntValue()) : p.DoubleValue();
        switch (agg) {
          case AggregationType::Sum:
          case AggregationType::Mean:
            acc += v;
            break;
          case AggregationType::Max:
            // A NaN sticks once seen. std::max alone would depend on order: it returns its first
            // argument when the comparison is false, so a NaN in v would vanish while one in acc
            // would stay.
            acc = (std::isnan(acc) || std::isnan(v)) ? std::nan("") : std::max(acc, v);
            break;
          case AggregationType::Min:
            acc = (std::isnan(acc) || std::isnan(v)) ? std::nan("") : std::min(acc, v);
            break;
          case AggregationType::Median:
            values.push_back(v);
            break;
          case AggregationType::Count:
            break;
        }
        TakeEarlierStart(merged, p);
      }
      switch (agg) {
        case AggregationType::Mean:
          acc /= static_cast<double>(n);
          break;
        // With plain < a NaN would break the strict weak ordering std::sort requires, so the
        // comparison ranks it below every number. 5, NaN, 3 sorts to NaN, 3, 5 and the median is
        // 3.
        case AggregationType::Median: {
          // NaN sorts first.
          std::sort(values.begin(), values.end(), [](double a, double b) { return (std::isnan(a) && !std::isnan(b)) || a < b; });
          const size_t mid = values.size() / 2;
          acc = values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
          break;
        }
        case AggregationType::Count:
          acc = static_cast<double>(n);
          break;
        default:
          break;
      }
      merged.SetDoubleValue(acc);
      break;
    }
    default:
      break;  // no value: the merged point is the first point as it was
  }
}

// Adds the counts of one side of src into dst; both at the same scale.
void MergeBuckets(pmetric::ExponentialHistogramDataPointBuckets dst, pmetric::ExponentialHistogramDataPointBuckets src) {
  const std::vector<uint64_t>& from = *src.BucketCounts().orig();
  // Nothing to add, and dst keeps its offset; going on would stretch the range to take in the
  // offset of an empty side.
  if (from.empty()) return;
  std::vector<uint64_t>& to = *dst.BucketCounts().orig();
  const int64_t o_to = dst.Offset();
  const int64_t o_from = src.Offset();
  // Entry i of a side stands for bucket index offset + i, so the result covers the span from the
  // lower offset to the higher end. With dst at 2 holding {1, 1} and src at 0 holding {5, 0, 3},
  // lo is 0, hi is 4 and the sum is {5, 0, 4, 1}. The 64-bit type keeps offset plus size from
  // overflowing.
  const int64_t lo = std::min(o_to, o_from);
  const int64_t hi = std::max(o_to + static_cast<int64_t>(to.size()), o_from + static_cast<int64_t>(from.size()));
  std::vector<uint64_t> out(static_cast<size_t>(hi - lo), 0);
  for (size_t i = 0; i < to.size(); ++i) out[static_cast<size_t>(o_to - lo) + i] += to[i];
  for (size_t i = 0; i < from.size(); ++i) out[static_cast<size_t>(o_from - lo) + i] += from[i];
  int64_t offset = lo;
  // An empty dst at 0 and src {0, 7} at 3 give {0, 0, 0, 0, 7}; four leading zeros are dropped and
  // the offset becomes 4. With equal offsets leading zeros stay.
  if (o_to != o_from) {
    size_t lead = 0;
    while (lead < out.size() && out[lead] == 0) ++lead;
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(lead));
    offset += static_cast<int64_t>(lead);
  }
  to = std::move(out);
  dst.SetOffset(static_cast<int32_t>(offset));
}

template <class Dp>
void MergeHistogramCommon(Dp merged, Dp p) {
  merged.SetCount(merged.Count() + p.Count());
  merged.SetSum(merged.Sum() + p.Sum());
  // Looks only at the merged point's flag, relying on the group key for p having the same one.
  if (merged.HasMin() && p.Min() < merged.Min()) merged.SetMin(p.Min());
  if (merged.HasMax() && p.Max() > merged.Max()) merged.SetMax(p.Max());
  p.Exemplars().MoveAndAppendTo(merged.Exemplars());
  TakeEarlierStart(merged, p);
}

void MergeHistograms(pmetric::HistogramDataPointSlice dst, pmetric::HistogramDataPointSlice group) {
  if (group.Len() == 0) return;
  pmetric::HistogramDataPoint merged = dst.AppendEmpty();
  group.At(0).MoveTo(merged);
  for (int64_t i = 1; i < group.Len(); ++i) {
    pmetric::HistogramDataPoint p = group.At(i);
    // Later points without observations are passed over whole, so their start time, extrema and
    // exemplars leave the result alone. The first point was taken whatever its count.
    if (p.Count() == 0) continue;
    MergeHistogramCommon(merged, p);
    std::vector<uint64_t>& to = *merged.BucketCounts().orig();
    const std::vector<uint64_t>& from = *p.BucketCounts().orig();
    // Counts beyond the first point's buckets are kept rather than dropped.
    if (from.size() > to.size()) to.resize(from.size(), 0);
    for (size_t k = 0; k < from.size(); ++k) to[k] += from[k];
  }
}

void MergeExponentialHistograms(pmetric::ExponentialHistogramDataPointSlice dst, pmetric::ExponentialHistogramDataPointSlice group) {
  if (group.Len() == 0) return;
  pmetric::ExponentialHistogramDataPoint merged = dst.AppendEmpty();
  group.At(0).MoveTo(merged);
  for (int64_t i = 1; i < group.Len(); ++i) {
    pmetric::ExponentialHistogramDataPoint p = group.At(i);
    if (p.Count() == 0) continue;
    MergeHistogramCommon(merged, p);
    // The zero count is outside both bucket ranges and is added separately.
    merged.SetZeroCount(merged.ZeroCount() + p.ZeroCount());
    MergeBuckets(merged.Negative(), p.Negative());
    MergeBuckets(merged.Positive(), p.Positive());
  }
}

template <class Slice>
void FilterPoints(Slice points, const std::vector<std::string>& keys) {
  for (int64_t i = 0; i < points.Len(); ++i) {
    points.At(i).Attributes().RemoveIf([&](std::string_view k, pcommon::Value) {
      // With an empty list find returns end() for every key, so all attributes go.
      return std::find(keys.begin(), keys.end(), k) == keys.end();
    });
  }
}

template <class Slice>
bool VisitPoints(Slice points, const std::function<bool(pcommon::Map)>& visit) {
  for (int64_t i = 0; i < points.Len(); ++i) {
    if (!visit(points.At(i).Attributes())) return false;
  }
  return true;
}

}  // namespace

// No bounds check: t must be one of the declared enumerators.
std::string_view String(AggregationType t) { return kNames[static_cast<size_t>(t)]; }

std::string GetSupportedAggregationFunctionsList() { return "sum, mean, min, max, median, count"; }

Result<AggregationType> ConvertToAggregationFunction(std::string_view name) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return static_cast<AggregationType>(i);
  }
  return Errorf("unsupported function: '{}'", name);
}

void FilterAttrs(pmetric::Metric metric, const std::optional<std::vector<std::string>>& keys) {
  if (!keys.has_value()) return;
  switch (metric.Type()) {
    case pmetric::MetricTypeGauge:
      FilterPoints(metric.Gauge().DataPoints(), *keys);
      break;
    case pmetric::MetricTypeSum:
      FilterPoints(metric.Sum().DataPoints(), *keys);
      break;
    case pmetric::MetricTypeHistogram:
      FilterPoints(metric.Histogram().DataPoints(), *keys);
      break;
    case pmetric::MetricTypeExponentialHistogram:
      FilterPoints(metric.ExponentialHistogram().DataPoints(), *keys);
      break;
    case pmetric::MetricTypeSummary:
      FilterPoints(metric.Summary().DataPoints(), *keys);
      break;
    default:
      break;
  }
}

void RangeDataPointAttributes(pmetric::Metric metric, const std::function<bool(pcommon::Map)>& visit) {
  switch (metric.Type()) {
    case pmetric::MetricTypeGauge:
      VisitPoints(metric.Gauge().DataPoints(), visit);
      break;
    case pmetric::MetricTypeSum:
      VisitPoints(metric.Sum().DataPoints(), visit);
      break;
    case pmetric::MetricTypeHistogram:
      VisitPoints(metric.Histogram().DataPoints(), visit);
      break;
    case pmetric::MetricTypeExponentialHistogram:
      VisitPoints(metric.ExponentialHistogram().DataPoints(), visit);
      break;
    case pmetric::MetricTypeSummary:
      VisitPoints(metric.Summary().DataPoints(), visit);
      break;
    default:
      break;
  }
}

void CopyMetricDetails(pmetric::Metric from, pmetric::Metric to) {
  to.SetName(from.Name());
  to.SetUnit(from.Unit());
  to.SetDescription(from.Description());
  switch (from.Type()) {
    case pmetric::MetricTypeGauge:
      to.SetEmptyGauge();
      break;
    case pmetric::MetricTypeSum: {
      // The kind is set first, since that creates the empty sum the two settings are then written
      // to.
      auto s = to.SetEmptySum();
      s.SetAggregationTemporality(from.Sum().AggregationTemporality());
      s.SetIsMonotonic(from.Sum().IsMonotonic());
      break;
    }
    case pmetric::MetricTypeHistogram:
      to.SetEmptyHistogram().SetAggregationTemporality(from.Histogram().AggregationTemporality());
      break;
    case pmetric::MetricTypeExponentialHistogram:
      to.SetEmptyExponentialHistogram().SetAggregationTemporality(from.ExponentialHistogram().AggregationTemporality());
      break;
    case pmetric::MetricTypeSummary:
      to.SetEmptySummary();
      break;
    default:
      break;
  }
}

// Adds to whatever groups already holds, so points from several calls meet in the same lists when
// their keys match.
void GroupDataPoints(pmetric::Metric metric, DataPointGroups& groups) {
  switch (metric.Type()) {
    case pmetric::MetricTypeGauge:
      Group(metric.Gauge().DataPoints(), groups.Gauge, false, NumberKey);
      break;
    case pmetric::MetricTypeSum:
      Group(metric.Sum().DataPoints(), groups.Sum,
            metric.Sum().AggregationTemporality() == pmetric::AggregationTemporalityDelta, NumberKey);
      break;
    case pmetric::MetricTypeHistogram:
      Group(metric.Histogram().DataPoints(), groups.Histogram,
            metric.Histogram().AggregationTemporality() == pmetric::AggregationTemporalityDelta, HistogramKey);
      break;
    case pmetric::MetricTypeExponentialHistogram:
      Group(metric.ExponentialHistogram().DataPoints(), groups.ExponentialHistogram,
            metric.ExponentialHistogram().AggregationTemporality() == pmetric::AggregationTemporalityDelta,
            ExponentialHistogramKey);
      break;
    default:
      break;
  }
}

// The maps iterate in key order, so merged points come out sorted by key text, not in order of
// arrival. Merging moves points out of the lists, so a set of groups serves for one merge.
void MergeDataPoints(pmetric::Metric to, AggregationType aggregation, DataPointGroups& groups) {
  switch (to.Type()) {
    case pmetric::MetricTypeGauge:
      for (auto& [key, list] : groups.Gauge) MergeNumbers(to.Gauge().DataPoints(), aggregation, list);
      break;
    case pmetric::MetricTypeSum:
      for (auto& [key, list] : groups.Sum) MergeNumbers(to.Sum().DataPoints(), aggregation, list);
      break;
    case pmetric::MetricTypeHistogram:
      for (auto& [key, list] : groups.Histogram) MergeHistograms(to.Histogram().DataPoints(), list);
      break;
    case pmetric::MetricTypeExponentialHistogram:
      for (auto& [key, list] : groups.ExponentialHistogram) MergeExponentialHistograms(to.ExponentialHistogram().DataPoints(), list);
      break;
    default:
      break;
  }
}

}  // namespace kes::aggregateutil
