// The public views of pmetric: the Metrics root, metrics and their kinds, data points, exemplars
// and the list views, with their read-only guard.
#include "core/pdata/pmetric/metrics.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/pdata/internal/pool.h"

namespace kes::pmetric {
namespace {

namespace internal = pdata::internal;

// One resource entry with one scope holding a gauge of 2 points, a summary of 3 points (each with
// quantile values) and a metric without data.
Metrics FiveDataPoints() {
  // The totals are 3 metrics and 2 + 3 = 5 data points; several tests below rely on these numbers
  // and on the gauge being the first metric.
  Metrics md = NewMetrics();
  auto rm = md.ResourceMetrics().AppendEmpty();
  rm.Resource().Attributes().PutStr("service.name", "svc");
  auto metrics = rm.ScopeMetrics().AppendEmpty().Metrics();
  Metric g = metrics.AppendEmpty();
  g.SetName("g");
  auto gauge = g.SetEmptyGauge();
  // One int and one double point show that the count does not depend on which value a point holds.
  gauge.DataPoints().AppendEmpty().SetIntValue(1);
  gauge.DataPoints().AppendEmpty().SetDoubleValue(2.5);
  Metric s = metrics.AppendEmpty();
  s.SetName("s");
  auto summary = s.SetEmptySummary();
  for (int i = 0; i < 3; ++i) {
    auto dp = summary.DataPoints().AppendEmpty();
    dp.SetCount(static_cast<uint64_t>(i));
    // Each summary point gets a quantile value, so a count that wrongly included them would give 8
    // instead of 5.
    auto q = dp.QuantileValues().AppendEmpty();
    q.SetQuantile(0.5);
    q.SetValue(i);
  }
  // A metric that never gets data still counts as a metric but adds no points.
  metrics.AppendEmpty().SetName("nodata");
  return md;
}

TEST(Metrics, CountsSkipDeprecatedGroups) {
  Metrics md = FiveDataPoints();
  EXPECT_EQ(md.MetricCount(), 3);
  EXPECT_EQ(md.DataPointCount(), 5);
  // A scope group held only in the deprecated list counts nowhere.
  auto* rm = md.orig()->ResourceMetrics[0].get();
  // The deprecated list is filled through the raw record, since the wrappers do not show it.
  rm->DeprecatedScopeMetrics.emplace_back(internal::NewScopeMetrics());
  // The added metric has no data, so it is the metric count that would rise to 4 if this group
  // were visited.
  rm->DeprecatedScopeMetrics[0]->Metrics.emplace_back(internal::NewMetric());
  EXPECT_EQ(md.MetricCount(), 3);
  EXPECT_EQ(md.DataPointCount(), 5);
  EXPECT_EQ(NewMetrics().MetricCount(), 0);
  EXPECT_EQ(NewMetrics().DataPointCount(), 0);
}

TEST(Metrics, EnumNames) {
  // Each row pairs a computed name with the expected text. The casts to 9, 7 and 3 lie outside the
  // named values and must give the empty text.
  struct {
    std::string_view got, want;
  } cases[] = {
      {String(MetricTypeEmpty), "Empty"},
      {String(MetricTypeGauge), "Gauge"},
      {String(MetricTypeSum), "Sum"},
      {String(MetricTypeHistogram), "Histogram"},
      {String(MetricTypeExponentialHistogram), "ExponentialHistogram"},
      {String(MetricTypeSummary), "Summary"},
      {String(static_cast<MetricType>(9)), ""},
      {String(AggregationTemporalityUnspecified), "Unspecified"},
      {String(AggregationTemporalityDelta), "Delta"},
      {String(AggregationTemporalityCumulative), "Cumulative"},
      {String(static_cast<AggregationTemporality>(7)), ""},
      {String(NumberDataPointValueTypeEmpty), "Empty"},
      {String(NumberDataPointValueTypeInt), "Int"},
      {String(NumberDataPointValueTypeDouble), "Double"},
      {String(static_cast<NumberDataPointValueType>(3)), ""},
      {String(ExemplarValueTypeEmpty), "Empty"},
      {String(ExemplarValueTypeInt), "Int"},
      {String(ExemplarValueTypeDouble), "Double"},
      {String(static_cast<ExemplarValueType>(3)), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Metric, KindAccessors) {
  auto m = NewMetric();
  EXPECT_EQ(m.Type(), MetricTypeEmpty);
  // Asking for a kind on a metric without data gives a view with no record behind it; it does not
  // create one.
  EXPECT_EQ(m.Gauge().orig(), nullptr);

  // Each row pairs a kind with its setter and getter as closures over the same metric m. They
  // return the raw record as void* so that records of different types fit in one table and can be
  // compared by address.
  struct Kind {
    MetricType type;
    std::function<void*()> set_empty;
    std::function<void*()> get;
  } kinds[] = {
      {MetricTypeGauge, [&] { return static_cast<void*>(m.SetEmptyGauge().orig()); },
       [&] { return static_cast<void*>(m.Gauge().orig()); }},
      {MetricTypeSum, [&] { return static_cast<void*>(m.SetEmptySum().orig()); },
       [&] { return static_cast<void*>(m.Sum().orig()); }},
      {MetricTypeHistogram, [&] { return static_cast<void*>(m.SetEmptyHistogram().orig()); },
       [&] { return static_cast<void*>(m.Histogram().orig()); }},
      {MetricTypeExponentialHistogram, [&] { return static_cast<void*>(m.SetEmptyExponentialHistogram().orig()); },
       [&] { return static_cast<void*>(m.ExponentialHistogram().orig()); }},
      {MetricTypeSummary, [&] { return static_cast<void*>(m.SetEmptySummary().orig()); },
       [&] { return static_cast<void*>(m.Summary().orig()); }},
  };
  // The metric is not reset between rows, so every setter after the first also has to replace the
  // kind left by the row before.
  for (const auto& k : kinds) {
    void* set = k.set_empty();
    EXPECT_EQ(m.Type(), k.type) << String(k.type);
    // Equal addresses prove that the getter reaches the very record the setter made, not a copy.
    EXPECT_EQ(k.get(), set) << String(k.type);
    // Only one kind can be held at a time, so the other four getters must all come back without a
    // record.
    for (const auto& other : kinds) {
      if (other.type != k.type) {
        EXPECT_EQ(other.get(), nullptr) << String(other.type) << " on " << String(k.type);
      }
    }
  }

  // A sum's view is usable; a gauge view of the same metric is invalid.
  auto sum = m.SetEmptySum();
  // 7 is not a named temporality; it must be stored and read back unchanged, not turned into
  // Unspecified.
  sum.SetAggregationTemporality(static_cast<AggregationTemporality>(7));
  EXPECT_EQ(m.Sum().AggregationTemporality(), 7);
  sum.SetIsMonotonic(true);
  EXPECT_TRUE(m.Sum().IsMonotonic());
  // An invalid view lacks the shared state as well as the record.
  EXPECT_EQ(m.Gauge().state(), nullptr);

  // SetEmpty... on the same kind starts over.
  auto h = m.SetEmptyHistogram();
  // Four points go in through h. The next SetEmptyHistogram drops the record they sit in, so h
  // must not be used after that call.
  for (int i = 0; i < 4; ++i) h.DataPoints().AppendEmpty();
  EXPECT_EQ(m.Histogram().DataPoints().Len(), 4);
  auto h2 = m.SetEmptyHistogram();
  EXPECT_EQ(h2.DataPoints().Len(), 0);
  // Read again through the metric, to show that the new record is the one it now holds.
  EXPECT_EQ(m.Histogram().DataPoints().Len(), 0);
  EXPECT_EQ(m.Histogram().AggregationTemporality(), AggregationTemporalityUnspecified);
}

TEST(NumberDataPoint, ValueChoiceAndFlags) {
  auto dp = NewNumberDataPoint();
  // A new point holds neither an int nor a double, which differs from holding 0, although both
  // number getters read 0 in that state.
  EXPECT_EQ(dp.ValueType(), NumberDataPointValueTypeEmpty);
  EXPECT_EQ(String(dp.ValueType()), "Empty");
  EXPECT_EQ(dp.IntValue(), 0);
  EXPECT_EQ(dp.DoubleValue(), 0.0);
  EXPECT_EQ(dp.Flags(), DefaultDataPointFlags);
  EXPECT_EQ(dp.StartTimestamp().AsUint64(), 0u);
  EXPECT_EQ(dp.Timestamp().AsUint64(), 0u);
  EXPECT_EQ(dp.Attributes().Len(), 0);
  EXPECT_EQ(dp.Exemplars().Len(), 0);

  dp.SetIntValue(7);
  EXPECT_EQ(dp.ValueType(), NumberDataPointValueTypeInt);
  EXPECT_EQ(dp.IntValue(), 7);
  // The int and the double are alternatives of one choice. Reading the one not held gives 0 and
  // does not convert: after SetIntValue(7), DoubleValue() is 0.0, not 7.0.
  EXPECT_EQ(dp.DoubleValue(), 0.0);
  dp.SetDoubleValue(1.5);
  EXPECT_EQ(dp.ValueType(), NumberDataPointValueTypeDouble);
  // Setting the double replaced the int, so the earlier 7 is gone.
  EXPECT_EQ(dp.IntValue(), 0);
  EXPECT_EQ(dp.DoubleValue(), 1.5);

  DataPointFlags three(3);
  EXPECT_TRUE(three.NoRecordedValue());
  // 3 has bits 0 and 1 set; clearing bit 0 leaves 2, and on the next line setting bit 0 on 2 gives
  // 3. Bit 1 survives both ways.
  EXPECT_EQ(static_cast<uint32_t>(three.WithNoRecordedValue(false)), 2u);
  EXPECT_EQ(static_cast<uint32_t>(DataPointFlags(2).WithNoRecordedValue(true)), 3u);
  // WithNoRecordedValue returns a new word and leaves the point alone, so the result has to be
  // stored with SetFlags to take effect.
  dp.SetFlags(three.WithNoRecordedValue(false));
  EXPECT_EQ(static_cast<uint32_t>(dp.Flags()), 2u);
  EXPECT_FALSE(dp.Flags().NoRecordedValue());

  dp.SetStartTimestamp(pcommon::Timestamp(10));
  dp.SetTimestamp(pcommon::Timestamp(20));
  // Checking the raw fields with two different numbers would show the start time and the point
  // time being swapped.
  EXPECT_EQ(dp.orig()->StartTimeUnixNano, 10u);
  EXPECT_EQ(dp.orig()->TimeUnixNano, 20u);
}

TEST(Exemplar, DefaultsAndValues) {
  auto dp = NewNumberDataPoint();
  Exemplar e = dp.Exemplars().AppendEmpty();
  EXPECT_EQ(e.ValueType(), ExemplarValueTypeEmpty);
  EXPECT_EQ(e.Timestamp().AsUint64(), 0u);
  EXPECT_TRUE(e.TraceID().IsEmpty());
  EXPECT_TRUE(e.SpanID().IsEmpty());
  EXPECT_EQ(e.FilteredAttributes().Len(), 0);
  e.SetDoubleValue(0.25);
  EXPECT_EQ(e.ValueType(), ExemplarValueTypeDouble);
  // The exemplar held a double until here; the int takes its place, so DoubleValue() reads 0.0
  // again below.
  e.SetIntValue(-3);
  EXPECT_EQ(e.ValueType(), ExemplarValueTypeInt);
  EXPECT_EQ(e.IntValue(), -3);
  EXPECT_EQ(e.DoubleValue(), 0.0);
  pcommon::TraceID tid;
  tid.bytes[15] = 1;
  e.SetTraceID(tid);
  pcommon::SpanID sid;
  sid.bytes[0] = 2;
  e.SetSpanID(sid);
  e.FilteredAttributes().PutInt("k", 1);
  // The ids were set through e and are read back through the list, which shows that e is a view of
  // the list's element and not a separate copy.
  EXPECT_EQ(dp.Exemplars().At(0).TraceID(), tid);
  EXPECT_EQ(dp.Exemplars().At(0).SpanID(), sid);

  auto other = NewNumberDataPoint();
  Exemplar dst = other.Exemplars().AppendEmpty();
  e.CopyTo(dst);
  EXPECT_EQ(dst.IntValue(), -3);
  // dst already holds a copy from CopyTo. The move replaces that content, so dst ends with one
  // filtered attribute rather than two, while e is reset to its defaults.
  e.MoveTo(dst);
  EXPECT_EQ(e.ValueType(), ExemplarValueTypeEmpty);
  EXPECT_EQ(e.FilteredAttributes().Len(), 0);
  EXPECT_EQ(dst.FilteredAttributes().Len(), 1);
}

TEST(HistogramDataPoint, OptionalSumMinMax) {
  auto hp = NewHistogramDataPoint();
  EXPECT_FALSE(hp.HasSum());
  EXPECT_EQ(hp.Sum(), 0.0);
  // Presence is kept apart from the value: a sum set to 0 is present, though Sum() read 0.0 before
  // it was set too.
  hp.SetSum(0);
  EXPECT_TRUE(hp.HasSum());
  hp.SetMin(-1);
  hp.SetMax(7.5);
  // Removing the minimum must clear only its own presence. Sum and max stay set, and Min() goes
  // back to 0.0 rather than keeping -1.
  hp.RemoveMin();
  EXPECT_FALSE(hp.HasMin());
  EXPECT_EQ(hp.Min(), 0.0);
  EXPECT_TRUE(hp.HasSum());
  EXPECT_TRUE(hp.HasMax());
  EXPECT_EQ(hp.Max(), 7.5);
  hp.RemoveMax();
  EXPECT_FALSE(hp.HasMax());
  EXPECT_EQ(hp.Max(), 0.0);
  hp.RemoveSum();
  EXPECT_FALSE(hp.HasSum());
  // With sum, min and max all removed, the metadata word of the record has to be back at 0.
  EXPECT_EQ(hp.orig()->metadata, 0u);

  // Append takes several values in one call and keeps their order, as the comparison with the raw
  // vector shows.
  hp.BucketCounts().Append(1, 2);
  hp.ExplicitBounds().Append(0.5);
  hp.SetCount(3);
  EXPECT_EQ(hp.orig()->BucketCounts, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(hp.ExplicitBounds().At(0), 0.5);

  auto ep = NewExponentialHistogramDataPoint();
  // The exponential point tracks presence for each field separately, so setting max must not make
  // the sum appear present.
  ep.SetMax(1);
  ep.SetScale(-2);
  ep.SetZeroCount(4);
  ep.SetZeroThreshold(1e-9);
  EXPECT_TRUE(ep.HasMax());
  EXPECT_FALSE(ep.HasSum());
  EXPECT_EQ(ep.Scale(), -2);

  // A summary's sum has no presence: 0 until set, never removed.
  auto sp = NewSummaryDataPoint();
  EXPECT_EQ(sp.Sum(), 0.0);
  sp.SetSum(4);
  EXPECT_EQ(sp.Sum(), 4.0);
}

TEST(ExponentialHistogramDataPoint, BucketRanges) {
  auto ep = NewExponentialHistogramDataPoint();
  ep.Positive().SetOffset(5);
  ep.Positive().BucketCounts().Append(1, 2, 3);
  // Both ranges belong to the same point, so this moves data within one record. Offset 5 and the
  // three counts arrive in the negative range, and the positive one falls back to offset 0 with no
  // counts.
  ep.Positive().MoveTo(ep.Negative());
  EXPECT_EQ(ep.Negative().Offset(), 5);
  EXPECT_EQ(ep.Negative().BucketCounts().Len(), 3);
  EXPECT_EQ(ep.Positive().Offset(), 0);
  EXPECT_EQ(ep.Positive().BucketCounts().Len(), 0);

  // Both ranges through one callable.
  int64_t total = 0;
  // Positive and Negative have the same signature, so pointers to them can share one list and the
  // loop can call either on ep.
  for (auto range : {&ExponentialHistogramDataPoint::Positive, &ExponentialHistogramDataPoint::Negative}) {
    total += (ep.*range)().BucketCounts().Len();
  }
  // The positive range is empty after the move, so the sum is 0 + 3.
  EXPECT_EQ(total, 3);
  // Unlike the move, a copy fills the positive range while leaving the negative one as the source.
  ep.Negative().CopyTo(ep.Positive());
  EXPECT_EQ(ep.Positive().BucketCounts().Len(), 3);
}

TEST(DataPoints, MoveAndCopy) {
  auto src = NewNumberDataPoint();
  src.Attributes().PutStr("a", "b");
  src.SetIntValue(4);
  src.SetFlags(DataPointFlags(1));
  src.Exemplars().AppendEmpty().SetIntValue(9);
  auto dst = NewNumberDataPoint();
  // The destination starts with a double, so the move has to replace the value choice as well as
  // fill in empty fields.
  dst.SetDoubleValue(1);
  // Moving a point onto itself must do nothing. If it reset the source after the transfer, the
  // value 4 would be lost before the real move below.
  src.MoveTo(src);
  EXPECT_EQ(src.IntValue(), 4);
  src.MoveTo(dst);
  // After a move the source is not left half used: value, flags, attributes and exemplars are all
  // back at their defaults.
  EXPECT_EQ(src.ValueType(), NumberDataPointValueTypeEmpty);
  EXPECT_EQ(static_cast<uint32_t>(src.Flags()), 0u);
  EXPECT_EQ(src.Attributes().Len(), 0);
  EXPECT_EQ(src.Exemplars().Len(), 0);
  EXPECT_EQ(dst.IntValue(), 4);
  EXPECT_EQ(dst.Exemplars().At(0).IntValue(), 9);
  EXPECT_EQ(dst.Attributes().Len(), 1);

  // Copies are independent of their source.
  auto copy = NewNumberDataPoint();
  dst.CopyTo(copy);
  // The change goes into a nested exemplar, because a copy that shared its lists would pass a
  // check on the top-level fields alone.
  copy.Exemplars().At(0).SetIntValue(10);
  EXPECT_EQ(dst.Exemplars().At(0).IntValue(), 9);

  auto hs = NewHistogramDataPoint();
  hs.SetMin(2);
  auto hd = NewHistogramDataPoint();
  hd.SetSum(5);
  // hs has only a min and hd only a sum. The copy replaces presence too, so hd ends with a min and
  // without a sum; merging the two would leave both.
  hs.CopyTo(hd);
  EXPECT_TRUE(hd.HasMin());
  EXPECT_FALSE(hd.HasSum());
  hs.MoveTo(hd);
  EXPECT_FALSE(hs.HasMin());
  // The move takes presence along, so no mark of the min stays behind in the source.
  EXPECT_EQ(hs.orig()->metadata, 0u);

  auto ss = NewSummaryDataPoint();
  ss.QuantileValues().AppendEmpty().SetValue(3);
  auto sd = NewSummaryDataPoint();
  ss.CopyTo(sd);
  // The list copy gave sd one quantile value. This adds a second by copying a single element into
  // a newly appended one, hence the length of 2.
  ss.QuantileValues().At(0).CopyTo(sd.QuantileValues().AppendEmpty());
  EXPECT_EQ(sd.QuantileValues().Len(), 2);
  EXPECT_EQ(sd.QuantileValues().At(1).Value(), 3.0);
}

TEST(Metrics, MoveAndCopyRoots) {
  Metrics src = NewMetrics();
  src.ResourceMetrics().AppendEmpty().SetSchemaUrl("a");
  src.ResourceMetrics().AppendEmpty().SetSchemaUrl("b");
  // The address of the first record is kept to show later that the move hands records over instead
  // of copying them.
  auto* first = src.orig()->ResourceMetrics[0].get();
  Metrics dst = FiveDataPoints();
  // The destination now has three resource entries, so ending with two proves that the move
  // replaces its content and does not append.
  for (int i = 0; i < 2; ++i) dst.ResourceMetrics().AppendEmpty();
  // Taken after both trees are built, so that only what the move releases shows up in the
  // difference.
  size_t pooled_points = internal::Pool<internal::NumberDataPoint>::CachedOnThisThread();
  src.MoveTo(dst);
  EXPECT_EQ(src.ResourceMetrics().Len(), 0);
  ASSERT_EQ(dst.ResourceMetrics().Len(), 2);
  EXPECT_EQ(dst.orig()->ResourceMetrics[0].get(), first);
  EXPECT_EQ(dst.ResourceMetrics().At(1).SchemaUrl(), "b");
  if (internal::UseProtoPooling()) {
    // The old destination tree goes back to the pool of this thread. It held two number points,
    // both in the gauge; the three summary points are of another type and do not count here.
    EXPECT_EQ(internal::Pool<internal::NumberDataPoint>::CachedOnThisThread(), pooled_points + 2);
  }
  // A self-move of a writable root must keep the tree and not empty it.
  dst.MoveTo(dst);
  EXPECT_EQ(dst.ResourceMetrics().Len(), 2);

  Metrics full = FiveDataPoints();
  // Marking the source read-only before the copy shows that CopyTo needs write access only to its
  // destination, and that the copy does not inherit the mark.
  full.MarkReadOnly();
  Metrics copy = NewMetrics();
  full.CopyTo(copy);
  EXPECT_EQ(copy.DataPointCount(), 5);
  copy.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0).SetName("changed");
  EXPECT_EQ(full.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0).Name(), "g");
  // The death assertion runs its statement in a child process, so this process goes on with full
  // still intact.
  EXPECT_DEATH(copy.CopyTo(full), "invalid access to shared data");
  EXPECT_EQ(full.DataPointCount(), 5);
  // Moving onto itself would change nothing, yet it is refused, because a move counts as a change
  // to its source.
  EXPECT_DEATH(full.MoveTo(full), "invalid access to shared data");

  // Standalone records enter a tree by move or copy.
  auto rm = NewResourceMetrics();
  rm.ScopeMetrics().AppendEmpty().Metrics().AppendEmpty().SetEmptyGauge().DataPoints().AppendEmpty();
  auto sm = NewScopeMetrics();
  sm.Scope().SetName("lib");
  // The group lands behind the one already in rm, at index 1, and brings no metrics with it. That
  // is why the tree below has two scope groups but only one metric.
  sm.MoveTo(rm.ScopeMetrics().AppendEmpty());
  Metrics tree = NewMetrics();
  rm.CopyTo(tree.ResourceMetrics().AppendEmpty());
  EXPECT_EQ(tree.MetricCount(), 1);
  EXPECT_EQ(tree.DataPointCount(), 1);
  EXPECT_EQ(tree.ResourceMetrics().At(0).ScopeMetrics().At(1).Scope().Name(), "lib");
  auto metric = NewMetric();
  metric.SetUnit("By");
  metric.SetDescription("d");
  metric.Metadata().PutStr("k", "v");
  metric.SetEmptySum();
  // The copy joins the first scope group as its second metric. It is a sum without points, so the
  // metric count becomes 2 while the point count stays at 1.
  metric.CopyTo(tree.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().AppendEmpty());
  EXPECT_EQ(tree.MetricCount(), 2);
  Metric in_tree = tree.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(1);
  EXPECT_EQ(in_tree.Type(), MetricTypeSum);
  EXPECT_EQ(in_tree.Unit(), "By");
  EXPECT_EQ(in_tree.Metadata().Len(), 1);
  auto gauge_src = NewMetric();
  gauge_src.SetEmptyGauge().DataPoints().AppendEmpty();
  // SetEmptyGauge replaces the sum in the tree and returns a view of the new gauge, which serves
  // as the copy's destination. Its one point brings the total to 1 + 1 = 2.
  gauge_src.Gauge().CopyTo(in_tree.SetEmptyGauge());
  EXPECT_EQ(tree.DataPointCount(), 2);
}

TEST(Lists, Operations) {
  auto pts = NewNumberDataPointSlice();
  pts.EnsureCapacity(4);
  for (int i = 0; i < 3; ++i) pts.AppendEmpty().SetIntValue(i);
  pts.EnsureCapacity(10);
  // Growing from room for 4 to 10 gives exactly 10 and keeps the three points; the later request
  // for 2 must not shrink the storage.
  EXPECT_EQ(pts.orig()->capacity(), 10u);
  EXPECT_EQ(pts.Len(), 3);
  pts.EnsureCapacity(2);
  EXPECT_EQ(pts.orig()->capacity(), 10u);
  // Valid indexes are 0 to 2 here. Index 3 is within the capacity but past the length, and must
  // stop the process.
  EXPECT_DEATH(pts.At(3), "index out of range");

  // Stable sort; a less that never answers true keeps the order.
  pts.Sort([](NumberDataPoint, NumberDataPoint) { return false; });
  EXPECT_EQ(pts.At(0).IntValue(), 0);
  // The greater-than comparison sorts downwards, so 0, 1, 2 becomes 2, 1, 0.
  pts.Sort([](NumberDataPoint a, NumberDataPoint b) { return a.IntValue() > b.IntValue(); });
  EXPECT_EQ(pts.At(0).IntValue(), 2);

  // RemoveIf of the second and fourth of five.
  auto quantiles = NewSummaryDataPointValueAtQuantileSlice();
  for (int i = 0; i < 5; ++i) quantiles.AppendEmpty().SetValue(i);
  size_t cap = quantiles.orig()->capacity();
  int seen = 0;
  // The predicate depends on being called once per element in order: seen runs from 0 to 4, and
  // the odd calls, 1 and 3, remove the values 1 and 3. The values 0, 2 and 4 close up and the
  // storage keeps its capacity.
  quantiles.RemoveIf([&](SummaryDataPointValueAtQuantile) { return seen++ % 2 == 1; });
  ASSERT_EQ(quantiles.Len(), 3);
  EXPECT_EQ(quantiles.At(0).Value(), 0.0);
  EXPECT_EQ(quantiles.At(1).Value(), 2.0);
  EXPECT_EQ(quantiles.At(2).Value(), 4.0);
  EXPECT_EQ(quantiles.orig()->capacity(), cap);

  // All() ends when the consumer stops.
  std::vector<int64_t> visited;
  for (auto [i, q] : quantiles.All()) {
    // The index is stored before the break, so the list ends with 1, and 2 must never show up.
    visited.push_back(i);
    if (i == 1) break;
  }
  EXPECT_EQ(visited, (std::vector<int64_t>{0, 1}));

  // MoveAndAppendTo into a list without storage hands the array over; onto itself nothing.
  auto other = NewSummaryDataPointValueAtQuantileSlice();
  const auto* array = quantiles.orig()->data();
  quantiles.MoveAndAppendTo(other);
  EXPECT_EQ(other.orig()->data(), array);
  EXPECT_EQ(quantiles.Len(), 0);
  EXPECT_EQ(quantiles.orig()->capacity(), 0u);
  other.MoveAndAppendTo(other);
  EXPECT_EQ(other.Len(), 3);
  // A list whose array was handed over is empty but still usable. This time the destination has
  // storage, so the two new elements go behind its three, with the 9 at index 3.
  quantiles.AppendEmpty().SetValue(9);
  quantiles.AppendEmpty();
  quantiles.MoveAndAppendTo(other);
  ASSERT_EQ(other.Len(), 5);
  EXPECT_EQ(other.At(3).Value(), 9.0);

  // A shortening copy releases the surplus records; the first ones keep their identity.
  auto two = NewSummaryDataPointValueAtQuantileSlice();
  two.AppendEmpty().SetQuantile(0.1);
  two.AppendEmpty().SetQuantile(0.9);
  // The pointer to the first record tells whether the copy below writes into existing records or
  // puts new ones in their place.
  auto* kept = other.orig()->front().get();
  // Read right before the copy, so that the records made for two cannot disturb the count.
  size_t pooled = internal::Pool<internal::SummaryDataPointValueAtQuantile>::CachedOnThisThread();
  two.CopyTo(other);
  ASSERT_EQ(other.Len(), 2);
  EXPECT_EQ(other.orig()->front().get(), kept);
  EXPECT_EQ(other.At(1).Quantile(), 0.9);
  if (internal::UseProtoPooling()) {
    // The destination shrinks from 5 records to 2, so 5 - 2 = 3 go to this thread's pool.
    EXPECT_EQ(internal::Pool<internal::SummaryDataPointValueAtQuantile>::CachedOnThisThread(), pooled + 3);
  }
  other.CopyTo(other);
  EXPECT_EQ(other.Len(), 2);

  // Exemplars live inline.
  auto ex = NewExemplarSlice();
  ex.EnsureCapacity(3);
  for (int i = 0; i < 3; ++i) ex.AppendEmpty().SetIntValue(i);
  // Removing the middle of three elements must shift the last one down, so the exemplar with value
  // 2 is then found at index 1.
  ex.RemoveIf([](Exemplar e) { return e.IntValue() == 1; });
  ASSERT_EQ(ex.Len(), 2);
  EXPECT_EQ(ex.At(1).IntValue(), 2);
  auto dp = NewHistogramDataPoint();
  ex.CopyTo(dp.Exemplars());
  // The copy before this left ex untouched, so its two exemplars are appended to the two already
  // copied: 2 + 2 = 4, and ex ends empty.
  ex.MoveAndAppendTo(dp.Exemplars());
  EXPECT_EQ(dp.Exemplars().Len(), 4);
  EXPECT_EQ(ex.Len(), 0);

  auto hs = NewHistogramDataPointSlice();
  hs.AppendEmpty().SetCount(1);
  auto es = NewExponentialHistogramDataPointSlice();
  es.AppendEmpty().SetCount(2);
  auto ss = NewSummaryDataPointSlice();
  ss.AppendEmpty().SetCount(3);
  auto m = NewMetric();
  // The view returned by SetEmptyHistogram refers to the metric's own record, so points moved into
  // its list show up when the metric is read again.
  hs.MoveAndAppendTo(m.SetEmptyHistogram().DataPoints());
  EXPECT_EQ(m.Histogram().DataPoints().At(0).Count(), 1u);
  // Each SetEmpty call here discards the kind before it, so every result is checked before the
  // next kind is set. The counts 1, 2 and 3 tell the sources apart.
  es.CopyTo(m.SetEmptyExponentialHistogram().DataPoints());
  EXPECT_EQ(m.ExponentialHistogram().DataPoints().At(0).Count(), 2u);
  ss.CopyTo(m.SetEmptySummary().DataPoints());
  EXPECT_EQ(m.Summary().DataPoints().At(0).Count(), 3u);
}

// Every change through any view of a read-only tree stops the process before changing anything;
// reads keep working.
TEST(Metrics, ReadOnlyTreesRefuseEveryChange) {
  Metrics md = NewMetrics();
  auto rm = md.ResourceMetrics().AppendEmpty();
  auto sm = rm.ScopeMetrics().AppendEmpty();
  Metric gauge_metric = sm.Metrics().AppendEmpty();
  NumberDataPoint ndp = gauge_metric.SetEmptyGauge().DataPoints().AppendEmpty();
  Exemplar ex = ndp.Exemplars().AppendEmpty();
  Metric hist_metric = sm.Metrics().AppendEmpty();
  HistogramDataPoint hdp = hist_metric.SetEmptyHistogram().DataPoints().AppendEmpty();
  Metric exp_metric = sm.Metrics().AppendEmpty();
  ExponentialHistogramDataPoint edp = exp_metric.SetEmptyExponentialHistogram().DataPoints().AppendEmpty();
  Metric sum_metric = sm.Metrics().AppendEmpty();
  Sum sum = sum_metric.SetEmptySum();
  Metric summary_metric = sm.Metrics().AppendEmpty();
  SummaryDataPoint sdp = summary_metric.SetEmptySummary().DataPoints().AppendEmpty();
  SummaryDataPointValueAtQuantile q = sdp.QuantileValues().AppendEmpty();
  // All views above were taken while the tree was writable. They share its state, so marking the
  // root here also locks them, however deep they sit.
  md.MarkReadOnly();
  EXPECT_TRUE(md.IsReadOnly());

  // These two are separate records outside the locked tree and stay writable, so in the rows that
  // use them the refusal can only come from the side that belongs to md.
  auto free_point = NewNumberDataPoint();
  auto free_metric = NewMetric();
  // Every row names one change and wraps it in a closure, so nothing runs until the loop below.
  // Some rows would leave the data as it was, such as a RemoveIf that removes nothing, a Sort that
  // keeps the order or a move onto itself. They must be refused all the same, since the guard does
  // not depend on whether anything would change.
  const std::vector<std::pair<const char*, std::function<void()>>> mutators = {
      {"ResourceMetrics().AppendEmpty", [&] { md.ResourceMetrics().AppendEmpty(); }},
      {"ResourceMetrics().EnsureCapacity", [&] { md.ResourceMetrics().EnsureCapacity(1); }},
      {"ResourceMetrics().RemoveIf", [&] { md.ResourceMetrics().RemoveIf([](ResourceMetrics) { return false; }); }},
      {"ResourceMetrics().Sort", [&] { md.ResourceMetrics().Sort([](ResourceMetrics, ResourceMetrics) { return false; }); }},
      {"Metrics.MoveTo source", [&] { md.MoveTo(NewMetrics()); }},
      {"Metrics.CopyTo destination", [&] { NewMetrics().CopyTo(md); }},
      {"SetSchemaUrl", [&] { rm.SetSchemaUrl("x"); }},
      {"Resource attributes", [&] { rm.Resource().Attributes().PutStr("k", "v"); }},
      {"Scope name", [&] { sm.Scope().SetName("n"); }},
      {"ScopeMetrics MoveTo", [&] { sm.MoveTo(NewScopeMetrics()); }},
      {"Metrics().MoveAndAppendTo", [&] { sm.Metrics().MoveAndAppendTo(NewScopeMetrics().Metrics()); }},
      {"Metric SetName", [&] { gauge_metric.SetName("x"); }},
      {"Metric SetDescription", [&] { gauge_metric.SetDescription("x"); }},
      {"Metric SetUnit", [&] { gauge_metric.SetUnit("x"); }},
      {"Metric Metadata", [&] { gauge_metric.Metadata().PutInt("k", 1); }},
      {"Metric SetEmptySum", [&] { gauge_metric.SetEmptySum(); }},
      {"Metric SetEmptyGauge", [&] { gauge_metric.SetEmptyGauge(); }},
      {"Metric CopyTo destination", [&] { free_metric.CopyTo(gauge_metric); }},
      {"Metric MoveTo onto itself", [&] { gauge_metric.MoveTo(gauge_metric); }},
      {"Metric MoveTo destination", [&] { free_metric.MoveTo(gauge_metric); }},
      {"Sum SetAggregationTemporality", [&] { sum.SetAggregationTemporality(AggregationTemporalityDelta); }},
      {"Sum SetIsMonotonic", [&] { sum.SetIsMonotonic(true); }},
      {"Histogram SetAggregationTemporality",
       [&] { hist_metric.Histogram().SetAggregationTemporality(AggregationTemporalityDelta); }},
      {"NumberDataPoint SetIntValue", [&] { ndp.SetIntValue(1); }},
      {"NumberDataPoint SetDoubleValue", [&] { ndp.SetDoubleValue(1); }},
      {"NumberDataPoint SetFlags", [&] { ndp.SetFlags(DataPointFlags(1)); }},
      {"NumberDataPoint SetTimestamp", [&] { ndp.SetTimestamp(pcommon::Timestamp(1)); }},
      {"NumberDataPoint SetStartTimestamp", [&] { ndp.SetStartTimestamp(pcommon::Timestamp(1)); }},
      {"NumberDataPoint CopyTo destination", [&] { free_point.CopyTo(ndp); }},
      {"NumberDataPoint MoveTo source", [&] { ndp.MoveTo(free_point); }},
      {"NumberDataPoint MoveTo onto itself", [&] { ndp.MoveTo(ndp); }},
      {"NumberDataPoint CopyTo onto itself", [&] { ndp.CopyTo(ndp); }},
      {"Exemplars AppendEmpty", [&] { ndp.Exemplars().AppendEmpty(); }},
      {"Exemplar SetIntValue", [&] { ex.SetIntValue(1); }},
      {"Exemplar SetTraceID", [&] { ex.SetTraceID(pcommon::TraceID()); }},
      {"Exemplar FilteredAttributes", [&] { ex.FilteredAttributes().PutStr("a", "b"); }},
      {"HistogramDataPoint SetSum", [&] { hdp.SetSum(1); }},
      {"HistogramDataPoint RemoveSum", [&] { hdp.RemoveSum(); }},
      {"HistogramDataPoint RemoveMin", [&] { hdp.RemoveMin(); }},
      {"HistogramDataPoint RemoveMax", [&] { hdp.RemoveMax(); }},
      {"HistogramDataPoint SetCount", [&] { hdp.SetCount(1); }},
      {"HistogramDataPoint BucketCounts", [&] { hdp.BucketCounts().Append(1); }},
      {"HistogramDataPoint ExplicitBounds", [&] { hdp.ExplicitBounds().Append(1.0); }},
      {"ExponentialHistogramDataPoint SetScale", [&] { edp.SetScale(1); }},
      {"ExponentialHistogramDataPoint SetMin", [&] { edp.SetMin(1); }},
      {"ExponentialHistogramDataPoint SetZeroThreshold", [&] { edp.SetZeroThreshold(1); }},
      {"Buckets SetOffset", [&] { edp.Positive().SetOffset(1); }},
      {"Buckets MoveTo", [&] { edp.Positive().MoveTo(edp.Negative()); }},
      {"SummaryDataPoint SetSum", [&] { sdp.SetSum(1); }},
      {"QuantileValues Sort",
       [&] { sdp.QuantileValues().Sort([](SummaryDataPointValueAtQuantile, SummaryDataPointValueAtQuantile) { return false; }); }},
      {"Quantile SetValue", [&] { q.SetValue(1); }},
  };
  for (const auto& [name, f] : mutators) {
    // Each change runs in a child process of its own, so one refusal does not end the test. The
    // name in the message tells which row failed.
    EXPECT_DEATH(f(), "invalid access to shared data") << name;
  }

  // Reading and copying out still work, and the copy is writable.
  EXPECT_EQ(gauge_metric.Type(), MetricTypeGauge);
  // One point each in the gauge, the histogram, the exponential histogram and the summary; the sum
  // has none.
  EXPECT_EQ(md.DataPointCount(), 4);
  EXPECT_EQ(sdp.QuantileValues().At(0).Value(), 0.0);
  auto out = NewNumberDataPoint();
  ndp.CopyTo(out);
  // Writing to the copy works and leaves the locked source point without a value.
  out.SetIntValue(3);
  EXPECT_EQ(ndp.ValueType(), NumberDataPointValueTypeEmpty);
  Metrics copy = NewMetrics();
  md.CopyTo(copy);
  copy.ResourceMetrics().At(0).SetSchemaUrl("u");
  // The copy of the tree has all five metrics, counting the sum without points.
  EXPECT_EQ(copy.MetricCount(), 5);
}

}  // namespace
}  // namespace kes::pmetric
