/*
 * Checks parsing, canonical text and rounding of quantities through a table of accepted texts,
 * then a list of texts that must be refused.
 */
#include "collection/pkg/k8sclient/rest/quantity.h"

#include <gtest/gtest.h>

#include "tools/testmain/status_matchers.h"

namespace kes::k8sclient {
namespace {

TEST(QuantityTest, ParseAndCanonicalForm) {
  struct Case {
    const char* text;
    const char* canonical;
    int64_t value;
    int64_t milli;
  };
  // The value and milli columns pin rounding toward positive infinity (100m counts as 1, -5m as 0)
  // and clamping for 1E.
  const Case cases[] = {
      {"0", "0", 0, 0},
      {"100m", "100m", 1, 100},
      {"1.5", "1500m", 2, 1500},
      {"2000", "2k", 2000, 2000000},
      {"1Ki", "1Ki", 1024, 1024000},
      {"1.5Gi", "1536Mi", 1610612736, 1610612736000},
      {"1536", "1536", 1536, 1536000},
      {"2e3", "2e3", 2000, 2000000},
      {"-5m", "-5m", 0, -5},
      {"+1M", "1M", 1000000, 1000000000},
      {"0.1n", "1n", 1, 1},  // finer than 1n rounds up
      {"1E", "1E", 1000000000000000000, INT64_MAX},
  };
  for (const auto& c : cases) {
    auto q = Quantity::Parse(c.text);
    ASSERT_OK(q) << c.text;
    EXPECT_EQ(q->String(), c.canonical) << c.text;
    EXPECT_EQ(q->Value(), c.value) << c.text;
    EXPECT_EQ(q->MilliValue(), c.milli) << c.text;
  }
  // Equality ignores the suffix family.
  EXPECT_EQ(*Quantity::Parse("1Ki"), *Quantity::Parse("1024"));
  EXPECT_LT(*Quantity::Parse("999m"), *Quantity::Parse("1"));
}

TEST(QuantityTest, RefusesMalformedAndHuge) {
  // The last text passes the digit loop, as 24 digits fit the mantissa, and is refused when the Ei
  // multiplier would overflow.
  for (const char* bad : {"", "m", "1..0", "1Qi", "1kk", "1e", "1e99", "--1", "1 k", "999999999999999999999999Ei"}) {
    EXPECT_FALSE(Quantity::Parse(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace kes::k8sclient
