/*
 * Checks the JSON support code on its edge cases: base64 round trips and fault offsets, decimal
 * parsing at the limits of the integer and float widths, error wording, and the enumeration name
 * maps. The expected texts and offsets are exact, so a change of wording or of the reported
 * position fails here. No test depends on another.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/pdata/internal/json/base64.h"
#include "core/pdata/internal/json/enum_map.h"
#include "core/pdata/internal/json/number.h"

namespace kes::pdata::json {
namespace {

TEST(Base64, RoundTripsEveryLength) {
  // A fixed seed keeps the byte sequences the same from run to run, so a failing length can be
  // reproduced.
  std::mt19937 rng(3);
  for (size_t n = 0; n < 300; ++n) {
    std::string in(n, '\0');
    for (auto& c : in) c = static_cast<char>(rng());
    std::string text;
    AppendBase64(text, in);
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
    // The old content shows that decoding replaces the string and does not append to it.
    std::string out = "stale";
    ASSERT_EQ(DecodeBase64(text, &out), -1) << text;
    ASSERT_EQ(out, in);
  }
}

TEST(Base64, DecodeFaults) {
  // Here bad is the expected return value, -1 for success, and kept is what must remain in the
  // output. The offset depends on the fault: "AQI" gives 0, the start of its unfinished group,
  // "AQ=" gives 3, the input length, and "AQ=x" gives 2, the first '='.
  struct Case {
    std::string text;
    int64_t bad;
    std::string kept;
  } cases[] = {
      {"", -1, ""},
      {"AQ==", -1, "\x01"},
      {"AR==", -1, "\x01"},  // non-zero spare bits are accepted
      {"AQI=", -1, std::string("\x01\x02", 2)},
      {"A", 0, ""},
      {"AQI", 0, ""},
      {"AQIDBA", 4, "\x01\x02\x03"},
      {"A===", 1, ""},
      {"====", 0, ""},
      {"AQ=", 3, ""},
      {"AQ=x", 2, ""},
      {"AQ==AQ==", 4, "\x01"},
      {"AQID\nAQID", 4, "\x01\x02\x03"},
      {"AQ_D", 2, ""},
      {"AQ-D", 2, ""},
      {"AQID AQID", 4, "\x01\x02\x03"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(DecodeBase64(c.text, &out), c.bad) << c.text;
    EXPECT_EQ(out, c.kept) << c.text;
  }
  EXPECT_EQ(Base64ErrorMessage(4), "illegal base64 data at input byte 4");
}

TEST(Number, MessagesUseTheDecimalParserWording) {
  EXPECT_EQ(NumErrorMessage("ParseInt", "4.2", NumStatus::kSyntax),
            R"(strconv.ParseInt: parsing "4.2": invalid syntax)");
  EXPECT_EQ(NumErrorMessage("ParseUint", "1\"\n", NumStatus::kRange),
            R"(strconv.ParseUint: parsing "1\"\n": value out of range)");
}

TEST(Number, IntegerWidths) {
  int64_t i = 0;
  uint64_t u = 0;
  EXPECT_EQ(ParseDecimalInt("-2147483648", 32, &i), NumStatus::kOk);
  EXPECT_EQ(i, -2147483648LL);
  // One above the largest int32_t: the text is well formed, so the status is kRange and not
  // kSyntax.
  EXPECT_EQ(ParseDecimalInt("2147483648", 32, &i), NumStatus::kRange);
  EXPECT_EQ(ParseDecimalInt("-", 64, &i), NumStatus::kSyntax);
  EXPECT_EQ(ParseDecimalInt("1_000", 64, &i), NumStatus::kSyntax);
  EXPECT_EQ(ParseDecimalInt("-9223372036854775809", 64, &i), NumStatus::kRange);
  EXPECT_EQ(ParseDecimalUint("007", 32, &u), NumStatus::kOk);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(ParseDecimalUint("99999999999999999999999", 64, &u), NumStatus::kRange);
}

TEST(Number, FloatTextForms) {
  double d = 1;
  EXPECT_EQ(ParseFloat64("1e-320", &d), NumStatus::kOk);  // subnormal
  EXPECT_EQ(d, 1e-320);
  // A zero mantissa stays zero whatever the exponent, so the huge exponent must not count as a
  // range fault.
  EXPECT_EQ(ParseFloat64("0.000e999999999999", &d), NumStatus::kOk);
  EXPECT_EQ(d, 0);
  EXPECT_EQ(ParseFloat64("1e", &d), NumStatus::kSyntax);
  EXPECT_EQ(ParseFloat64("-", &d), NumStatus::kSyntax);
  EXPECT_EQ(ParseFloat64("- 1", &d), NumStatus::kSyntax);
  EXPECT_EQ(ParseFloat64("1e99999999999999999999", &d), NumStatus::kRange);
  // Underflow is accepted as zero and keeps its sign, which signbit checks because -0.0 compares
  // equal to 0.
  EXPECT_EQ(ParseFloat64("-0.00001e-99999999999999999999", &d), NumStatus::kOk);
  EXPECT_EQ(d, 0);
  EXPECT_TRUE(std::signbit(d));
  float f = 0;
  EXPECT_EQ(ParseFloat32("1e39", &f), NumStatus::kRange);
  EXPECT_EQ(ParseFloat32("1e-50", &f), NumStatus::kOk);
  EXPECT_EQ(f, 0.0f);
  // 16777217 is 2^24 + 1, halfway between two floats; the tie goes to the even one, 16777216.
  EXPECT_EQ(ParseFloat32("16777217", &f), NumStatus::kOk);
  EXPECT_EQ(f, 16777216.0f);
}

TEST(EnumMap, TheFourMapsHoldTheirNames) {
  EXPECT_EQ(AggregationTemporalityMap().size(), 3u);
  EXPECT_EQ(SpanKindMap().size(), 6u);
  EXPECT_EQ(StatusCodeMap().size(), 3u);
  EXPECT_EQ(SeverityNumberMap().size(), 25u);
  const char* severities[] = {"UNSPECIFIED", "TRACE",  "TRACE2", "TRACE3", "TRACE4", "DEBUG",  "DEBUG2",
                              "DEBUG3",      "DEBUG4", "INFO",   "INFO2",  "INFO3",  "INFO4",  "WARN",
                              "WARN2",       "WARN3",  "WARN4",  "ERROR",  "ERROR2", "ERROR3", "ERROR4",
                              "FATAL",       "FATAL2", "FATAL3", "FATAL4"};
  for (int32_t i = 0; i < 25; ++i) {
    int32_t v = -1;
    ASSERT_TRUE(SeverityNumberMap().Find(std::string("SEVERITY_NUMBER_") + severities[i], &v)) << i;
    EXPECT_EQ(v, i);
  }
  const char* kinds[] = {"UNSPECIFIED", "INTERNAL", "SERVER", "CLIENT", "PRODUCER", "CONSUMER"};
  for (int32_t i = 0; i < 6; ++i) {
    int32_t v = -1;
    ASSERT_TRUE(SpanKindMap().Find(std::string("SPAN_KIND_") + kinds[i], &v));
    EXPECT_EQ(v, i);
  }
  int32_t v = -1;
  EXPECT_TRUE(StatusCodeMap().Find("STATUS_CODE_UNSET", &v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(AggregationTemporalityMap().Find("AGGREGATION_TEMPORALITY_DELTA", &v));
  EXPECT_EQ(v, 1);
  for (const char* miss : {"", "SPAN_KIND", "SPAN_KIND_SERVER ", "Span_Kind_Server"}) {
    EXPECT_FALSE(SpanKindMap().Find(miss, &v)) << miss;
  }
  // The view has 17 bytes, the 16-character name plus a NUL, so the length must take part in the
  // comparison.
  EXPECT_FALSE(SpanKindMap().Find(std::string_view("SPAN_KIND_SERVER\0", 17), &v));
}

TEST(EnumMap, ManyNames) {
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back("NAME_" + std::to_string(i));
  EnumMap m{{names[0], 0}, {names[1], 1}, {names[1], 99}, {names[2], 2}};
  int32_t v = -1;
  EXPECT_TRUE(m.Find("NAME_1", &v));
  EXPECT_EQ(v, 1);  // the first of equal names
  EXPECT_EQ(m.size(), 3u);
  // Three names sit in a table of 8 slots, so these 97 misses share probe paths with stored names
  // and must each end at an empty slot.
  for (int i = 3; i < 100; ++i) EXPECT_FALSE(m.Find(names[i], &v));
}

}  // namespace
}  // namespace kes::pdata::json
