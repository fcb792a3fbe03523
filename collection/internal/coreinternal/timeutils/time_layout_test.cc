/*
 * Checks the layout formatter, the layout parser and the Time type against fixed expected values.
 * Formatting and successful parsing both centre on the instant built by Sample, written out by one
 * table and read back in several spellings by the other. The failure table compares the message as
 * well as the fields of ParseError. The zone cases load a zone from the time-zone database, so
 * that database has to be available where the tests run.
 */
#include "collection/internal/coreinternal/timeutils/time_layout.h"

#include <gtest/gtest.h>

#include "tools/testmain/status_matchers.h"

namespace kes::timeutils {
namespace {

// 2024-03-05 07:08:09.120 UTC, a Tuesday.
Time Sample(int32_t nanos = 120000000) { return Time::Date(2024, 3, 5, 7, 8, 9, nanos, Location::UTC()); }

TEST(FormatLayoutTest, Elements) {
  // In the second row March is written as "3" for 1 and as " 3" for _1, hence the double spaces in
  // the expected text.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2006-01-02 15:04:05", "2024-03-05 07:08:09"},
      {"06 1 _1 2 _2 3 03 4 5", "24 3  3 5  5 7 07 8 9"},
      {"Jan January Mon Monday", "Mar March Tue Tuesday"},
      {"3PM 3pm", "7AM 7am"},
      {"05.000 05.999 05,99 05.000000000", "09.120 09.12 09,12 09.120000000"},
      {"MST Z0700 Z07:00 -0700 -07:00 -07 -070000 -07:00:00", "UTC Z Z +0000 +00:00 +00 +000000 +00:00:00"},
  };
  for (const auto& [layout, want] : cases) EXPECT_EQ(FormatLayout(layout, Sample()), want) << layout;
  // With no nanoseconds a .999 fraction vanishes together with its point.
  EXPECT_EQ(FormatLayout("05.999", Sample(0)), "09");
  const Time fixed = Time::Date(2024, 3, 5, 7, 8, 9, 0, Location::Fixed("", -(5 * 3600 + 30 * 60)));
  // The offset is -19800 seconds; -07 writes the hours alone and loses the 30 minutes, which the
  // other two zone elements keep.
  EXPECT_EQ(FormatLayout("15:04 MST Z07:00 -07", fixed), "07:08 -0530 -05:30 -05");
}

TEST(ParseLayoutTest, RoundTripsAndFlexibleWidths) {
  struct Case {
    std::string_view layout, value;
    int64_t unix;
    int32_t nanos;
  };
  // Unix() holds whole seconds, so the 120 ms of Sample do not enter base. Rows whose layout has
  // no seconds expect base - 9.
  const int64_t base = Sample().Unix();
  // A fraction in the value may be longer than the layout's: .1234 under .999 gives 123400000 ns.
  // It may also follow the seconds when the layout has no fraction at all, as .5 does.
  const Case cases[] = {
      {"2006-01-02 15:04:05", "2024-03-05 07:08:09", base, 0},
      {"2006-1-2 15:4:5", "2024-3-5 7:8:9", base, 0},
      {"02/Jan/2006:15:04:05 -0700", "05/mar/2024:08:08:09 +0100", base, 0},
      {"2006-01-02T15:04:05.999Z07:00", "2024-03-05T07:08:09.1234Z", base, 123400000},
      {"2006-01-02T15:04:05Z07:00", "2024-03-05T07:08:09.5+00:00", base, 500000000},
      {"2006-01-02 15:04:05.999", "2024-03-05 07:08:09", base, 0},
      {"Mon Jan _2 15:04:05 2006", "Tue Mar  5 07:08:09 2024", base, 0},
      {"Jan 2 3:04PM 2006", "Mar 5 7:08AM 2024", base - 9, 0},
      {"2006-01-02   15:04", "2024-03-05 07:08", base - 9, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseLayout(c.layout, c.value, Location::UTC());
    ASSERT_OK(r) << c.layout << " / " << c.value;
    EXPECT_EQ(r.value().Unix(), c.unix) << c.value;
    EXPECT_EQ(r.value().Nanosecond(), c.nanos) << c.value;
  }
}

TEST(ParseLayoutTest, Failures) {
  struct Case {
    std::string_view layout, value, message, layout_elem, value_elem;
  };
  // Month 13 is refused after its two digits are consumed, leaving "-05", whereas the one-digit
  // month fails 01 with "3-05" still unread. February 30 is an error here, although Time::Date
  // would normalise it.
  const Case cases[] = {
      {"2006-01-02", "2024/03/05", R"(parsing time "2024/03/05" as "2006-01-02": cannot parse "/03/05" as "-")", "-", "/03/05"},
      {"2006-01-02", "2024-3-05", R"(parsing time "2024-3-05" as "2006-01-02": cannot parse "3-05" as "01")", "01", "3-05"},
      {"2006-01-02", "2024-13-05", R"(parsing time "2024-13-05": month out of range)", "01", "-05"},
      {"2006-01-02", "2024-02-30", R"(parsing time "2024-02-30": day out of range)", "", ""},
      {"2006-01-02", "2024-02-03x", R"(parsing time "2024-02-03x": extra text: "x")", "", "x"},
      {"Jan", "Foo", R"(parsing time "Foo" as "Jan": cannot parse "Foo" as "Jan")", "Jan", "Foo"},
      {"Mon", "Tux", R"(parsing time "Tux" as "Mon": cannot parse "Tux" as "Mon")", "Mon", "Tux"},
  };
  for (const auto& c : cases) {
    auto r = ParseLayout(c.layout, c.value, Location::UTC());
    ASSERT_FALSE(r.ok()) << c.value;
    EXPECT_EQ(r.error().Message(), c.message);
    const auto* pe = errors::As<ParseError>(r.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->LayoutElem, c.layout_elem) << c.value;
    // A row with an empty value_elem leaves that field unchecked.
    if (!c.value_elem.empty()) EXPECT_EQ(pe->ValueElem, c.value_elem) << c.value;
  }
}

TEST(ParseLayoutTest, Zones) {
  Location ny;
  ASSERT_TRUE(Location::Load("America/New_York", &ny));
  // An abbreviation the location uses resolves to its offset, in summer and in winter.
  auto r = ParseLayout("2006-01-02 15:04 MST", "2024-07-01 12:00 EDT", ny);
  ASSERT_OK(r);
  EXPECT_EQ(r.value().Zone().offset, -4 * 3600);
  EXPECT_EQ(r.value().Loc().String(), "America/New_York");
  // EST is not in effect in July, but New York uses it that year, so it still counts as -5 hours
  // and 12:00 becomes 17:00 UTC.
  r = ParseLayout("2006-01-02 15:04 MST", "2024-07-01 12:00 EST", ny);
  ASSERT_OK(r);
  EXPECT_EQ(r.value().Unix(), Time::Date(2024, 7, 1, 17, 0, 0, 0, Location::UTC()).Unix());
  // Unknown abbreviations: offset 0 under their own name; GMT+h with its hours.
  r = ParseLayout("15:04 MST", "12:00 XYZ", Location::UTC());
  ASSERT_OK(r);
  EXPECT_EQ(r.value().Zone().name, "XYZ");
  EXPECT_EQ(r.value().Zone().offset, 0);
  r = ParseLayout("15:04 MST", "12:00 GMT+3", Location::UTC());
  ASSERT_OK(r);
  EXPECT_EQ(r.value().Zone().offset, 3 * 3600);
  // An offset the location has at that time gives the location, any other a fixed zone.
  r = ParseLayout("2006-01-02 15:04 -0700", "2024-01-10 12:00 -0500", ny);
  ASSERT_OK(r);
  EXPECT_EQ(r.value().Loc().String(), "America/New_York");
  r = ParseLayout("2006-01-02 15:04 -0700", "2024-01-10 12:00 +0130", ny);
  ASSERT_OK(r);
  EXPECT_EQ(r.value().Zone().offset, 90 * 60);
  // No zone in the value: the given location.
  r = ParseLayout("2006-01-02 15:04", "2024-01-10 12:00", ny);
  ASSERT_OK(r);
  EXPECT_EQ(r.value().Unix(), Time::Date(2024, 1, 10, 17, 0, 0, 0, Location::UTC()).Unix());
}

TEST(TimeTest, ZeroAndNormalisation) {
  EXPECT_EQ(Time().Year(), 1);
  const Time t = Time::Date(2023, 2, 29, 0, 0, 0, 0, Location::UTC());
  EXPECT_EQ(t.Civil().month(), 3);
  EXPECT_EQ(t.Civil().day(), 1);
  // The nanosecond part stays non-negative before the epoch: -1 ns is second -1 plus 999999999 ns.
  EXPECT_EQ(Time::FromUnixNano(-1, Location::UTC()).Nanosecond(), 999999999);
  EXPECT_EQ(Sample().UnixNano(), Sample().Unix() * 1000000000 + 120000000);
}

}  // namespace
}  // namespace kes::timeutils
