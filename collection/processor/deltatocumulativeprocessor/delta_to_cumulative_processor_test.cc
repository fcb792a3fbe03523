/*
 * Drives the processor through its factory, with a fake clock, in-memory instruments and a next
 * consumer that counts its calls. Since points are rewritten in place, the tests read results from
 * the batch they passed in and use the counters to see why a point was dropped. They cover
 * accumulation and refusals, metrics of other kinds, the stream limit with the idle sweep,
 * concurrent use and the validation messages.
 */
#include "collection/processor/deltatocumulativeprocessor/delta_to_cumulative_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <string>
#include <vector>

#include "collection/processor/deltatocumulativeprocessor/factory.h"
#include "core/processor/processortest/processortest.h"
#include "core/telemetryapi/inmemory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::deltatocumulativeprocessor {
namespace {

// One processor from the factory with in-memory instruments, a fake clock and a sink.
class Fixture {
 public:
  explicit Fixture(std::string_view yaml = "{}") : meters_(std::make_shared<telemetry::InMemoryMeterProvider>()) {
    processor::Settings set = processortest::NewNopSettings(metadata::Type());
    set.MeterProvider = meters_;
    auto cfg = processortest::DecodeOver<Config>(CreateDefaultConfig(), yaml);
    EXPECT_OK(cfg);
    auto next = consumer::NewMetrics([this](const Context&, const pmetric::Metrics& md) {
      ++calls_;
      return Error();
    });
    // The fake clock travels in the context, from which the factory takes it. The cast below gives
    // the tests Sweep and Size, which the general interface lacks.
    auto p = NewFactory()->CreateMetrics(WithClock(Context(), clock_), set, confmap::NewConfig(*cfg), *next);
    EXPECT_OK(p);
    proc_ = std::dynamic_pointer_cast<DeltaToCumulativeProcessor>(*p);
    EXPECT_OK(proc_->Start(Context(), nullptr));
  }
  ~Fixture() { EXPECT_OK(proc_->Shutdown(Context())); }

  // The counter's value at the attributes "k=v" ("" for none); -1 when absent.
  int64_t Points(std::string_view attrs) const {
    auto got = meters_->Collect();
    const auto* m = got.Find(metadata::kScopeName, "kescol_deltatocumulative_datapoints");
    // A counter or attribute set that was never recorded gives -1, which keeps it apart from a
    // recorded 0.
    if (m == nullptr) return -1;
    for (const auto& p : m->int_points) {
      if (p.attributes.Encoded() == attrs) return p.value;
    }
    return -1;
  }
  int64_t Gauge(std::string_view name) const {
    auto got = meters_->Collect();
    const auto* m = got.Find(metadata::kScopeName, name);
    return m == nullptr || m->int_points.empty() ? -1 : m->int_points[0].value;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<telemetry::InMemoryMeterProvider> meters_;
  std::shared_ptr<DeltaToCumulativeProcessor> proc_;
  std::atomic<int> calls_{0};
};

// A delta sum "m" with one integer point per (stream attribute, start, time, value).
pmetric::Metrics Sums(std::vector<std::tuple<std::string, uint64_t, uint64_t, int64_t>> points) {
  auto md = pmetric::NewMetrics();
  auto s = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty();
  s.SetName("m");
  auto sum = s.SetEmptySum();
  sum.SetAggregationTemporality(pmetric::AggregationTemporalityDelta);
  sum.SetIsMonotonic(true);
  for (const auto& [stream, start, ts, v] : points) {
    auto dp = sum.DataPoints().AppendEmpty();
    dp.Attributes().PutStr("s", stream);
    dp.SetStartTimestamp(pcommon::Timestamp(start));
    dp.SetTimestamp(pcommon::Timestamp(ts));
    dp.SetIntValue(v);
  }
  return md;
}

// Reads just the first metric, which is all that Sums builds, as rows of start, time and value. A
// batch emptied by refusals gives no rows.
std::vector<std::tuple<uint64_t, uint64_t, int64_t>> Out(const pmetric::Metrics& md) {
  std::vector<std::tuple<uint64_t, uint64_t, int64_t>> out;
  if (md.ResourceMetrics().Len() == 0) return out;
  auto m = md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0);
  EXPECT_EQ(m.Sum().AggregationTemporality(), pmetric::AggregationTemporalityCumulative);
  for (auto [i, dp] : m.Sum().DataPoints().All()) {
    out.emplace_back(dp.StartTimestamp().AsUint64(), dp.Timestamp().AsUint64(), dp.IntValue());
  }
  return out;
}

using Row = std::tuple<uint64_t, uint64_t, int64_t>;

TEST(DeltaToCumulativeTest, AccumulatesAndRefuses) {
  Fixture f;
  auto a = Sums({{"x", 10, 20, 5}, {"x", 20, 30, 3}});
  ASSERT_OK(f.proc_->ConsumeMetrics(Context(), a));
  // The second row keeps the stream's first start, 10, and carries 5 + 3.
  EXPECT_EQ(Out(a), (std::vector<Row>{{10, 20, 5}, {10, 30, 8}}));
  // The stream now stands at start 10 and time 30. The first point ends at 25, before 30; the
  // second ends later, at 40, but starts at 5, before 10.
  auto b = Sums({{"x", 20, 25, 1}, {"x", 5, 40, 1}});
  ASSERT_OK(f.proc_->ConsumeMetrics(Context(), b));
  EXPECT_EQ(b.ResourceMetrics().Len(), 0);  // every point refused: the batch is not passed on
  EXPECT_EQ(f.calls_, 1);
  EXPECT_EQ(f.Points(""), 2);
  EXPECT_EQ(f.Points("error=delta.ErrOutOfOrder"), 1);
  EXPECT_EQ(f.Points("error=delta.ErrOlderStart"), 1);
  // The default of five minutes, in seconds.
  EXPECT_EQ(f.Gauge("kescol_deltatocumulative_streams_max_stale"), 300);
  EXPECT_EQ(f.Gauge("kescol_deltatocumulative_streams_limit"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(f.Gauge("kescol_deltatocumulative_streams_tracked"), 1);
}

TEST(DeltaToCumulativeTest, OtherMetricsPassUncounted) {
  Fixture f;
  auto md = pmetric::NewMetrics();
  auto sm = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty();
  auto cum = sm.Metrics().AppendEmpty().SetEmptySum();
  cum.SetAggregationTemporality(pmetric::AggregationTemporalityCumulative);
  cum.DataPoints().AppendEmpty().SetIntValue(4);
  sm.Metrics().AppendEmpty().SetEmptyGauge().DataPoints().AppendEmpty();
  sm.Metrics().AppendEmpty().SetEmptySummary().DataPoints().AppendEmpty();
  ASSERT_OK(f.proc_->ConsumeMetrics(Context(), md));
  EXPECT_EQ(md.MetricCount(), 3);
  EXPECT_EQ(f.calls_, 1);
  // Metrics that are not delta never reach Accept, so the counter has no entry at all.
  EXPECT_EQ(f.Points(""), -1);
}

TEST(DeltaToCumulativeTest, LimitAndIdleSweep) {
  Fixture f("max_streams: 2\nmax_stale: 5m");
  // The limit is 2: a and b take both places and c is refused.
  auto md = Sums({{"a", 1, 2, 1}, {"b", 1, 2, 1}, {"c", 1, 2, 1}});
  ASSERT_OK(f.proc_->ConsumeMetrics(Context(), md));
  EXPECT_EQ(Out(md).size(), 2u);
  EXPECT_EQ(f.Points("error=limit"), 1);
  f.clock_->Advance(std::chrono::minutes(4));
  auto b = Sums({{"b", 1, 3, 1}});
  ASSERT_OK(f.proc_->ConsumeMetrics(Context(), b));
  EXPECT_EQ(Out(b), (std::vector<Row>{{1, 3, 2}}));
  f.clock_->Advance(std::chrono::seconds(90));  // a idle 5m30s, b 1m30s
  // Called directly so the outcome does not hang on when the background thread gets its turn. 330
  // s is over the limit of 300 s, 90 s is not.
  f.proc_->Sweep(f.clock_->Now());
  EXPECT_EQ(f.proc_->Size(), 1);
  auto c = Sums({{"c", 7, 8, 4}, {"a", 1, 9, 6}});
  ASSERT_OK(f.proc_->ConsumeMetrics(Context(), c));
  // The total is 4, not 5: the refused point of c left nothing behind.
  EXPECT_EQ(Out(c), (std::vector<Row>{{7, 8, 4}}));  // c admitted in a's place, a now refused
  EXPECT_EQ(f.Points("error=limit"), 2);
}

// Eight threads send points of four shared streams while the sweep runs: a stream's total is
// the number of its accepted points (refusals are out-of-order races, counted, never applied).
TEST(DeltaToCumulativeTest, ConcurrentStreams) {
  Fixture f;
  std::atomic<uint64_t> clock{100};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // fetch_add makes every time unique, but a thread may deliver its point after another has
        // sent a later one for the same stream; that point is then refused as out of order. The
        // start is 1 throughout, so no point is refused for its start.
        auto md = Sums({{std::string(1, static_cast<char>('a' + (i + t) % 4)), 1, clock.fetch_add(1), 1}});
        EXPECT_OK(f.proc_->ConsumeMetrics(Context(), md));
      }
    });
  }
  std::thread sweeps([&] {
    // The fake clock stands still, so no stream is idle and the sweep removes nothing; a removal
    // would reset a total and break the sums below.
    for (int i = 0; i < 20; ++i) f.proc_->Sweep(f.clock_->Now());
  });
  for (auto& th : threads) th.join();
  sweeps.join();
  int64_t totals = 0;
  for (char s : {'a', 'b', 'c', 'd'}) {
    // A point of value 0 with the newest time reads a stream's total without changing it.
    auto md = Sums({{std::string(1, s), 1, clock.fetch_add(1), 0}});
    ASSERT_OK(f.proc_->ConsumeMetrics(Context(), md));
    totals += std::get<2>(Out(md).at(0));
  }
  // The four reading points were counted as accepted but added 0. If 30 of the 1600 points were
  // refused, the counter shows 1574 and the totals make 1570.
  EXPECT_EQ(totals, f.Points("") - 4);
  // Points gives -1 when no refusal was recorded, hence the floor at 0.
  EXPECT_EQ(f.Points("") + std::max<int64_t>(f.Points("error=delta.ErrOutOfOrder"), 0), 8 * 200 + 4);
}

// Each case is decoded over the defaults, so a field left out keeps a valid value; an empty want
// means that the configuration passes.
TEST(DeltaToCumulativeTest, ConfigValidation) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"{}", ""},
      {"max_stale: 0s", "max_stale must be a positive duration (got 0s)"},
      {"max_stale: -1m", "max_stale must be a positive duration (got -1m0s)"},
      {"max_streams: -1", "max_streams must be a positive number (got -1)"},
      {"max_streams: 0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(processortest::ValidationMessage<Config>(CreateDefaultConfig(), c.yaml), c.want);
  }
}

}  // namespace
}  // namespace kes::deltatocumulativeprocessor
