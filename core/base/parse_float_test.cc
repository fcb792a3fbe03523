/*
 * Runs a table of texts through ParseFloat and compares either the value or the full error
 * message, then checks NaN on its own.
 */
#include "core/base/parse_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tools/testmain/status_matchers.h"

namespace kes::text {
namespace {

TEST(ParseFloat, ValuesAndErrors) {
  struct Case {
    std::string text;
    double want;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"2.5", 2.5, ""},
      {"-1e3", -1000, ""},
      {"+.5", 0.5, ""},
      {"0x1p-2", 0.25, ""},
      {"INF", HUGE_VAL, ""},
      {"-Infinity", -HUGE_VAL, ""},
      {"", 0, "parsing \"\": invalid syntax"},
      {" 1", 0, "parsing \" 1\": invalid syntax"},
      {"0x1", 0, "parsing \"0x1\": invalid syntax"},
      {"1e400", 0, "parsing \"1e400\": value out of range"},
      {"+-1", 0, "parsing \"+-1\": invalid syntax"},
      {"abc", 0, "parsing \"abc\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = ParseFloat(c.text);
    if (c.error.empty()) {
      ASSERT_OK(got) << c.text;
      // Exact comparison holds because the finite values in the table, such as 0.25 and -1000, are
      // exact in binary.
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Message(), c.error) << c.text;
    }
  }
  // NaN is unequal to itself, so a table row compared with EXPECT_EQ would fail.
  auto nan = ParseFloat("nan");
  ASSERT_OK(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace kes::text
