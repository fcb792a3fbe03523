/*
 * Checks the exact text the JSON writer produces. The fixture borrows one writer per test and
 * returns it afterwards, and the table-driven cases call Reset() before each write so that the
 * text of one case does not lead the next. Float output is checked twice: against fixed texts, and
 * against the shared formatter over many generated values.
 */
#include "core/pdata/internal/json/stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/base/text.h"

namespace kes::pdata::json {
namespace {

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { s_ = BorrowStream(); }
  void TearDown() override { ReturnStream(s_); }
  // Returns a copy, so a later write or Reset() cannot change the text being compared.
  std::string Out() const { return s_->Buffer(); }

  Stream* s_ = nullptr;
};

// The control-byte input is given its length of 6, because as a plain C string it would end at its
// leading zero byte.
TEST_F(StreamTest, WriteStringEscapesOnlyQuotesBackslashAndControlBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\n\r", R"("\t\n\r")"},
      {std::string("\x00\x01\x08\x0b\x0c\x1f", 6), R"("\u0000\u0001\u0008\u000b\u000c\u001f")"},
      {"<script>&amp;</script>", R"("<script>&amp;</script>")"},
      {"/\x7f", "\"/\x7f\""},
      {"h\xc3\xa9llo \xe2\x80\xa8", "\"h\xc3\xa9llo \xe2\x80\xa8\""},  // UTF-8 copied, U+2028 too
      {"\xff\xfe\x80", "\"\xff\xfe\x80\""},                            // invalid UTF-8 copied
      {"a long run of plain text before the quote \" and after it",
       R"("a long run of plain text before the quote \" and after it")"},
  };
  for (const auto& c : cases) {
    s_->Reset();
    s_->WriteString(c.in);
    EXPECT_EQ(Out(), c.want) << kes::text::Quote(c.in);
  }
}

// The caller places array commas with WriteMore(), while object commas come from the flags.
// Closing the inner object drops only its own flag, so "spans" still finds the outer flag set by
// "resource" and gets its comma.
TEST_F(StreamTest, ObjectsPutCommasBetweenMembersAtEveryLevel) {
  s_->WriteObjectStart();
  s_->WriteObjectField("resource");
  s_->WriteObjectStart();
  s_->WriteObjectField("droppedAttributesCount");
  s_->WriteUint32(3);
  s_->WriteObjectEnd();
  s_->WriteObjectField("spans");
  s_->WriteArrayStart();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) s_->WriteMore();
    s_->WriteObjectStart();  // an empty record in a list is still written
    s_->WriteObjectEnd();
  }
  s_->WriteArrayEnd();
  s_->WriteObjectField("key\"q");
  s_->WriteString("v");
  s_->WriteObjectEnd();
  EXPECT_EQ(Out(), R"({"resource":{"droppedAttributesCount":3},"spans":[{},{},{}],"key\"q":"v"})");
}

// The 64-bit values are quoted because many JSON readers hold numbers as doubles, which are exact
// only up to 2^53. The minimum values matter because their magnitude does not fit the signed type.
TEST_F(StreamTest, IntegersBareAt32BitsQuotedAt64Bits) {
  s_->WriteInt32(0);
  s_->WriteMore();
  s_->WriteInt32(std::numeric_limits<int32_t>::min());
  s_->WriteMore();
  s_->WriteUint32(std::numeric_limits<uint32_t>::max());
  s_->WriteMore();
  s_->WriteInt64(42);
  s_->WriteMore();
  s_->WriteInt64(std::numeric_limits<int64_t>::min());
  s_->WriteMore();
  s_->WriteUint64(1);
  s_->WriteMore();
  s_->WriteUint64(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(Out(), R"(0,-2147483648,4294967295,"42","-9223372036854775808","1","18446744073709551615")");
}

// The last two writes have no WriteMore() between them, and the expected "{}[]" shows that the
// writer adds no separator by itself.
TEST_F(StreamTest, LiteralsAndRaw) {
  s_->WriteBool(true);
  s_->WriteMore();
  s_->WriteBool(false);
  s_->WriteMore();
  s_->WriteNull();
  s_->WriteMore();
  s_->WriteRaw("{\"x\":1}");
  s_->WriteMore();
  s_->WriteEmptyObject();
  s_->WriteEmptyArray();
  EXPECT_EQ(Out(), R"(true,false,null,{"x":1},{}[])");
}

// The pairs 1e-6 and 1e-7, and 1e20 and 1e21, sit on either side of the switch to exponent
// notation. 123456789012345678e3 needs 17 digits to read back, so its last four places are filled
// with zeros.
TEST_F(StreamTest, WriteFloat64) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {std::nan(""), R"("NaN")"},
      {inf, R"("Infinity")"},
      {-inf, R"("-Infinity")"},
      {0, "0"},
      {-0.0, "-0"},
      {2.0, "2"},
      {100, "100"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-1.25, "-1.25"},
      {1e-6, "0.000001"},
      {1e-7, "1e-07"},
      {1.5e-7, "1.5e-07"},
      {1e20, "100000000000000000000"},
      {123456789012345678e3, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1e100, "-1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    s_->Reset();
    s_->WriteFloat64(c.v);
    EXPECT_EQ(Out(), c.want) << c.want;
  }
}

TEST_F(StreamTest, WriteFloat64MatchesTheSharedNumberFormat) {
  // A fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Random bits can form NaN or an infinity; those are covered by the table test above.
    if (!std::isfinite(v)) continue;
    s_->Reset();
    s_->WriteFloat64(v);
    ASSERT_EQ(Out(), kes::text::FormatFloatJSON(v)) << bits;
  }
  // Values around and inside the plain-notation range, where most of the layout work is.
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  // Exponents from -9 to 23 cross both ends of the plain-notation range.
  for (int e = -9; e <= 23; ++e) {
    for (int i = 0; i < 500; ++i) {
      double v = mantissa(rng) * std::pow(10.0, e);
      // Rounding gives whole numbers, and for the small exponents zero; with the negation below, i
      // = 0 at e = -9 yields -0.
      if (i % 3 == 0) v = std::round(v);
      if (i % 2 == 0) v = -v;
      s_->Reset();
      s_->WriteFloat64(v);
      ASSERT_EQ(Out(), kes::text::FormatFloatJSON(v)) << v;
    }
  }
}

// 0.1f shows the precision used: widened to double it would need 0.10000000149011612 to read back.
TEST_F(StreamTest, WriteFloat32ShortestAtSinglePrecision) {
  struct Case {
    float v;
    const char* want;
  } cases[] = {
      {std::nanf(""), R"("NaN")"},
      {std::numeric_limits<float>::infinity(), R"("Infinity")"},
      {-std::numeric_limits<float>::infinity(), R"("-Infinity")"},
      {0.1f, "0.1"},
      {-0.0f, "-0"},
      {16777216.0f, "16777216"},
      {1e-7f, "1e-07"},
      {3.4028235e38f, "3.4028235e+38"},
  };
  for (const auto& c : cases) {
    s_->Reset();
    s_->WriteFloat32(c.v);
    EXPECT_EQ(Out(), c.want) << c.want;
  }
}

// One, two and three input bytes need two, one and no padding signs. The last case yields the
// digits 62, 63, 62, 63, which tells the standard alphabet from the URL-safe one.
TEST_F(StreamTest, WriteBytesPaddedStandardBase64) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {std::string("\x01\x02", 2), R"("AQI=")"},
      {"f", R"("Zg==")"},
      {"fo", R"("Zm8=")"},
      {"foo", R"("Zm9v")"},
      {"foob", R"("Zm9vYg==")"},
      {"\xfb\xff\xbf", R"("+/+/")"},
  };
  for (const auto& c : cases) {
    s_->Reset();
    s_->WriteBytes(c.in);
    EXPECT_EQ(Out(), c.want);
  }
}

TEST_F(StreamTest, ReportErrorKeepsEveryError) {
  EXPECT_FALSE(s_->Error());
  s_->ReportError(kes::Error());
  EXPECT_FALSE(s_->Error());
  kes::Error first = kes::NewError("first");
  kes::Error second = kes::NewError("second");
  s_->ReportError(first);
  // A single error is kept as it is, not wrapped, so it still compares equal.
  EXPECT_EQ(s_->Error(), first);
  s_->ReportError(second);
  EXPECT_EQ(s_->Error().Message(), "first\nsecond");
  EXPECT_TRUE(kes::errors::Is(s_->Error(), first));
  EXPECT_TRUE(kes::errors::Is(s_->Error(), second));
}

}  // namespace
}  // namespace kes::pdata::json
