/*
 * Checks the conversion of seconds, the choice of the start metric and the start times that end up
 * on the points. The tests build small batches with Batch, keep handles to the points they add,
 * and read those handles after AdjustMetrics, which works because the batch is changed in place.
 * Where behaviour across batches matters, one adjuster is used for both, since the series state
 * lives in it.
 */
#include "collection/processor/metricstarttimeprocessor/internal/starttimemetric/starttimemetric.h"

#include <gtest/gtest.h>

#include "tools/testmain/status_matchers.h"

#include <cmath>
#include <limits>

#include "collection/processor/metricstarttimeprocessor/internal/datapointstorage/testutil.h"
#include "core/log/observer.h"

namespace kes::metricstarttimeprocessor::starttimemetric {
namespace {

using datapointstorage::testutil::Batch;
using datapointstorage::testutil::kSec;

// The cases cover an exact fraction, the values that must become 0, and one far beyond the range,
// which must saturate instead of overflowing in the cast.
TEST(StartTimeMetricTest, TimestampFromFloat64) {
  struct Case {
    double s;
    uint64_t want;
  } cases[] = {
      {12.5, 12'500'000'000},
      {1.25, 1'250'000'000},
      {0, 0},
      {-3, 0},
      {std::nan(""), 0},
      {1e300, std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(TimestampFromFloat64(c.s), c.want) << c.s;
}

TEST(StartTimeMetricTest, StartTimeFromTheBatchForEveryResource) {
  auto a = NewAdjuster({}, nullptr, std::chrono::minutes(10));
  Batch b("first");
  b.Add("process_start_time_seconds").SetEmptyGauge().DataPoints().AppendEmpty().SetDoubleValue(12.5);
  auto delta = b.Sum("d", 20, 3, pmetric::AggregationTemporalityDelta);
  // The second resource has no start metric of its own, so its histogram can get 12.5 s only if
  // the value found in the first resource holds for the whole batch.
  auto other = b.md.ResourceMetrics().AppendEmpty();
  auto m = other.ScopeMetrics().AppendEmpty().Metrics().AppendEmpty();
  m.SetName("h");
  m.SetEmptyHistogram().SetAggregationTemporality(pmetric::AggregationTemporalityDelta);
  auto h = m.Histogram().DataPoints().AppendEmpty();
  h.SetTimestamp(pcommon::Timestamp(20 * kSec));
  ASSERT_OK(a->AdjustMetrics(Context(), b.md));
  EXPECT_EQ(delta.StartTimestamp().AsUint64(), 12'500'000'000u);
  EXPECT_EQ(h.StartTimestamp().AsUint64(), 12'500'000'000u);

  // A series keeps the start of the batch it was first seen in; a reset moves it.
  Batch b2("first");
  b2.Add("process_start_time_seconds").SetEmptyGauge().DataPoints().AppendEmpty().SetDoubleValue(15);
  // The value falls from 3 to 1, which counts as a reset. The start is therefore 1 ms before the
  // point's 30 s, neither the 12.5 s remembered for the series nor the 15 s reported by this
  // batch.
  auto again = b2.Sum("d", 30, 1, pmetric::AggregationTemporalityDelta);
  ASSERT_OK(a->AdjustMetrics(Context(), b2.md));
  EXPECT_EQ(again.StartTimestamp().AsUint64(), 30 * kSec - 1'000'000);
}

TEST(StartTimeMetricTest, WhichMetricDecides) {
  // Returns the value or the error message as text, so one comparison covers both outcomes;
  // std::to_string prints six decimals, hence 3.000000.
  auto start = [](std::shared_ptr<const RE2> re, auto fill) {
    auto a = NewAdjuster({}, std::move(re), std::chrono::minutes(10));
    Batch b;
    fill(b);
    auto got = a->GetStartTime(b.md);
    return got.ok() ? std::to_string(*got) : got.error().Message();
  };
  EXPECT_EQ(start(nullptr, [](Batch&) {}), "start_time metric is missing");
  EXPECT_EQ(start(nullptr, [](Batch& b) { b.Add("process_start_time_seconds").SetEmptyGauge(); }),
            "start time metric with no data points");
  EXPECT_EQ(start(nullptr, [](Batch& b) { b.Add("process_start_time_seconds").SetEmptySummary(); }),
            "unsupported data type for start time metric");
  EXPECT_EQ(start(nullptr, [](Batch& b) { b.Sum("process_start_time_seconds", 1, 7); }), "0.000000");
  // The expression matches in the middle of the name, which shows that it need not cover all of
  // it.
  EXPECT_EQ(start(std::make_shared<const RE2>("start"),
                  [](Batch& b) {
                    b.Add("process_start_time_seconds").SetEmptyGauge().DataPoints().AppendEmpty().SetDoubleValue(3);
                  }),
            "3.000000");
}

// The batch has no start metric, so the fallback path must both set the start and log once.
TEST(StartTimeMetricTest, FallbackIsTheCollectorsStartSecond) {
  auto [core, logs] = log::NewObserver(log::Level::kDebug);
  component::TelemetrySettings set;
  set.Logger = log::Logger(core);
  auto a = NewAdjuster(set, nullptr, std::chrono::minutes(10));
  Batch b;
  auto dp = b.Sum("m", 20, 3);
  // A metric without a type has no points to adjust and must produce exactly one warning.
  b.Add("empty");
  ASSERT_OK(a->AdjustMetrics(Context(), b.md));
  // Cut to whole seconds in the same way as the adjuster does; comparing with the full time would
  // fail on the fraction.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(FallbackStartTime().time_since_epoch());
  EXPECT_EQ(dp.StartTimestamp().AsUint64(), static_cast<uint64_t>(whole.count()) * kSec);
  EXPECT_EQ(logs->FilterMessage("Couldn't get start time for metrics. Using fallback start time.").size(), 1u);
  EXPECT_EQ(logs->FilterMessage("Unknown metric type").size(), 1u);
}

}  // namespace
}  // namespace kes::metricstarttimeprocessor::starttimemetric
