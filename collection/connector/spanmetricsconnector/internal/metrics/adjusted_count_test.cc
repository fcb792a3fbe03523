#include "collection/connector/spanmetricsconnector/internal/metrics/adjusted_count.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kes::spanmetricsconnector::metrics {
namespace {

constexpr uint64_t k56 = uint64_t{1} << 56;

TEST(StochasticDivTest, ExactAndDegenerate) {
  uint64_t state = 1;
  EXPECT_EQ(internal::StochasticDiv(10, 0, &state), 0u);
  EXPECT_EQ(internal::StochasticDiv(12, 4, &state), 3u);
  EXPECT_EQ(state, 1u) << "an exact division draws nothing";
  EXPECT_EQ(StochasticDiv(k56, k56 / 4), 4u);
  EXPECT_EQ(StochasticDiv(7, 0), 0u);
}

TEST(StochasticDivTest, XorShiftSteps) {
  // One step by hand: shifts left 12, right 25, left 27, then the xorshift64* multiplier.
  uint64_t x = 1;
  x ^= x << 12;
  x ^= x >> 25;
  x ^= x << 27;
  uint64_t state = 1;
  EXPECT_EQ(internal::XorShift64Star(&state), x * 0x2545F4914F6CDD1DULL);
  EXPECT_EQ(state, x);
}

// The mean over many draws is the exact quotient; each result is the next lower or higher whole
// number.
TEST(StochasticDivTest, MeanIsExact) {
  struct Case {
    uint64_t num, den;
  };
  for (Case c : {Case{10, 3}, Case{k56, k56 - k56 / 3}, Case{k56, 3}, Case{1, 1000}}) {
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    const int kDraws = 200000;
    long double total = 0;
    const uint64_t q = c.num / c.den;
    for (int i = 0; i < kDraws; ++i) {
      const uint64_t v = internal::StochasticDiv(c.num, c.den, &state);
      ASSERT_TRUE(v == q || v == q + 1) << v;
      total += static_cast<long double>(v - q);
    }
    // The mean of the rounded-up part is the fractional part of the quotient.
    const long double frac = static_cast<long double>(c.num % c.den) / static_cast<long double>(c.den);
    // Four standard deviations of the mean of Bernoulli draws.
    const long double tolerance = 4 * std::sqrt(frac * (1 - frac) / kDraws) + 1e-12L;
    EXPECT_NEAR(static_cast<double>(total / kDraws), static_cast<double>(frac), static_cast<double>(tolerance))
        << c.num << "/" << c.den;
  }
}

TEST(AdjustedCountTest, Thresholds) {
  // t-value "c": threshold 0xc << 52, probability 0.25.
  AdjustedCount c = AdjustedCountOfThreshold(uint64_t{0xc} << 52);
  EXPECT_EQ(c.count, 4u);
  EXPECT_TRUE(c.extrapolated);
  // t-value 0: everything kept, count 1, still extrapolated.
  c = AdjustedCountOfThreshold(0);
  EXPECT_EQ(c.count, 1u);
  EXPECT_TRUE(c.extrapolated);
  // The threshold 2^56 keeps nothing: count 1, not extrapolated.
  c = AdjustedCountOfThreshold(k56);
  EXPECT_EQ(c.count, 1u);
  EXPECT_FALSE(c.extrapolated);
  // Probability 2/3: 1.5 rounds to 1 or 2.
  c = AdjustedCountOfThreshold(k56 / 3 + 1);
  EXPECT_TRUE(c.count == 1 || c.count == 2);
}

TEST(AdjustedCountTest, FromTraceState) {
  struct Case {
    const char* trace_state;
    uint64_t count;
    bool extrapolated;
  };
  const Case cases[] = {
      // No t-value, or none that parses: count 1, not extrapolated.
      {"", 1, false},
      {"rojo=00f067aa0ba902b7", 1, false},
      {"ot=rv:abcdefabcdefab", 1, false},
      {"ot=th:", 1, false},
      {"ot=th:zz", 1, false},
      {"ot=th:123456789abcdef0", 1, false},
      {"Ot=th:c", 1, false},
      // A t-value: the inverse of the sampling probability.
      {"ot=th:c", 4, true},
      {"ot=th:c;rv:abcdefabcdefab", 4, true},
      {"rojo=00f067aa0ba902b7,ot=th:8", 2, true},
      {"ot=th:e", 8, true},
      {"ot=th:0", 1, true},
  };
  for (const Case& c : cases) {
    AdjustedCount got = ComputeAdjustedCount(c.trace_state);
    EXPECT_EQ(got.count, c.count) << c.trace_state;
    EXPECT_EQ(got.extrapolated, c.extrapolated) << c.trace_state;
  }
}

TEST(AdjustedCountTest, MemoKeepsTheLastText) {
  ptrace::Traces td = ptrace::NewTraces();
  ptrace::Span span = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty();
  AdjustedCountMemo memo;
  memo.result = {7, true};
  // An empty tracestate does not consult or touch the memo.
  EXPECT_EQ(GetStochasticAdjustedCountWithCache(span, &memo).count, 1u);
  EXPECT_EQ(memo.result.count, 7u);
  span.TraceState().FromRaw("ot=rv:abcdefabcdefab");
  memo.trace_state = "ot=rv:abcdefabcdefab";
  // The same text byte for byte: the memo's result.
  EXPECT_EQ(GetStochasticAdjustedCountWithCache(span, &memo).count, 7u);
  span.TraceState().FromRaw("vendor=x");
  AdjustedCount c = GetStochasticAdjustedCountWithCache(span, &memo);
  EXPECT_EQ(c.count, 1u);
  EXPECT_EQ(memo.trace_state, "vendor=x");
  EXPECT_EQ(memo.result.count, 1u);
  EXPECT_EQ(GetStochasticAdjustedCountWithCache(span, nullptr).count, 1u);
}

}  // namespace
}  // namespace kes::spanmetricsconnector::metrics
