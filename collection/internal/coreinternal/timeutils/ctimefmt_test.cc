/*
 * Runs the directive translation both ways with fixed times in UTC. The format tests compare exact
 * layouts and text. The parse tests go through NativeParse, which binds one value to the native
 * parser, and compare the winning layout as well as the time, because the layout shows which
 * spelling the search settled on. The failure tests pin down which directive an error is blamed
 * on.
 */
#include "collection/internal/coreinternal/timeutils/ctimefmt.h"

#include <gtest/gtest.h>

#include "tools/testmain/status_matchers.h"

namespace kes::timeutils::ctimefmt {
namespace {

// The returned function owns its copy of the value but only points to tried, so that vector must
// outlive it. When given, it collects the layouts in the order they are attempted.
ParseFunc NativeParse(std::string value, std::vector<std::string>* tried = nullptr) {
  return [value = std::move(value), tried](const std::string& layout) {
    if (tried) tried->push_back(layout);
    return ParseLayout(layout, value, Location::UTC());
  };
}

TEST(ValidateTest, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"%Y-%m-%d %H:%M:%S.%L", ""},
      {"%Y-%m-%d %H:%M:%S,%f %z", ""},
      {"%%%n%t%c", ""},
      {"%Y-%m-%d2", "format string should not contain decimals"},
      {"%H:%M:%S%L", "invalid fractional seconds directive: 'S%L'. must be preceded with '.' or ','"},
      {"%Y %Q %E",
       "invalid strptime format: [unsupported ctimefmt.toNative() directive: %Q unsupported ctimefmt.toNative() directive: %E]"},
      {"%L", ""},  // a fraction at the very start is not caught here
  };
  for (const auto& [format, want] : cases) {
    Error err = Validate(format);
    EXPECT_EQ(err.Message(), want) << format;
  }
}

TEST(ToNativeTest, EveryDirective) {
  // Names each key of the directive table once and ends in a lone percent sign, which must stay
  // literal. The digits in 100 are accepted here, though Validate would refuse them.
  auto r = ToNative("%Y %y %m %o %q %b %h %B %d %e %g %a %A %H %l %I %p %P %M %S.%L.%f.%s %Z %z %w %i %j %k %D %x %F %T %X %r %R %n%t%% %c 100%");
  ASSERT_OK(r);
  EXPECT_EQ(r.value(),
            "2006 06 01 _1 1 Jan Jan January 02 _2 2 Mon Monday 15 3 03 PM pm 04 05.999.999999.999999999 MST Z0700 -070000 "
            "-07 -07:00 -07:00:00 01/02/2006 01/02/2006 2006-01-02 15:04:05 15:04:05 03:04:05 pm 15:04 \n\t% Mon Jan 02 "
            "15:04:05 2006 100%");
  auto bad = ToNative("%Y %Q");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find(": [unsupported ctimefmt.toNative() directive: %Q]"), std::string::npos);
}

TEST(FormatTest, Table) {
  // The two times differ only in their 120 milliseconds. With %S.%L the first gives 09.12, without
  // the trailing zero, and the second gives 09, without even the dot.
  const Time t = Time::Date(2024, 3, 5, 7, 8, 9, 120000000, Location::UTC());
  const Time whole = Time::Date(2024, 3, 5, 7, 8, 9, 0, Location::UTC());
  const std::tuple<std::string_view, Time, std::string_view> cases[] = {
      {"%d/%b/%Y:%H:%M:%S %z", whole, "05/Mar/2024:07:08:09 Z"},
      {"%o", t, " 3"},
      {"%S.%L", t, "09.12"},
      {"%S.%L", whole, "09"},
      {"%H%%", t, "07%"},
      {"%c", t, "Tue Mar 05 07:08:09 2024"},
      {"%r", Time::Date(2024, 3, 5, 19, 8, 9, 0, Location::UTC()), "07:08:09 pm"},
      {"%w|%i|%j|%k", t, "+000000|+00|+00:00|+00:00:00"},
  };
  for (const auto& [format, time, want] : cases) {
    auto r = Format(format, time);
    ASSERT_OK(r) << format;
    EXPECT_EQ(r.value(), want) << format;
  }
}

TEST(ParseTest, FlexibleSearch) {
  struct Case {
    std::string_view format, value;
    std::string_view layout;  // the layout that parsed
    int64_t unix;
  };
  const int64_t base = Time::Date(2024, 3, 5, 7, 8, 9, 0, Location::UTC()).Unix();
  const int64_t day = Time::Date(2024, 3, 5, 0, 0, 0, 0, Location::UTC()).Unix();
  // The layouts follow from the search order. 03/05/24 fails with the four-digit year and settles
  // on 1/2/06; an offset with a colon fails Z0700 and settles on Z07:00. The times agree because
  // offsets are applied: 08:38:09 at +01:30 is 07:08:09 in UTC.
  const Case cases[] = {
      {"%Y-%m-%d %H:%M:%S", "2024-3-5 07:08:09", "2006-1-2 15:4:5", base},
      {"%m/%e/%Y", "03/ 5/2024", "1/ 2/2006", day},
      {"%D", "03/05/24", "1/2/06", day},
      {"%D %T", "3/5/2024 7:8:9", "1/2/2006 15:4:5", base},
      {"%Y-%m-%dT%H:%M:%S%z", "2024-03-05T08:38:09+01:30", "2006-1-2T15:4:5Z07:00", base},
      {"%Y-%m-%dT%H:%M:%S%z", "2024-03-05T07:08:09Z", "2006-1-2T15:4:5Z0700", base},
      {"%Y-%m-%dT%H:%M:%S %z", "2024-03-05T09:08:09 +02", "2006-1-2T15:4:5 Z07", base},
      {"%b %d %H:%M:%S %Y", "Mar  5 07:08:09 2024", "Jan 2 15:4:5 2006", base},  // spaces match a run
      {"%A, %d %B %Y", "tuesday, 05 MARCH 2024", "Monday, 2 January 2006", day},
  };
  for (const auto& c : cases) {
    ParseResult r = Parse(c.format, NativeParse(std::string(c.value)));
    ASSERT_OK(r.err) << c.format << " / " << c.value;
    // A matching time alone would not show that the expected alternative was used.
    EXPECT_EQ(r.layout, c.layout) << c.value;
    EXPECT_EQ(r.time.Unix(), c.unix) << c.value;
  }
}

TEST(ParseTest, Failures) {
  // A literal mismatch: the time facility's failure with the strptime format as layout.
  ParseResult r = Parse("%Y-%m-%d", NativeParse("2024/03/05"));
  ASSERT_TRUE(r.err);
  // The hyphen is literal text and no directive's element, so no level claims the failure and the
  // first attempt is final.
  EXPECT_EQ(r.err.Message(), R"(parsing time "2024/03/05" as "%Y-%m-%d": cannot parse "/03/05" as "-")");
  // A failing element is attributed to its directive.
  r = Parse("%Y-%m-%d", NativeParse("2024-xx-05"));
  ASSERT_TRUE(r.err);
  // The native element that failed is 1, which TryAlternative renames to %m.
  EXPECT_EQ(r.err.Message(), R"(parsing time "2024-xx-05" as "%Y-%m-%d": cannot parse "xx-05" as "%m")");
  // The %z alternatives all fail: the last one is reported.
  r = Parse("%H%z", NativeParse("07+1"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), R"(parsing time "07+1" as "%H%z": cannot parse "+1" as "%z")");
  // The value does not matter here, since the search stops at %Q before it calls the native
  // parser.
  r = Parse("%Y %Q", NativeParse("2024 x"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "unsupported ctimefmt.FlexibleParse() directive: %Q");
}

}  // namespace
}  // namespace kes::timeutils::ctimefmt
