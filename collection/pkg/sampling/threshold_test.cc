/*
 * Checks the conversions between probabilities, thresholds, t-values, randomness values and trace
 * IDs. Tables of fixed cases drive the rounding and parsing tests, while the others probe single
 * boundary values. Failures are compared both with the shared error objects and by message text.
 */
#include "collection/pkg/sampling/threshold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "collection/pkg/sampling/randomness.h"
#include "collection/pkg/sampling/sampling_errors.h"
#include "tools/testmain/status_matchers.h"

namespace kes::sampling {
namespace {

// The divisor is 2^56 written out; as a power of two it is exact in a double, and so is its
// reciprocal.
constexpr double kTwoPowMinus56 = 1.0 / 72057594037927936.0;

// Probability and precision to the t-value of the threshold, and the probability that t-value
// stands for where the rounding shows.
TEST(Threshold, ProbabilityToTValueGolden) {
  struct Case {
    double fraction;
    int precision;
    std::string tvalue;
    double probability;  // 0: not checked
  };
  // For 0.1 at precision 4, the threshold 0.9 * 2^56 starts e6666 and rounds to e666, which stands
  // for 1 - 58982/65536 = 0.100006103515625. At full precision 1/3 ends in "c" rather than "b"
  // because a double holds 53 bits: scaled by 2^56 it is 0x55555555555554, and 2^56 minus that is
  // 0xaaaaaaaaaaaaac.
  const Case cases[] = {
      {1.0, 4, "0", 1.0},
      {0.5, 4, "8", 0.5},
      {0.25, 4, "c", 0.25},
      {0.75, 4, "4", 0.75},
      {1.0 / 16, 4, "f", 1.0 / 16},
      {1.0 / 3, 4, "aaab", 0},
      {1.0 / 3, 14, "aaaaaaaaaaaaac", 0},
      {1.0 / 3, 0, "aaaaaaaaaaaaac", 0},  // 0 is 14
      {0.1, 4, "e666", 0.100006103515625},
      {0.1, 1, "e", 0.125},
      {0.01, 4, "fd70a", 0},     // one leading zero digit: 5 digits
      {0.001, 4, "ffbe77", 0},   // two: 6 digits
      {0.999, 4, "004189", 0},   // two leading one digits of the threshold: 6 digits
      {kTwoPowMinus56, 4, "ffffffffffffff", kTwoPowMinus56},
      {0.5, 20, "8", 0.5},  // never more than 14 digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fraction << " at " << c.precision);
    auto t = ProbabilityToThresholdWithPrecision(c.fraction, c.precision);
    ASSERT_OK(t);
    EXPECT_EQ(t->TValue(), c.tvalue);
    if (c.probability != 0) {
      EXPECT_DOUBLE_EQ(t->Probability(), c.probability);
    }
    // The t-value drops only trailing zeros, which parsing puts back, so the rounded threshold
    // must return exactly, not just approximately.
    auto back = TValueToThreshold(c.tvalue);
    ASSERT_OK(back);
    EXPECT_EQ(*back, *t);
  }
  auto full = ProbabilityToThreshold(1.0 / 3);
  ASSERT_OK(full);
  EXPECT_EQ(full->TValue(), "aaaaaaaaaaaaac");
  auto smallest = ProbabilityToThreshold(kTwoPowMinus56);
  ASSERT_OK(smallest);
  // The scaled probability is 1, giving 2^56 - 1: only the single largest randomness value is
  // kept.
  EXPECT_EQ(smallest->Unsigned(), MaxRandomness);
}

TEST(Threshold, ProbabilityOutOfRange) {
  // Half of 2^-56 lies just under the lower bound, and NaN fails because each comparison with it
  // is false.
  for (double f : {0.0, -0.5, 1.5, kTwoPowMinus56 / 2, std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(f);
    auto t = ProbabilityToThresholdWithPrecision(f, 4);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), ErrProbabilityOutOfRange());
  }
  EXPECT_EQ(ErrProbabilityOutOfRange().Message(), "sampling probability out of the range [1/MaxAdjustedCount, 1]");
}

// A negative precision keeps no digits beyond those the extreme-value rule adds: thresholds
// collapse to 0 instead of overflowing a shift.
TEST(Threshold, NegativePrecisionCollapses) {
  // Precision -1 gives a shift of 60, where adding 2^59 to 2^55 still rounds down to 0. From -14
  // on the shift is 112 or more, past the width of uint64_t, and the smallest int checks that the
  // arithmetic is done in 64 bits.
  for (int p : {-1, -14, -1000, std::numeric_limits<int>::min()}) {
    SCOPED_TRACE(p);
    auto t = ProbabilityToThresholdWithPrecision(0.5, p);
    ASSERT_OK(t);
    EXPECT_EQ(*t, SampleAllThreshold);
  }
  // 2^-56 has 55 leading zero bits: 13 digits come back even from precision -12.
  auto tiny = ProbabilityToThresholdWithPrecision(kTwoPowMinus56, -12);
  ASSERT_OK(tiny);
  // Precision -12 plus 13 leaves one digit, so 2^56 - 1 rounds up to 2^56 itself, which is still a
  // valid threshold.
  EXPECT_LE(tiny->Unsigned(), MaxAdjustedCount);
}

TEST(Threshold, TextsAndCounts) {
  EXPECT_EQ(SampleAllThreshold.TValue(), "0");
  EXPECT_EQ(SampleNoneThreshold.TValue(), "");
  EXPECT_EQ(SampleAllThreshold.AdjustedCount(), 1);
  EXPECT_EQ(SampleNoneThreshold.AdjustedCount(), 0);
  EXPECT_EQ(SampleNoneThreshold.Probability(), 0);
  auto one = UnsignedToThreshold(1);
  ASSERT_OK(one);
  // Leading zeros must stay, since digits count from the left: the text "1" would parse as 2^52.
  EXPECT_EQ(one->TValue(), "00000000000001");
  auto half = UnsignedToThreshold(uint64_t{1} << 55);
  ASSERT_OK(half);
  EXPECT_EQ(half->TValue(), "8");
  EXPECT_EQ(half->AdjustedCount(), 2);
  // The upper bound is inclusive here, unlike for randomness, where 2^56 is already out of range.
  EXPECT_EQ(*UnsignedToThreshold(MaxAdjustedCount), SampleNoneThreshold);
  EXPECT_FALSE(UnsignedToThreshold(MaxAdjustedCount + 1).ok());
  EXPECT_TRUE(ThresholdGreater(SampleNoneThreshold, *half));
  EXPECT_TRUE(ThresholdLessThan(SampleAllThreshold, *half));
  // The comparison is inclusive: randomness equal to the threshold is kept, and one less is
  // dropped.
  EXPECT_TRUE(half->ShouldSample(*UnsignedToRandomness(uint64_t{1} << 55)));
  EXPECT_FALSE(half->ShouldSample(*UnsignedToRandomness((uint64_t{1} << 55) - 1)));
  // 2^56 is one above the largest randomness, so no item can reach this threshold.
  EXPECT_FALSE(SampleNoneThreshold.ShouldSample(MaxRandomnessValue()));
  EXPECT_TRUE(SampleAllThreshold.ShouldSample(Randomness()));
}

TEST(Threshold, TValueParsing) {
  struct Case {
    std::string text;
    uint64_t value;
    std::string error;  // empty: success
  };
  // Digits fill from the left, so "C" is 12 * 2^52 = 3 * 2^54. Signs and the "0x" prefix are
  // refused like any other non-digit.
  const Case cases[] = {
      {"0", 0, ""},
      {"8", uint64_t{1} << 55, ""},
      {"80", uint64_t{1} << 55, ""},
      {"C", uint64_t{3} << 54, ""},
      {"ffffffffffffff", MaxRandomness, ""},
      {"", 0, "t-value is empty"},
      {"fffffffffffffff", 0, "t-value exceeds 14 hex digits"},
      {"xyz", 0, "parsing \"xyz\": invalid syntax"},
      {"-1", 0, "parsing \"-1\": invalid syntax"},
      {"+1", 0, "parsing \"+1\": invalid syntax"},
      {"0x1", 0, "parsing \"0x1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = TValueToThreshold(c.text);
    if (c.error.empty()) {
      ASSERT_OK(t);
      EXPECT_EQ(t->Unsigned(), c.value);
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().Message(), c.error);
    }
  }
  // Beyond the message text, these compare with the shared error objects that callers test for.
  EXPECT_EQ(TValueToThreshold("").error(), ErrTValueMissing());
  EXPECT_EQ(TValueToThreshold("123456789012345").error(), ErrTValueDigits());
}

TEST(Randomness, TextsAndTraceIDs) {
  auto r = RValueToRandomness("0123456789ABCD");
  ASSERT_OK(r);
  EXPECT_EQ(r->Unsigned(), 0x0123456789abcdULL);
  // The text is rebuilt from the number, so upper-case input comes back in lower case.
  EXPECT_EQ(r->RValue(), "0123456789abcd");
  EXPECT_EQ(RValueToRandomness("abc").error(), ErrRValueDigits());
  EXPECT_EQ(RValueToRandomness("0123456789abcdef").error(), ErrRValueDigits());
  // This text has the right length, so it passes the digit count and fails in the hexadecimal
  // parser instead.
  EXPECT_EQ(RValueToRandomness("0123456789abcg").error().Message(), "parsing \"0123456789abcg\": invalid syntax");
  EXPECT_EQ(MaxRandomnessValue().RValue(), "ffffffffffffff");
  EXPECT_EQ(Randomness().RValue(), "00000000000000");
  EXPECT_FALSE(UnsignedToRandomness(MaxAdjustedCount).ok());

  // The first nine bytes are 0xff, so reading even one byte too early would change the result.
  pcommon::TraceID id{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4, 5, 6, 7}};
  EXPECT_EQ(TraceIDToRandomness(id).Unsigned(), 0x01020304050607ULL);
  id.bytes[8] = 0;  // byte 8 never counts
  EXPECT_EQ(TraceIDToRandomness(id).Unsigned(), 0x01020304050607ULL);
}

}  // namespace
}  // namespace kes::sampling
