/*
 * Checks the text helpers against tables of inputs and exact expected texts. Most tests loop over
 * a local table and stream the failing input into the assertion, so a failure names its row.
 * Durations are tested in both directions, formatted and then parsed back, with a second table for
 * limits and error messages. ParseInt is tried with signed, unsigned and narrow types and with
 * other bases.
 */
#include "core/base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tools/testmain/status_matchers.h"

namespace kes::text {
namespace {

TEST(Quote, EscapesAsPercentQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"\xff", R"("\xff")"},
      {"\xc2\x80", R"("\u0080")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Quote, ASCIIEscapesEveryNonASCIICharacter) {
  EXPECT_EQ(text::QuoteASCII("a\"é\n"), "\"a\\\"\\u00e9\\n\"");
  // The four bytes decode to 0x1F600, which is above 0xFFFF and therefore takes the eight-digit
  // escape.
  EXPECT_EQ(text::QuoteASCII("\xF0\x9F\x98\x80"), "\"\\U0001f600\"");
  // An invalid byte is not a character, so it keeps the \x form here as well.
  EXPECT_EQ(text::QuoteASCII("\xff"), "\"\\xff\"");
  EXPECT_EQ(text::Quote("é"), "\"é\"");
}

TEST(FormatFloat, ShortestInEachStyle) {
  // Each value is formatted in two styles that differ in where exponents begin: 1e6 is 1e+06 in
  // the first and 1000000 in the second, while 1e21 has an exponent in both.
  struct Case {
    double v;
    const char* g;
    const char* json;
  } cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1, "1", "1"},
      {2.0, "2", "2"},
      {0.1, "0.1", "0.1"},
      {100, "100", "100"},
      {123456, "123456", "123456"},
      {1e6, "1e+06", "1000000"},
      {1234567, "1.234567e+06", "1234567"},
      {1e-7, "1e-07", "1e-07"},
      {1e-5, "1e-05", "0.00001"},
      {1e-4, "0.0001", "0.0001"},
      {1e21, "1e+21", "1e+21"},
      {1.5e21, "1.5e+21", "1.5e+21"},
      {1e20, "1e+20", "100000000000000000000"},
      {1e100, "1e+100", "1e+100"},
      {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatG(c.v), c.g) << c.v;
    EXPECT_EQ(FormatFloatJSON(c.v), c.json) << c.v;
  }
  EXPECT_EQ(FormatFloatG(std::numeric_limits<double>::quiet_NaN()), "NaN");
  // The sign of an infinity comes with its text and must not be written twice.
  EXPECT_EQ(FormatFloatG(-std::numeric_limits<double>::infinity()), "-Inf");
  // The same value takes an exponent in both table styles; this formatter spells out its zeros.
  EXPECT_EQ(FormatFloatF(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatFloatF(1.25e-3), "0.00125");
  EXPECT_EQ(FormatFloatE(1500), "1.5e+03");
  // Formatting this float as a double would show the digits of its rounding error.
  EXPECT_EQ(FormatFloat32G(0.1f), "0.1");
}

TEST(Duration, FormatAndParse) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(12), "12ns"},
      {microseconds(250), "250µs"},
      {nanoseconds(1500000), "1.5ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(5), "5s"},
      {minutes(2) + seconds(3), "2m3s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {-milliseconds(1500), "-1.5s"},
  };
  // Formatting must give the exact text and parsing that text must give back the same count, so a
  // change to one direction alone shows up here.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    nanoseconds back;
    // An assertion that stops the test, because back has no value to compare when parsing fails.
    ASSERT_TRUE(ParseDuration(c.text, &back)) << c.text;
    EXPECT_EQ(back, c.d) << c.text;
  }
  nanoseconds d;
  EXPECT_TRUE(ParseDuration("300ms", &d));
  EXPECT_EQ(d, milliseconds(300));
  EXPECT_TRUE(ParseDuration("2h45m", &d));
  EXPECT_EQ(d, hours(2) + minutes(45));
  // In "1.s5" the first term is a valid one second, and the trailing 5 fails for lack of a unit.
  for (const char* bad : {"", "5", "1x", "ms", "1.s5"}) EXPECT_FALSE(ParseDuration(bad, &d)) << bad;
}

// Values and the exact failure texts of the duration parser.
TEST(Duration, ParseValuesAndErrors) {
  using namespace std::chrono;
  // The two limits differ in magnitude by one, so the tables hold 9223372036854775808ns both as a
  // refused positive value and as an accepted negative one.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Expected counts are whole nanoseconds. For 0.3333333333333h the product is about
  // 1199999999999.88, and truncation gives 1199999999999.
  const struct {
    std::string_view text;
    int64_t ns;
  } ok[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"1.5h", 5400000000000},
      {"1h30m", 5400000000000},
      {".5s", 500000000},
      {"1.s", 1000000000},
      {"-1m30s", -90000000000},
      {"+2h45m", 9900000000000},
      {"1.9ms", 1900000},
      {"1\xc2\xb5s", 1000},  // micro sign
      {"1\xce\xbcs", 1000},  // Greek small mu
      {"1us1ns", 1001},
      // A fraction is truncated, not rounded.
      {"1.0000000009s", 1000000000},
      {"0.3333333333333h", 1199999999999},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
      {"1.00000000000000000000000001s", 1000000000},  // digits beyond precision are skipped
  };
  for (const auto& c : ok) {
    auto d = ParseDuration(c.text);
    // Has to come before d is dereferenced in the next check.
    ASSERT_OK(d) << c.text;
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
  // The messages are compared in full, so they pin down which check rejects an input: "1..5s"
  // consumes "1." and then finds no unit before the second point, whereas ".s" has no digits at
  // all.
  const struct {
    std::string_view text;
    const char* want;
  } bad[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"ms", R"(time: invalid duration "ms")"},
      {"1.s5", R"(time: missing unit in duration "1.s5")"},
      {"1..5s", R"(time: missing unit in duration "1..5s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      // Quotes, backslashes, control and non-ASCII bytes in the quoted texts.
      {"1\"x", R"(time: unknown unit "\"x" in duration "1\"x")"},
      {"1\\", R"(time: unknown unit "\\" in duration "1\\")"},
      {"1\xc3\xa9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {std::string_view("1\n\x7f\0", 4), R"(time: unknown unit "\x0a\x7f\x00" in duration "1\x0a\x7f\x00")"},
      {"1\xff", R"(time: unknown unit "\xff" in duration "1\xff")"},
  };
  for (const auto& c : bad) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().Message(), c.want);
    nanoseconds out;
    // The bool overload must refuse the same inputs as the one that returns a message.
    EXPECT_FALSE(ParseDuration(c.text, &out));
  }
}

TEST(ParseInt, SignsRangesAndErrors) {
  struct Case {
    std::string_view in;
    std::string err;  // empty: parses to want
    int64_t want = 0;
  };
  // Rows with an error text leave want at its default, which is not looked at. "+-1" is listed
  // because std::from_chars would accept the "-1" left after the plus sign is skipped, and "0x10"
  // because it stops after the 0.
  const Case signed_cases[] = {
      {"0", "", 0},
      {"+7", "", 7},
      {"-1", "", -1},
      {"9223372036854775807", "", INT64_MAX},
      {"-9223372036854775808", "", INT64_MIN},
      {"9223372036854775808", "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", "parsing \"-9223372036854775809\": value out of range"},
      {"", "parsing \"\": invalid syntax"},
      {"+", "parsing \"+\": invalid syntax"},
      {"-", "parsing \"-\": invalid syntax"},
      {"++1", "parsing \"++1\": invalid syntax"},
      {"+-1", "parsing \"+-1\": invalid syntax"},
      {"--1", "parsing \"--1\": invalid syntax"},
      {" 1", "parsing \" 1\": invalid syntax"},
      {"1 ", "parsing \"1 \": invalid syntax"},
      {"0x10", "parsing \"0x10\": invalid syntax"},
      {"max", "parsing \"max\": invalid syntax"},
  };
  for (const auto& c : signed_cases) {
    auto got = ParseInt<int64_t>(c.in);
    if (c.err.empty()) {
      ASSERT_OK(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    }
  }
  // Unsigned types take no sign at all; narrow types check their own range.
  EXPECT_EQ(*ParseInt<uint16_t>("65535"), 65535);
  // One above the largest uint16_t: the digits are well formed, so this is a range error and not a
  // syntax error.
  EXPECT_EQ(ParseInt<uint16_t>("65536").error().Message(), "parsing \"65536\": value out of range");
  EXPECT_EQ(ParseInt<uint16_t>("+1").error().Message(), "parsing \"+1\": invalid syntax");
  // The minus sign is a syntax error for an unsigned type, not a value below its range.
  EXPECT_EQ(ParseInt<uint64_t>("-1").error().Message(), "parsing \"-1\": invalid syntax");
  EXPECT_EQ(*ParseInt<uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(*ParseInt<int>("-2147483648"), INT32_MIN);
  EXPECT_FALSE(ParseInt<int>("2147483648").ok());
  // Other bases read their digits in either case, without a prefix.
  EXPECT_EQ(*ParseInt<uint32_t>("fF", 16), 255u);
  // 17 in base 8 is 1 * 8 + 7 = 15.
  EXPECT_EQ(*ParseInt<int64_t>("-17", 8), -15);
  // The digit 8 does not exist in base 8, so no number is found.
  EXPECT_FALSE(ParseInt<int64_t>("8", 8).ok());
}

}  // namespace
}  // namespace kes::text
