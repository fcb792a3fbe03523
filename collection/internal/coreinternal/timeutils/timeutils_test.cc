#include "collection/internal/coreinternal/timeutils/timeutils.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tools/testmain/status_matchers.h"

namespace kes::timeutils {
namespace {

Clock::TimePoint At(int64_t y, int m, int d) {
  return Clock::TimePoint(std::chrono::seconds(Time::Date(y, m, d, 0, 0, 0, 0, Location::UTC()).Unix()));
}

TEST(ClockTest, YearCompletion) {
  // The parser completes years with the clock it was made with (a component's creation clock).
  auto clock = std::make_shared<FakeClock>();
  auto p = NewStrptimeParser("%b %d %H:%M:%S", ClockFrom(WithClock(Context(), clock)));
  ASSERT_OK(p);
  struct Case {
    int now_y, now_m, now_d;
    std::string_view value;
    int64_t want_year;
    int want_month, want_day;
  };
  const Case cases[] = {
      {2024, 3, 1, "Mar 05 07:08:09", 2024, 3, 5},
      {2024, 1, 2, "Dec 30 23:59:59", 2023, 12, 30},
      {2024, 1, 1, "Jan 08 00:00:00", 2024, 1, 8},  // exactly 7 days ahead is not after the limit
      {2024, 1, 1, "Jan 08 00:00:01", 2023, 1, 8},
      {2023, 6, 1, "Feb 29 10:00:00", 2023, 3, 1},  // normalised in a common year
  };
  for (const auto& c : cases) {
    clock->Set(At(c.now_y, c.now_m, c.now_d));
    auto r = p.value()->Parse(pcommon::RawValue(std::string(c.value)), Location::UTC());
    ASSERT_OK(r) << c.value;
    const auto civil = r.value().Civil();
    EXPECT_EQ(civil.year(), c.want_year) << c.value;
    EXPECT_EQ(civil.month(), c.want_month) << c.value;
    EXPECT_EQ(civil.day(), c.want_day) << c.value;
    // The free functions take the clock too.
    auto native = ParseNativeLayout("Jan _2 15:04:05", pcommon::RawValue(std::string(c.value)), Location::UTC(), *clock);
    ASSERT_OK(native) << c.value;
    EXPECT_EQ(native.value().Civil().year(), c.want_year) << c.value;
  }
  // Without a clock: the system clock's year.
  auto sys = NewStrptimeParser("%b %d");
  ASSERT_OK(sys);
  auto r = sys.value()->Parse(pcommon::RawValue("Jun 15"), Location::UTC());
  ASSERT_OK(r);
  const int64_t this_year = Time::FromUnixNano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count(),
      Location::UTC()).Year();
  EXPECT_TRUE(r.value().Year() == this_year || r.value().Year() == this_year - 1);
}

TEST(StrptimeParserTest, RemembersTheLastLayout) {
  auto p = NewStrptimeParser("%Y-%m-%d %H:%M");
  ASSERT_OK(p);
  StrptimeParser& parser = *p.value();
  EXPECT_EQ(parser.LastLayout(), "");
  ASSERT_OK(parser.Parse(pcommon::RawValue("2024-03-05 07:08"), Location::UTC()));
  const std::string first = parser.LastLayout();
  EXPECT_EQ(first, "2006-1-2 15:4");
  // Same shape: the remembered layout serves and stays.
  ASSERT_OK(parser.Parse(pcommon::RawValue(pcommon::RawBytes{'2', '0', '2', '4', '-', '1', '1', '-', '1', '5', ' ', '1', '2', ':', '3', '4'}),
                         Location::UTC()));
  EXPECT_EQ(parser.LastLayout(), first);
  // Another shape (space padding) falls back to the search and replaces it.
  ASSERT_OK(parser.Parse(pcommon::RawValue("2024-03- 5 07:08"), Location::UTC()));
  EXPECT_EQ(parser.LastLayout(), "2006-1- 2 15:4");
  // A failure changes nothing and is reported from the search.
  auto bad = parser.Parse(pcommon::RawValue("nope"), Location::UTC());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(parser.LastLayout(), "2006-1- 2 15:4");
  auto num = parser.Parse(pcommon::RawValue(int64_t{12}), Location::UTC());
  ASSERT_FALSE(num.ok());
  EXPECT_EQ(num.error().Message(), "type int64 cannot be parsed as a time");
  // Many threads at once.
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        const char* v = (k + i) % 2 ? "2024-03-05 07:08" : "2024-3- 5 7:08";
        if (!parser.Parse(pcommon::RawValue(v), Location::UTC()).ok()) ++failed;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  // An invalid format is refused when the parser is made.
  EXPECT_FALSE(NewStrptimeParser("%Y %Q").ok());
}

TEST(GetLocationTest, Table) {
  auto utc = GetLocation(std::nullopt, std::string("2006-01-02T15:04:05Z"));
  ASSERT_OK(utc);
  EXPECT_EQ(utc.value().String(), "UTC");
  auto local = GetLocation(std::string(""), std::nullopt);
  ASSERT_OK(local);
  EXPECT_EQ(local.value().String(), "Local");
  auto named = GetLocation(std::string("Europe/Berlin"), std::string("Z"));
  ASSERT_OK(named);
  EXPECT_EQ(named.value().String(), "Europe/Berlin");
  auto bad = GetLocation(std::string("Nowhere/City"), std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "failed to load location Nowhere/City: unknown time zone Nowhere/City");
}

TEST(ValidateNativeLayoutTest, Table) {
  EXPECT_OK(ValidateNativeLayout("2006-01-02 15:04:05.999"));
  EXPECT_OK(ValidateNativeLayout("15:04:05,999999"));
  EXPECT_OK(ValidateNativeLayout("999 start is not caught"));
  EXPECT_EQ(ValidateNativeLayout("15:04:05 999").Message(),
            "invalid fractional seconds directive: ' 999'. must be preceded with '.' or ','");
}

TEST(ParseNativeLayoutTest, ReparsesInTheNamedZone) {
  // EST is a zone of the database too: the parse in UTC cannot resolve it, the reparse can.
  auto r = ParseNativeLayout("2006-01-02 15:04 MST", pcommon::RawValue("2024-01-10 12:00 EST"), Location::UTC());
  ASSERT_OK(r);
  EXPECT_EQ(r.value().Zone().offset, -5 * 3600);
  EXPECT_EQ(r.value().Unix(), Time::Date(2024, 1, 10, 17, 0, 0, 0, Location::UTC()).Unix());
  // An abbreviation the database does not know.
  auto bad = ParseNativeLayout("15:04 MST", pcommon::RawValue("12:00 QQQ"), Location::UTC());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "failed to load location QQQ: unknown time zone QQQ");
}

TEST(LocaleTest, ValidateLocale) {
  // Tags ICU has names of its own for: its locales, and tags it resolves within their language.
  for (const char* ok : {"de-DE", "pt-BR", "ar-001", "fr", "en-US", "zh-TW", "en-Latn-US", "iw", "sh", "de-ZZ",
                         "de-DE-u-ca-buddhist", "nb"}) {
    EXPECT_OK(ValidateLocale(ok)) << ok;
  }
  // Tags whose names would be ICU's fall-back (root or the default locale).
  for (const char* bad : {"xx-ZZ", "xx", "tlh", "art-lojban", "und", "x-private", ""}) {
    EXPECT_EQ(ValidateLocale(bad).Message(),
              std::string("unsupported locale '") + bad + "', value must be a supported BCP 47 language tag");
  }
  EXPECT_EQ(ValidateLocale("de--DE").Message(),
            "invalid locale 'de--DE': language tag is not well-formed (U_ILLEGAL_ARGUMENT_ERROR)");
}

TEST(LocaleTest, LocalizedParse) {
  struct Case {
    std::string_view format, value, locale;
    int64_t year;
    int month, day, hour;
  };
  const Case cases[] = {
      {"%d %B %Y", "05 März 2024", "de-DE", 2024, 3, 5, 0},
      {"%A, %d %B %Y", "terça-feira, 05 março 2024", "pt-BR", 2024, 3, 5, 0},
      {"%d %b %Y", "05 mars 2024", "fr-FR", 2024, 3, 5, 0},
      {"%d %b %Y %I %p", "05 janv. 2024 07 PM", "fr-FR", 2024, 1, 5, 19},
      {"%d %B %Y", "5 marzo 2024", "es-ES", 2024, 3, 5, 0},
      {"%d %B %Y", "05 März 2024", "de-ZZ", 2024, 3, 5, 0},  // German names for an unknown region
      {"%d %B %Y", "05 \xD7\x9E\xD7\xA8\xD7\xA5 2024", "iw", 2024, 3, 5, 0},  // the old tag of Hebrew: מרץ
  };
  for (const auto& c : cases) {
    auto p = NewStrptimeParser(c.format);
    ASSERT_OK(p);
    auto r = p.value()->ParseLocalized(pcommon::RawValue(std::string(c.value)), Location::UTC(), c.locale);
    ASSERT_OK(r) << c.value;
    const auto civil = r.value().Civil();
    EXPECT_EQ(civil.year(), c.year) << c.value;
    EXPECT_EQ(civil.month(), c.month) << c.value;
    EXPECT_EQ(civil.day(), c.day) << c.value;
    EXPECT_EQ(civil.hour(), c.hour) << c.value;
  }
  // A month name the locale does not have: the mismatch is attributed to the directive.
  auto p = NewStrptimeParser("%d %B %Y");
  ASSERT_OK(p);
  auto r = p.value()->ParseLocalized(pcommon::RawValue("05 Foo 2024"), Location::UTC(), "de-DE");
  ASSERT_FALSE(r.ok());
  const auto* lm = errors::As<ctimefmt::LayoutMismatchError>(r.error());
  ASSERT_NE(lm, nullptr);
  EXPECT_EQ(lm->LayoutElem, "%B");
  auto unknown = p.value()->ParseLocalized(pcommon::RawValue("05 März 2024"), Location::UTC(), "xx-ZZ");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "unsupported locale 'xx-ZZ', value must be a supported BCP 47 language tag");
}

TEST(FormatStrptimeTest, InZone) {
  Location berlin;
  ASSERT_TRUE(Location::Load("Europe/Berlin", &berlin));
  const Time t = Time::Date(2024, 7, 1, 12, 0, 0, 0, Location::UTC()).In(berlin);
  auto r = FormatStrptime("%Y-%m-%d %H:%M %Z %z %j", t);
  ASSERT_OK(r);
  EXPECT_EQ(r.value(), "2024-07-01 14:00 CEST +0200 +02:00");
}

}  // namespace
}  // namespace kes::timeutils
