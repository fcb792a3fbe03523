/*
 * Checks the cumulative-to-delta processor as a pipeline would use it: made by the factory from
 * yaml, fed batches and judged by what reaches the next consumer. A test builds its input with
 * Batch, pushes it through Fixture::Run and compares the result with the compact text of Shape, or
 * reads single points where values matter. Counter and the observed log show how points were
 * accounted for. Baselines live as long as their Fixture, so successive Run calls on one Fixture
 * can continue a stream, while a new Fixture starts without baselines.
 */
#include "collection/processor/cumulativetodeltaprocessor/cumulative_to_delta_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "collection/processor/cumulativetodeltaprocessor/factory.h"
#include "core/base/clock.h"
#include "core/consumer/consumer.h"
#include "core/log/observer.h"
#include "core/processor/processortest/processortest.h"
#include "core/telemetryapi/inmemory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::cumulativetodeltaprocessor {
namespace {

constexpr uint64_t kSec = 1'000'000'000;

// One processor made by the factory, with in-memory instruments, an observed debug logger and a
// sink that keeps a copy of every batch handed on.
class Fixture {
 public:
  // With keep, a stream's first point comes out with its value unchanged, so a test gets output
  // from its first batch. Under auto that would depend on clock_ and the point's start time.
  explicit Fixture(std::string_view yaml = "initial_value: keep")
      : meters_(std::make_shared<telemetry::InMemoryMeterProvider>()) {
    auto [core, observed] = log::NewObserver(log::Level::kDebug);
    logs_ = observed;
    processor::Settings set = processortest::NewNopSettings(metadata::Type());
    set.Logger = log::Logger(core);
    set.MeterProvider = meters_;
    auto cfg = processortest::DecodeOver<Config>(CreateDefaultConfig(), yaml);
    EXPECT_OK(cfg);
    // The consumer captures this and fills out_, so the Fixture must stay in place while proc_ can
    // deliver. CopyTo separates the kept batch from the one the processor rewrites in place.
    auto next = consumer::NewMetrics([this](const Context&, const pmetric::Metrics& md) {
      auto copy = pmetric::NewMetrics();
      md.CopyTo(copy);
      out_.push_back(copy);
      return Error();
    });
    // The context carries clock_ to the factory, which hands it on to the tracker; nothing here
    // advances it.
    auto p = NewFactory()->CreateMetrics(WithClock(Context(), clock_), set, confmap::NewConfig(*cfg), *next);
    EXPECT_OK(p);
    if (p.ok()) proc_ = *p;
  }
  ~Fixture() {
    if (proc_) {
      EXPECT_OK(proc_->Shutdown(Context()));
    }
  }

  // Consumes md and returns what was handed on.
  pmetric::Metrics Run(const pmetric::Metrics& md) {
    EXPECT_OK(proc_->ConsumeMetrics(Context(), md));
    // This is the latest batch delivered, so a call that delivered nothing would return the one
    // before it; a batch emptied by the processor must be handed on to be seen as empty.
    return out_.empty() ? pmetric::NewMetrics() : out_.back();
  }

  // The counter's value at the attributes "k=v,..." (-1 when absent).
  int64_t Counter(std::string_view name, std::string_view attrs) const {
    auto got = meters_->Collect();
    const auto* m = got.Find(metadata::kScopeName, name);
    if (m == nullptr) return -1;
    for (const auto& p : m->int_points) {
      // The encoded attributes are compared as one string, so a caller must give the keys in
      // encoded order, as in metric_type=sum,reason=reset.
      if (p.attributes.Encoded() == attrs) return p.value;
    }
    return -1;
  }

  log::ObservedLogs& logs() { return *logs_; }
  std::shared_ptr<processor::Metrics> proc() const { return proc_; }

 private:
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<telemetry::InMemoryMeterProvider> meters_;
  std::shared_ptr<log::ObservedLogs> logs_;
  std::shared_ptr<processor::Metrics> proc_;
  std::vector<pmetric::Metrics> out_;
};

// A batch with one resource, one scope and the metrics the test adds.
struct Batch {
  pmetric::Metrics md = pmetric::NewMetrics();
  // Refers into md, so md has to be declared, and thereby initialized, before it.
  pmetric::ScopeMetrics sm = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty();

  pmetric::Sum Sum(std::string_view name, bool monotonic = true,
                   pmetric::AggregationTemporality t = pmetric::AggregationTemporalityCumulative) {
    auto m = sm.Metrics().AppendEmpty();
    m.SetName(name);
    auto s = m.SetEmptySum();
    s.SetIsMonotonic(monotonic);
    s.SetAggregationTemporality(t);
    return s;
  }
  // The start time is fixed at one second because it is part of the stream key: points with the
  // same name and attributes in successive batches then meet the same baseline.
  static pmetric::NumberDataPoint IntPoint(pmetric::Sum s, uint64_t ts, int64_t v) {
    auto dp = s.DataPoints().AppendEmpty();
    dp.SetStartTimestamp(pcommon::Timestamp(kSec));
    dp.SetTimestamp(pcommon::Timestamp(ts));
    dp.SetIntValue(v);
    return dp;
  }
  pmetric::Histogram Histogram(std::string_view name,
                               pmetric::AggregationTemporality t = pmetric::AggregationTemporalityCumulative) {
    auto m = sm.Metrics().AppendEmpty();
    m.SetName(name);
    auto h = m.SetEmptyHistogram();
    h.SetAggregationTemporality(t);
    return h;
  }
};

// The names of the metrics handed on with their temporality ("D"elta, "C"umulative, other
// blank) and point count.
std::string Shape(const pmetric::Metrics& md) {
  std::string out;
  for (auto [i, rm] : md.ResourceMetrics().All()) {
    for (auto [j, sm] : rm.ScopeMetrics().All()) {
      for (auto [k, m] : sm.Metrics().All()) {
        out += std::string(m.Name());
        int64_t n = 0;
        pmetric::AggregationTemporality t = pmetric::AggregationTemporalityUnspecified;
        switch (m.Type()) {
          case pmetric::MetricTypeGauge: n = m.Gauge().DataPoints().Len(); break;
          case pmetric::MetricTypeSummary: n = m.Summary().DataPoints().Len(); break;
          case pmetric::MetricTypeSum: n = m.Sum().DataPoints().Len(), t = m.Sum().AggregationTemporality(); break;
          case pmetric::MetricTypeHistogram:
            n = m.Histogram().DataPoints().Len(), t = m.Histogram().AggregationTemporality();
            break;
          case pmetric::MetricTypeExponentialHistogram:
            n = m.ExponentialHistogram().DataPoints().Len(), t = m.ExponentialHistogram().AggregationTemporality();
            break;
          default: break;
        }
        // Each entry ends in a blank: a sum converted with one point reads sum:D1, a cumulative
        // histogram without points empty_hist:C0 and a gauge gauge:1. An empty batch gives an
        // empty string.
        out += t == pmetric::AggregationTemporalityDelta ? ":D" : t == pmetric::AggregationTemporalityCumulative ? ":C" : ":";
        out += std::to_string(n) + " ";
      }
    }
  }
  return out;
}

TEST(CumulativeToDeltaProcessorTest, WhatIsConvertedAndWhatPassesThrough) {
  Fixture f;
  Batch b;
  auto g = b.sm.Metrics().AppendEmpty();
  g.SetName("gauge");
  g.SetEmptyGauge().DataPoints().AppendEmpty().SetIntValue(1);
  auto summary = b.sm.Metrics().AppendEmpty();
  summary.SetName("summary");
  summary.SetEmptySummary().DataPoints().AppendEmpty();
  Batch::IntPoint(b.Sum("delta_sum", true, pmetric::AggregationTemporalityDelta), 2 * kSec, 3);
  Batch::IntPoint(b.Sum("nonmono_sum", false), 2 * kSec, 3);
  Batch::IntPoint(b.Sum("sum"), 2 * kSec, 3);
  b.Sum("empty_sum");
  b.Histogram("empty_hist");
  b.Histogram("delta_hist", pmetric::AggregationTemporalityDelta).DataPoints().AppendEmpty();
  auto eh = b.sm.Metrics().AppendEmpty();
  eh.SetName("empty_expo");
  eh.SetEmptyExponentialHistogram().SetAggregationTemporality(pmetric::AggregationTemporalityCumulative);

  auto out = f.Run(b.md);
  // empty_sum is missing since a cumulative sum without points is removed, while empty histograms
  // of both kinds stay and remain cumulative.
  EXPECT_EQ(Shape(out),
            "gauge:1 summary:1 delta_sum:D1 nonmono_sum:C1 sum:D1 empty_hist:C0 delta_hist:D1 empty_expo:C0 ");
  // Only the point of sum was converted; the point that arrived as delta is not counted.
  EXPECT_EQ(f.Counter("kescol_cumulativetodelta_datapoints", "metric_type=sum"), 1);
}

TEST(CumulativeToDeltaProcessorTest, SumSequenceResetsAndSpecialPoints) {
  Fixture f;
  std::vector<int64_t> got;
  // The first value is kept as 10, then 15 - 10 gives 5. The fall to 12 is a reset but still
  // becomes the baseline, so the last delta is 20 - 12 = 8.
  for (int64_t v : {10, 15, 12, 20}) {
    Batch b;
    auto s = b.Sum("requests");
    // Timestamps follow the values, so the reset point at 14 s is even older than the one at 17 s;
    // it is the lower value that marks it as a reset.
    Batch::IntPoint(s, (2 + v) * kSec, v).Attributes().PutStr("path", "/");
    auto out = f.Run(b.md);
    if (out.ResourceMetrics().Len() == 0) {
      got.push_back(-1);
      continue;
    }
    got.push_back(out.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0).Sum().DataPoints().At(0).IntValue());
  }
  // The reset point is removed, and with it the metric, scope and resource it was alone in.
  EXPECT_EQ(got, (std::vector<int64_t>{10, 5, -1, 8}));
  EXPECT_EQ(f.Counter("kescol_cumulativetodelta_datapoints", "metric_type=sum"), 3);
  EXPECT_EQ(f.Counter("kescol_cumulativetodelta_datapoints_dropped", "metric_type=sum,reason=reset"), 1);
  auto resets = f.logs().FilterMessage("reset detected during cumulative-to-delta conversion");
  ASSERT_EQ(resets.size(), 1u);

  // A point without a recorded value disappears uncounted; a NaN double stays as it is.
  Batch b;
  auto s = b.Sum("other");
  auto flagged = Batch::IntPoint(s, 50 * kSec, 4);
  flagged.SetFlags(pmetric::DataPointFlags().WithNoRecordedValue(true));
  auto nan = s.DataPoints().AppendEmpty();
  nan.SetDoubleValue(std::nan(""));
  auto out = f.Run(b.md);
  EXPECT_EQ(Shape(out), "other:D1 ");
  EXPECT_TRUE(std::isnan(out.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0).Sum().DataPoints().At(0).DoubleValue()));
  EXPECT_EQ(f.Counter("kescol_cumulativetodelta_datapoints", "metric_type=sum"), 3);
}

TEST(CumulativeToDeltaProcessorTest, HistogramPointsLoseMinAndMax) {
  Fixture f;
  pmetric::HistogramDataPoint last;
  // The cumulative inputs are count 4, sum 8, buckets {1, 3} and then count 10, sum 20, buckets
  // {1, 9}.
  for (uint64_t count : {4u, 10u}) {
    Batch b;
    auto dp = b.Histogram("latency").DataPoints().AppendEmpty();
    dp.SetTimestamp(pcommon::Timestamp(count * kSec));
    dp.SetCount(count);
    dp.SetSum(static_cast<double>(count) * 2);
    dp.SetMin(0.5);
    dp.SetMax(9);
    dp.ExplicitBounds().FromRaw(std::vector<double>{1});
    dp.BucketCounts().FromRaw(std::vector<uint64_t>{1, count - 1});
    auto out = f.Run(b.md);
    ASSERT_EQ(Shape(out), "latency:D1 ");
    last = out.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0).Histogram().DataPoints().At(0);
    EXPECT_FALSE(last.HasMin());
    EXPECT_FALSE(last.HasMax());
    if (count == 4) {
      EXPECT_EQ(last.StartTimestamp().AsUint64(), 0u);  // keep: the first point has no start
      EXPECT_EQ(last.BucketCounts().AsRaw(), (std::vector<uint64_t>{1, 3}));
    }
  }
  // 10 - 4 = 6, 20 - 8 = 12 and {1 - 1, 9 - 3} = {0, 6}; the start is the time of the previous
  // point, 4 s.
  EXPECT_EQ(last.Count(), 6u);
  EXPECT_DOUBLE_EQ(last.Sum(), 12);
  EXPECT_EQ(last.BucketCounts().AsRaw(), (std::vector<uint64_t>{0, 6}));
  EXPECT_EQ(last.StartTimestamp().AsUint64(), 4 * kSec);
  EXPECT_EQ(f.Counter("kescol_cumulativetodelta_datapoints", "metric_type=histogram"), 2);
}

// Excluding wins over including: b matches the regexp but is excluded by name, and h is included
// by name but excluded by kind. A list of kinds alone selects across names, and Sum shows that
// letter case does not matter.
TEST(CumulativeToDeltaProcessorTest, FiltersByNameAndKind) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"include: {match_type: strict, metrics: [a]}", "a:D1 b:C1 h:C1 "},
      {"include: {match_type: regexp, metrics: ['^[ab]$']}\nexclude: {match_type: strict, metrics: [b]}",
       "a:D1 b:C1 h:C1 "},
      {"include: {metric_types: [histogram]}", "a:C1 b:C1 h:D1 "},
      {"exclude: {metric_types: [Sum]}", "a:C1 b:C1 h:D1 "},
      {"include: {match_type: strict, metrics: [a, h]}\nexclude: {metric_types: [histogram]}", "a:D1 b:C1 h:C1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // A fresh Fixture per case keeps out the baselines of the case before, so these are first
    // points again and come out as deltas under keep.
    Fixture f(std::string("initial_value: keep\n") + c.yaml);
    Batch b;
    Batch::IntPoint(b.Sum("a"), 2 * kSec, 1);
    Batch::IntPoint(b.Sum("b"), 2 * kSec, 1);
    b.Histogram("h").DataPoints().AppendEmpty().SetCount(1);
    EXPECT_EQ(Shape(f.Run(b.md)), c.want);
  }
}

TEST(CumulativeToDeltaProcessorTest, CreationErrorsAndStreamsGauge) {
  // Gives the creation error's message, or an empty string when creation succeeds.
  auto fail = [](std::string_view yaml) {
    auto cfg = processortest::DecodeOver<Config>(CreateDefaultConfig(), yaml);
    EXPECT_OK(cfg);
    auto next = consumer::NewMetrics([](const Context&, const pmetric::Metrics&) { return Error(); });
    auto p = NewFactory()->CreateMetrics(Context(), processortest::NewNopSettings(metadata::Type()),
                                         confmap::NewConfig(*cfg), *next);
    return p.ok() ? std::string() : p.error().Message();
  };
  EXPECT_EQ(fail("include: {match_type: glob, metrics: [a]}"),
            "unrecognized match_type: 'glob', valid types are: [regexp strict]");
  // Only some error is required here, so the test does not fix the wording for a malformed regexp.
  EXPECT_NE(fail("include: {match_type: regexp, metrics: ['(']}"), "");

  Fixture f;
  Batch b;
  Batch::IntPoint(b.Sum("a"), 2 * kSec, 1);
  Batch::IntPoint(b.Sum("b"), 2 * kSec, 1);
  (void)f.Run(b.md);
  // The two names make two stream keys, and the callback observes their number without attributes.
  EXPECT_EQ(f.Counter("kescol_cumulativetodelta_streams_tracked", ""), 2);
}

}  // namespace
}  // namespace kes::cumulativetodeltaprocessor
