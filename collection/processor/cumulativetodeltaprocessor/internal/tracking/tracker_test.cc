/*
 * Checks how the tracker turns cumulative points into deltas, mostly by feeding points of one
 * stream to Convert and comparing validity, reason and difference with expected values. The steps
 * of a sequence depend on each other: a later difference shows which earlier point became the
 * baseline, so a step cannot be moved or removed alone. A fake clock standing at 1000 s fixes the
 * tracker's start time and drives the sweeper, while point timestamps are plain numbers chosen by
 * the tests. Further tests cover the first-point rules, the forgetting of stale streams and
 * concurrent conversion.
 */
#include "collection/processor/cumulativetodeltaprocessor/internal/tracking/tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "core/log/observer.h"
#include "core/pdata/pcommon/generated_wrappers.h"
#include "core/pdata/pmetric/metrics.h"
#include "tools/testmain/status_matchers.h"

namespace kes::cumulativetodeltaprocessor::tracking {
namespace {

using std::chrono::seconds;

// Timestamps and start times of points are in nanoseconds, so 1000 * kSec is the instant at which
// Clock0 stands.
constexpr uint64_t kSec = 1'000'000'000;

// A resource, a scope and point attributes that outlive the identities referring to them.
struct Fixture {
  // Members are initialised in declaration order and each handle is taken from the one above it,
  // so md must stay first.
  pmetric::Metrics md = pmetric::NewMetrics();
  pmetric::ResourceMetrics rm = md.ResourceMetrics().AppendEmpty();
  pmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();
  // The gauge only supplies an attribute map; the kind of a tested stream comes from the argument
  // of Identity.
  pcommon::Map attrs = sm.Metrics().AppendEmpty().SetEmptyGauge().DataPoints().AppendEmpty().Attributes();

  Fixture() {
    rm.Resource().Attributes().PutStr("service.name", "svc");
    sm.Scope().SetName("scope");
    attrs.PutStr("k", "v");
  }

  // Identities of one fixture can differ only by type, start time and value type, so a test makes
  // a second stream by changing one of these. The default value type fits points that carry
  // IntValue; sums with FloatValue pass the double type.
  MetricIdentity Identity(pmetric::MetricType type, uint64_t start,
                          pmetric::NumberDataPointValueType vt = pmetric::NumberDataPointValueTypeInt) const {
    return MetricIdentity{.Resource = rm.Resource(),
                          .Scope = sm.Scope(),
                          .Type = type,
                          .Monotonic = true,
                          .Name = "m",
                          .Unit = "1",
                          .StartTime = start,
                          .Attributes = attrs,
                          .ValueType = vt};
  }
};

std::shared_ptr<FakeClock> Clock0() { return std::make_shared<FakeClock>(Clock::TimePoint(seconds(1000))); }

// Decoding is case-sensitive: "Keep" fails and is quoted unchanged in the message.
TEST(InitialValueTest, Text) {
  InitialValue v;
  EXPECT_EQ(v.String(), "auto");
  ASSERT_OK(v.UnmarshalText("drop"));
  EXPECT_EQ(v, InitialValue::kDrop);
  EXPECT_EQ(v.UnmarshalText("Keep").Message(), "unknown initial_value: Keep");
  EXPECT_EQ(InitialValue::FromInt(7).String(), "unknown");
}

// Integer sum 10, 15, 12, 20 under keep: the reset is reported with its difference and becomes
// the baseline.
TEST(MetricTrackerTest, SumSequence) {
  Fixture f;
  MetricTracker t(Clock0(), log::NewNop(), {}, InitialValue::kKeep);
  // The start of a delta is the timestamp of the point before it: the step at 12 s starts at 11 s.
  // The first point has no predecessor and reports 0. The last difference is 20 - 12 = 8, not 20 -
  // 15 = 5, because the reset point replaced the baseline.
  struct Step {
    int64_t value;
    bool valid;
    std::string_view reason;
    int64_t want;
    uint64_t start;
  } steps[] = {
      {10, true, "", 10, 0},
      {15, true, "", 5, 11 * kSec},
      {12, false, "reset", -3, 12 * kSec},
      {20, true, "", 8, 13 * kSec},
  };
  uint64_t ts = 11 * kSec;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.value);
    auto r = t.Convert({f.Identity(pmetric::MetricTypeSum, kSec), ValuePoint{.ObservedTimestamp = ts, .IntValue = s.value}});
    EXPECT_EQ(r.Valid, s.valid);
    EXPECT_EQ(r.Reason, s.reason);
    EXPECT_EQ(r.Result.IntValue, s.want);
    EXPECT_EQ(r.Result.StartTimestamp, s.start);
    ts += kSec;
  }
  EXPECT_EQ(t.Streams(), 1);
}

// Each case has its own tracker, so its point is a first one. Under auto, a start time equal to
// the tracker's 1000 s still passes, but one equal to the point's own timestamp does not, as the
// interval would have no length.
TEST(MetricTrackerTest, FirstPointRules) {
  // The tracker is made at 1000 s.
  struct Case {
    const char* name;
    InitialValue iv;
    uint64_t start, ts;
    bool valid;
    std::string_view reason;
    // Compared for valid points only. Auto reports the start time of the stream, while keep
    // reports 0 even though its identity starts at 5 s.
    uint64_t want_start;
  } cases[] = {
      {"auto: began before the tracker", InitialValue::kAuto, 999 * kSec, 1001 * kSec, false, "initial", 0},
      {"auto: no start time", InitialValue::kAuto, 0, 1001 * kSec, false, "initial", 0},
      {"auto: began after the tracker", InitialValue::kAuto, 1000 * kSec, 1001 * kSec, true, "", 1000 * kSec},
      {"auto: start equals timestamp", InitialValue::kAuto, 1001 * kSec, 1001 * kSec, false, "initial", 0},
      {"keep", InitialValue::kKeep, 5 * kSec, 6 * kSec, true, "", 0},
      {"drop", InitialValue::kDrop, 1001 * kSec, 1002 * kSec, false, "initial", 0},
      {"unknown rule", InitialValue::FromInt(9), 1001 * kSec, 1002 * kSec, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    MetricTracker t(Clock0(), log::NewNop(), {}, c.iv);
    auto r = t.Convert({f.Identity(pmetric::MetricTypeSum, c.start), ValuePoint{.ObservedTimestamp = c.ts, .IntValue = 4}});
    EXPECT_EQ(r.Valid, c.valid);
    EXPECT_EQ(r.Reason, c.reason);
    if (c.valid) {
      EXPECT_EQ(r.Result.IntValue, 4);
      EXPECT_EQ(r.Result.StartTimestamp, c.want_start);
    }
  }
}

TEST(MetricTrackerTest, DropThenDifferenceAndNewStartTimeIsANewStream) {
  Fixture f;
  MetricTracker t(Clock0(), log::NewNop(), {}, InitialValue::kDrop);
  auto id = f.Identity(pmetric::MetricTypeSum, 1001 * kSec, pmetric::NumberDataPointValueTypeDouble);
  EXPECT_EQ(t.Convert({id, ValuePoint{.ObservedTimestamp = 1002 * kSec, .FloatValue = 1.5}}).Reason, "initial");
  // The dropped first point was still stored as the baseline, hence 4 - 1.5 = 2.5.
  auto r = t.Convert({id, ValuePoint{.ObservedTimestamp = 1003 * kSec, .FloatValue = 4}});
  EXPECT_TRUE(r.Valid);
  EXPECT_DOUBLE_EQ(r.Result.FloatValue, 2.5);
  // NaN neither converts nor touches the state.
  r = t.Convert({id, ValuePoint{.ObservedTimestamp = 1004 * kSec, .FloatValue = std::nan("")}});
  EXPECT_FALSE(r.Valid);
  EXPECT_EQ(r.Reason, "");
  r = t.Convert({id, ValuePoint{.ObservedTimestamp = 1005 * kSec, .FloatValue = 5}});
  // The result is 5 - 4, so the point before the NaN is still the baseline.
  EXPECT_DOUBLE_EQ(r.Result.FloatValue, 1);
  // Another start time: a new stream, whose first point is dropped.
  auto restarted = f.Identity(pmetric::MetricTypeSum, 1004 * kSec, pmetric::NumberDataPointValueTypeDouble);
  EXPECT_EQ(t.Convert({restarted, ValuePoint{.ObservedTimestamp = 1006 * kSec, .FloatValue = 1}}).Reason, "initial");
  EXPECT_EQ(t.Streams(), 2);
  // Unsupported kinds are refused without a reason.
  EXPECT_EQ(t.Convert({f.Identity(pmetric::MetricTypeGauge, 1), ValuePoint{}}).Reason, "");
}

// The true difference is 2^64 - 1, which int64_t cannot hold, and signed overflow is undefined in
// C++. The delta is expected to stop at the maximum and to remain valid.
TEST(MetricTrackerTest, IntegerDifferenceSaturates) {
  Fixture f;
  MetricTracker t(Clock0(), log::NewNop(), {}, InitialValue::kKeep);
  auto id = f.Identity(pmetric::MetricTypeSum, kSec);
  (void)t.Convert({id, ValuePoint{.ObservedTimestamp = 2, .IntValue = std::numeric_limits<int64_t>::min()}});
  auto r = t.Convert({id, ValuePoint{.ObservedTimestamp = 3, .IntValue = std::numeric_limits<int64_t>::max()}});
  EXPECT_TRUE(r.Valid);
  EXPECT_EQ(r.Result.IntValue, std::numeric_limits<int64_t>::max());
}

// There is one count more than there are bounds, so steps with two counts must pass a single
// bound.
HistogramPoint Hist(uint64_t count, std::vector<uint64_t> buckets, double sum = 10,
                    std::vector<double> bounds = {1, 2}) {
  return HistogramPoint{.Count = count, .Sum = sum, .BucketBounds = std::move(bounds), .BucketCounts = std::move(buckets)};
}

// In the second step the middle bucket falls from 2 to 1 although the count rises, which is enough
// for a reset. The third step is then measured against the first: count 9 - 6 = 3, sum 15 - 10 =
// 5. A histogram reset thus keeps the old baseline, unlike the reset of a number sum.
TEST(MetricTrackerTest, HistogramSequence) {
  Fixture f;
  auto [core, logs] = log::NewObserver(log::Level::kWarn);
  MetricTracker t(Clock0(), log::Logger(core), {}, InitialValue::kKeep);
  auto id = f.Identity(pmetric::MetricTypeHistogram, kSec, pmetric::NumberDataPointValueTypeEmpty);
  struct Step {
    HistogramPoint in;
    bool valid;
    std::string_view reason;
    // Empty on a reset. A bucket mismatch is invalid too, but returns the incoming point whole and
    // makes it the baseline: the count 13 after 12 gives 1.
    std::optional<HistogramPoint> want;
  } steps[] = {
      {Hist(6, {1, 2, 3}), true, "", Hist(6, {1, 2, 3})},
      {Hist(7, {1, 1, 5}), false, "reset", std::nullopt},  // baseline stays [1,2,3]
      {Hist(9, {2, 3, 4}, 15), true, "", Hist(3, {1, 1, 1}, 5)},
      {Hist(10, {2, 3, 4}, std::nan("")), true, "", Hist(1, {0, 0, 0}, 0)},  // NaN sum: previous sum
      {Hist(12, {2, 10}, 20, {1}), false, "bucket_mismatch", Hist(12, {2, 10}, 20, {1})},
      {Hist(13, {3, 10}, 21, {1}), true, "", Hist(1, {1, 0}, 1, {1})},
      {Hist(14, {4, 10}, 22, {1.5}), false, "bucket_mismatch", Hist(14, {4, 10}, 22, {1.5})},
  };
  uint64_t ts = 2 * kSec;
  for (auto& s : steps) {
    SCOPED_TRACE(s.in.Count);
    auto r = t.Convert({id, ValuePoint{.ObservedTimestamp = ts++, .HistogramValue = s.in}});
    EXPECT_EQ(r.Valid, s.valid);
    EXPECT_EQ(r.Reason, s.reason);
    // This must be an assertion, because the lines below dereference the optional.
    ASSERT_EQ(r.Result.HistogramValue.has_value(), s.want.has_value());
    if (!s.want) continue;
    EXPECT_EQ(r.Result.HistogramValue->Count, s.want->Count);
    EXPECT_DOUBLE_EQ(r.Result.HistogramValue->Sum, s.want->Sum);
    EXPECT_EQ(r.Result.HistogramValue->BucketCounts, s.want->BucketCounts);
    EXPECT_EQ(r.Result.HistogramValue->BucketBounds, s.want->BucketBounds);
  }
  // The step with count 12 changes both the number of buckets and the bounds, yet logs only the
  // first message; the second comes from the step with count 14.
  EXPECT_EQ(logs->FilterMessage("Points in histogram series have different numbers of buckets; some data will be dropped").size(), 1u);
  EXPECT_EQ(logs->FilterMessage("Points in histogram series have different bucket boundaries; some data will be dropped").size(), 1u);
}

ExponentialHistogramPoint Expo(uint64_t count, int32_t scale, ExponentialBuckets pos, uint64_t zero = 0,
                               double threshold = 0) {
  return ExponentialHistogramPoint{.Count = count, .Sum = static_cast<double>(count), .ZeroCount = zero,
                                   .ZeroThreshold = threshold, .Scale = scale, .Positive = std::move(pos),
                                   .Negative = {}};
}

// In the first case the baseline goes from scale 3 to 2, which halves its indices rounding down:
// buckets -3 to 0 with one count each become {-2, {1, 2, 1}}, and {2, 3, 3} less that is {1, 1,
// 2}.
TEST(MetricTrackerTest, ExponentialHistogramSequences) {
  struct Step {
    ExponentialHistogramPoint in;
    bool valid;
    std::string_view reason;
    ExponentialBuckets want_pos;
    // The increase over the baseline's zero count after folding: in the threshold case 4 - (0 + 1
    // + 2) = 1.
    uint64_t want_zero = 0;
  };
  // In the last case the scales lie 2^32 - 1 steps apart, and coarsening takes the baseline's
  // bucket 2^31 - 1 to bucket 0. The threshold of 1e308 folds its count into the zero count, so
  // the zero increase is 1 - 1 = 0.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"scale drops: baseline coarsened",
       {{Expo(4, 3, {-3, {1, 1, 1, 1}}), true, "", {-3, {1, 1, 1, 1}}},
        {Expo(8, 2, {-2, {2, 3, 3}}), true, "", {-2, {1, 1, 2}}}}},
      {"scale rises: reset, baseline kept",
       {{Expo(4, 2, {0, {4}}), true, "", {0, {4}}},
        {Expo(5, 3, {0, {5}}), false, "reset", {}},
        {Expo(6, 2, {0, {6}}), true, "", {0, {2}}}}},
      {"zero threshold grows: low buckets fold into the zero count",
       // At scale 0 a threshold of 3 reaches into bucket 1 (values in (2, 4]), so buckets 0 and 1
       // of the baseline move into its zero count.
       {{Expo(6, 0, {0, {1, 2, 3}}, 0, 0.5), true, "", {0, {1, 2, 3}}},
        {Expo(9, 0, {2, {5}}, 4, 3), true, "", {2, {2}}, 1}}},
      {"zero count below its baseline: reset",
       {{Expo(6, 0, {0, {1}}, 5), true, "", {0, {1}}, 5}, {Expo(7, 0, {0, {3}}, 4), false, "reset", {}}}},
      {"count falls: reset", {{Expo(6, 0, {0, {6}}), true, "", {0, {6}}}, {Expo(5, 0, {0, {5}}), false, "reset", {}}}},
      {"bucket falls: reset",
       {{Expo(6, 0, {0, {3, 3}}), true, "", {0, {3, 3}}}, {Expo(7, 0, {0, {7, 0, 1}}), true, "", {0, {4, 0, 1}}},
        {Expo(8, 0, {0, {6, 1, 1}}), false, "reset", {}}}},
      {"extreme scales and thresholds stay bounded",
       {{Expo(1, std::numeric_limits<int32_t>::max(), {std::numeric_limits<int32_t>::max(), {1}}), true, "",
         {std::numeric_limits<int32_t>::max(), {1}}},
        {Expo(2, std::numeric_limits<int32_t>::min(), {-1, {2}}, 1, 1e308), true, "", {-1, {2}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The identity is alike in all cases, so a shared tracker would continue the stream of the
    // case before.
    MetricTracker t(Clock0(), log::NewNop(), {}, InitialValue::kKeep);
    auto id = f.Identity(pmetric::MetricTypeExponentialHistogram, kSec, pmetric::NumberDataPointValueTypeEmpty);
    uint64_t ts = 2 * kSec;
    for (const auto& s : c.steps) {
      auto r = t.Convert({id, ValuePoint{.ObservedTimestamp = ts++, .ExponentialHistogramValue = s.in}});
      EXPECT_EQ(r.Valid, s.valid);
      EXPECT_EQ(r.Reason, s.reason);
      if (!s.valid) {
        EXPECT_FALSE(r.Result.ExponentialHistogramValue.has_value());
        continue;
      }
      ASSERT_TRUE(r.Result.ExponentialHistogramValue.has_value());
      EXPECT_EQ(r.Result.ExponentialHistogramValue->Positive, s.want_pos);
      EXPECT_EQ(r.Result.ExponentialHistogramValue->ZeroCount, s.want_zero);
      // A delta has the scale of the incoming point, even where the baseline was finer.
      EXPECT_EQ(r.Result.ExponentialHistogramValue->Scale, s.in.Scale);
    }
  }
}

// After the advance the clock reads 1060 s, and 60 s of staleness put the limit at 1000 s: the
// stream last seen at 900 s goes, the one at 1050 s stays.
TEST(MetricTrackerTest, SweeperForgetsStaleStreams) {
  auto clock = Clock0();
  auto [core, logs] = log::NewObserver(log::Level::kDebug);
  MetricTracker t(clock, log::Logger(core), seconds(60), InitialValue::kKeep);
  Fixture f;
  auto id_old = f.Identity(pmetric::MetricTypeSum, kSec);
  auto id_new = f.Identity(pmetric::MetricTypeSum, 2 * kSec);
  (void)t.Convert({id_old, ValuePoint{.ObservedTimestamp = 900 * kSec, .IntValue = 1}});
  (void)t.Convert({id_new, ValuePoint{.ObservedTimestamp = 1050 * kSec, .IntValue = 1}});
  EXPECT_EQ(t.Streams(), 2);
  // The ticker has to exist before the clock moves, or the advance would trigger no sweep.
  ASSERT_EQ(clock->TickerCount(), 1);
  clock->Advance(seconds(60));  // sweeps with stale-before 1000 s
  // The sweep runs on the tracker's own thread, so its effect is polled for in real time, up to
  // 2000 times with a pause of 1 ms.
  for (int i = 0; i < 2000 && t.Streams() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(t.Streams(), 1);
  EXPECT_EQ(logs->FilterMessage("removing stale state key").size(), 1u);
  // The forgotten stream starts over.
  auto r = t.Convert({id_old, ValuePoint{.ObservedTimestamp = 1061 * kSec, .IntValue = 5}});
  // A start of 0 and the whole 5, not 5 - 1 = 4, mark a first point.
  EXPECT_EQ(r.Result.StartTimestamp, 0u);
  EXPECT_EQ(r.Result.IntValue, 5);
  t.Shutdown();
  // Shutdown joins the sweeper, so the count needs no polling here.
  EXPECT_EQ(clock->TickerCount(), 0);
}

TEST(MetricTrackerTest, NoSweeperWithoutStaleness) {
  auto clock = Clock0();
  MetricTracker t(clock, log::NewNop(), seconds(0), InitialValue::kKeep);
  EXPECT_EQ(clock->TickerCount(), 0);
}

// Sixteen threads convert interleaved points of shared streams while the sweeper runs: every
// stream's deltas add up to its last value (no update lost, none applied twice).
TEST(MetricTrackerTest, ConcurrentConversionsOfSharedStreams) {
  auto clock = Clock0();
  MetricTracker t(clock, log::NewNop(), seconds(3600), InitialValue::kKeep);
  Fixture f;
  // For each i, every stream is picked by two of the sixteen threads, so each stream receives 2 *
  // 300 = 600 points.
  constexpr int kThreads = 16, kStreams = 8, kPoints = 300;
  std::atomic<int64_t> sums[kStreams] = {};
  std::atomic<int64_t> next[kStreams] = {};
  // If 5 were converted before 4, then 4 would be a reset and become the baseline, and 6 would add
  // 2 again: the sum would reach 7 instead of 6.
  std::vector<std::mutex> order(kStreams);
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      for (int i = 0; i < kPoints; ++i) {
        const int s = (i + th) % kStreams;
        // One value per stream in increasing order; the lock keeps values and conversions in step.
        std::lock_guard lock(order[s]);
        const int64_t v = next[s].fetch_add(1) + 1;
        auto r = t.Convert({f.Identity(pmetric::MetricTypeSum, static_cast<uint64_t>(s + 1)),
                            ValuePoint{.ObservedTimestamp = 2000 * kSec + static_cast<uint64_t>(v), .IntValue = v}});
        if (r.Valid) sums[s].fetch_add(r.Result.IntValue);
      }
    });
  }
  std::thread sweeps([&] {
    // No unsigned timestamp is earlier than 0, so these sweeps visit the table but remove nothing.
    // A removed stream would start over with a whole value and spoil its sum.
    for (int i = 0; i < 20; ++i) t.RemoveStale(0);
  });
  for (auto& th : threads) th.join();
  sweeps.join();
  for (int s = 0; s < kStreams; ++s) EXPECT_EQ(sums[s].load(), next[s].load());
  EXPECT_EQ(t.Streams(), kStreams);
}

}  // namespace
}  // namespace kes::cumulativetodeltaprocessor::tracking
