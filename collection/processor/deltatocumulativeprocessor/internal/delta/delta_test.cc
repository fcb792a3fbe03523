/*
 * Walks a single state through the time rules with a real Adder behind the Aggregator: first
 * point, accepted point, then both refusals. The steps depend on their order, because each one is
 * judged against the start, time and value left by those before it.
 */
#include "collection/processor/deltatocumulativeprocessor/internal/delta/delta.h"

#include <gtest/gtest.h>

#include "core/pdata/pmetric/metrics.h"
#include "tools/testmain/status_matchers.h"

namespace kes::deltatocumulativeprocessor::delta {
namespace {

TEST(AggregateTest, TimeRules) {
  auto md = pmetric::NewMetrics();
  auto pts = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty()
                 .SetEmptySum().DataPoints();
  // Its time is still 0, which Aggregate takes as a state not yet written.
  auto state = pts.AppendEmpty();
  auto point = [&](uint64_t start, uint64_t ts, int64_t v) {
    auto p = pts.AppendEmpty();
    p.SetStartTimestamp(pcommon::Timestamp(start));
    p.SetTimestamp(pcommon::Timestamp(ts));
    p.SetIntValue(v);
    return p;
  };
  data::Adder adder;
  Aggregator agg(adder);
  ASSERT_OK(agg.Numbers(state, point(10, 20, 3)));  // the first point becomes the state
  EXPECT_EQ(state.IntValue(), 3);
  // The values add up to 3 + 4 = 7 and the time moves to 30, but the start stays at 10.
  ASSERT_OK(agg.Numbers(state, point(15, 30, 4)));  // a later start is accepted
  EXPECT_EQ(state.IntValue(), 7);
  EXPECT_EQ(state.StartTimestamp().AsUint64(), 10u);
  EXPECT_EQ(state.Timestamp().AsUint64(), 30u);

  // Time 40 would be late enough; the start 5 before 10 alone causes the refusal.
  Error older = agg.Numbers(state, point(5, 40, 1));
  ASSERT_NE(errors::As<ErrOlderStart>(older), nullptr);
  EXPECT_EQ(older.Message(),
            "dropped sample with start_time=" + pcommon::Timestamp(5).String() +
                ", because series only starts at start_time=" + pcommon::Timestamp(10).String() +
                ". consider checking for multiple processes sending the exact same series");
  // The start equals the state's, which is allowed, so the check of the time decides.
  Error late = agg.Numbers(state, point(10, 30, 1));  // equal times are refused
  ASSERT_NE(errors::As<ErrOutOfOrder>(late), nullptr);
  EXPECT_EQ(late.Message(), "out of order: dropped sample from time=" + pcommon::Timestamp(30).String() +
                                ", because series is already at time=" + pcommon::Timestamp(30).String());
  // Neither refused point has touched the sum.
  EXPECT_EQ(state.IntValue(), 7);
}

}  // namespace
}  // namespace kes::deltatocumulativeprocessor::delta
