/*
 * Checks the conversion between unsigned nanosecond counts and time points, the comparisons, and
 * the printed form. Times before 1970 get special attention, since they are stored as the unsigned
 * image of a negative count.
 */
#include "core/pdata/pcommon/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace kes::pcommon {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(TimestampTest, FromAndToTimePoints) {
  const TimePoint epoch{};
  EXPECT_EQ(NewTimestampFromTime(epoch).AsUint64(), 0u);
  EXPECT_EQ(Timestamp(0).AsTime(), epoch);

  // One nanosecond before the epoch is -1, whose 64 bits read as unsigned are the largest
  // uint64_t.
  const TimePoint before = epoch - nanoseconds(1);
  const Timestamp ts = NewTimestampFromTime(before);
  EXPECT_EQ(ts.AsUint64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ts.AsTime(), before);

  const TimePoint t = std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) + seconds(1) + nanoseconds(5);
  EXPECT_EQ(NewTimestampFromTime(t).AsTime(), t);
  // Coarser system-clock time points convert.
  EXPECT_EQ(NewTimestampFromTime(std::chrono::sys_seconds(seconds(2))).AsUint64(), 2000000000u);
}

TEST(TimestampTest, ConversionsAndComparisons) {
  constexpr Timestamp a(5), b(7);
  // The static_asserts also require these functions to stay usable in constant expressions.
  static_assert(a.AsUint64() == 5);
  static_assert(static_cast<uint64_t>(b) == 7);
  static_assert(Timestamp().AsUint64() == 0);
  EXPECT_LT(a, b);
  EXPECT_EQ(a, Timestamp(5));
  EXPECT_NE(a, b);
  EXPECT_GE(b, a);
}

TEST(TimestampTest, String) {
  // The largest uint64_t is read as -1: floor division gives second -1 with fraction 999999999,
  // hence the last instant of 1969. The last two rows are the largest and smallest signed counts.
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "1970-01-01 00:00:00 +0000 UTC"},
      {1500000000, "1970-01-01 00:00:01.5 +0000 UTC"},
      {1, "1970-01-01 00:00:00.000000001 +0000 UTC"},
      {1709209496789000000, "2024-02-29 12:24:56.789 +0000 UTC"},
      {86399999999999, "1970-01-01 23:59:59.999999999 +0000 UTC"},
      {std::numeric_limits<uint64_t>::max(), "1969-12-31 23:59:59.999999999 +0000 UTC"},
      {uint64_t{std::numeric_limits<int64_t>::max()}, "2262-04-11 23:47:16.854775807 +0000 UTC"},
      {uint64_t{1} << 63, "1677-09-21 00:12:43.145224192 +0000 UTC"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(Timestamp(ns).String(), want) << ns;
}

TEST(TimestampTest, StringIgnoresTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(Timestamp(0).String(), "1970-01-01 00:00:00 +0000 UTC");
  // The zone belongs to the whole process, so it is put back for the tests that follow, and
  // removed if it was not set before.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace kes::pcommon
