// The time converters on real statements: parsing and printing with zones and locales, Unix counts,
// rounding, components and durations, their failures (at parse time and at run time, the
// telemetry left as it was), agreement with python3's zoneinfo over generated instants and zones,
// an injected clock, and every function shared by 16 threads.
#include "collection/pkg/ktl/ktlfuncs/time_functions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "collection/internal/coreinternal/timeutils/timeutils.h"
#include "collection/pkg/ktl/ktlfuncs/function_test_util.h"
#include "tools/testmain/command.h"
#include "tools/testmain/peer.h"

namespace kes::ktl::ktlfuncs {
namespace {

using testutil::K;
using Case = std::pair<std::string, std::string>;

// Adds to the shared function fixture a way to swap the clock, to evaluate conditions and to run
// tables of expected results. Results are compared as text with their type, so a wrong type fails
// as well as a wrong value.
class TimeFunctionsTest : public testutil::FunctionTest {
 protected:
  // The standard table with Time and Now reading `clock`.
  void UseClock(std::shared_ptr<const Clock> clock) {
    // Starts from the full table and replaces two entries, so expressions that mix Time or Now
    // with the other converters still parse.
    auto fs = testutil::Functions();
    fs.insert_or_assign("Time", FactoryOf<K>(NewTimeFactory(clock)));
    fs.insert_or_assign("Now", FactoryOf<K>(NewNowFactory(clock)));
    auto p = ktltest::Parser::New(fs, &ktltest::ParsePath, ktltest::NopSettings());
    ASSERT_OK(p);
    // Replaces the parser that the fixture set up, so the expressions parsed through it afterwards
    // read the given clock.
    parser_.emplace(std::move(*p));
  }

  // "bool true"/"bool false" of a condition, or "parse: ..." / "error: ...".
  std::string Holds(const std::string& text) {
    // Conditions serve where the printed value would depend on the machine's local zone: comparing
    // two times gives the same answer everywhere.
    auto c = parser_->ParseCondition(text);
    if (!c.ok()) return "parse: " + c.error().Message();
    K k(span_.view());
    auto r = c->Eval(Context(), k);
    if (r.err) return "error: " + r.err.Message();
    return r.value ? "bool true" : "bool false";
  }

  // Each text is a value expression, or a condition when it starts with "cond: ".
  void ExpectAll(const std::vector<Case>& cases) {
    // "int" feeds the type-error cases and "text" is an input read from the telemetry. The name
    // "missing" that the tables use is left unset on purpose, so reading it gives nil.
    Attributes().PutInt("int", 5);
    Attributes().PutStr("text", "2023-05-26");
    for (const auto& [text, want] : cases) {
      // The prefix is six characters long, which is what substr(6) below cuts off.
      const bool cond = text.rfind("cond: ", 0) == 0;
      EXPECT_EQ(cond ? Holds(text.substr(6)) : Eval(text), want) << text;
    }
  }
};

// The parser puts this before an error returned by a create function. A case that expects it
// proves that the argument was refused while parsing; a failure at evaluation starts with "error:
// " instead.
constexpr char kCreate[] = "parse: couldn't create function: ";

// Covers how the location is chosen, offsets in the text, locales, and the two kinds of failure.
// Most successful cases name a zone, because otherwise the process's local zone would show in the
// result.
TEST_F(TimeFunctionsTest, TimeReadsTextInItsLocation) {
  // The expected message is taken from the validator itself, so the test checks that it is passed
  // on unchanged without fixing its wording.
  const std::string bad_directive = timeutils::ValidateStrptime("%Y %Q").Message();
  // An empty message would mean that the directive was accepted, and the case below would then
  // compare with the bare prefix.
  ASSERT_FALSE(bad_directive.empty());
  // The May and January cases in New York differ by the daylight-saving offset, -0400 against
  // -0500. The +0530 cases keep the clock reading of the text, hour 12, while the instant is
  // 07:04:56 UTC, or 1685084696. A trailing Z in the format is a plain character, so with
  // Europe/Berlin given the text is read as Berlin time.
  ExpectAll({
      {R"(Time("2023-05-26 12:34:56", "%Y-%m-%d %H:%M:%S", "America/New_York"))",
       "time.Time 2023-05-26 12:34:56 -0400 EDT"},
      {R"(Time("2023-01-26 12:34:56", "%Y-%m-%d %H:%M:%S", "America/New_York"))",
       "time.Time 2023-01-26 12:34:56 -0500 EST"},
      // A format ending in Z reads zone-less text as UTC, unless a location is given; an empty
      // location counts as none.
      {R"(Time("2023-05-26T12:34:56Z", "%Y-%m-%dT%H:%M:%SZ"))", "time.Time 2023-05-26 12:34:56 +0000 UTC"},
      {R"(Time("2023-05-26T12:34:56Z", "%Y-%m-%dT%H:%M:%SZ", ""))", "time.Time 2023-05-26 12:34:56 +0000 UTC"},
      {R"(Time("2023-05-26T12:34:56Z", "%Y-%m-%dT%H:%M:%SZ", "Europe/Berlin"))",
       "time.Time 2023-05-26 12:34:56 +0200 CEST"},
      {R"(Time("2023-05-26T12:34:56Z", "%Y-%m-%dT%H:%M:%SZ", "UTC"))", "time.Time 2023-05-26 12:34:56 +0000 UTC"},
      // Otherwise the process's local zone.
      {R"(cond: Time("2023-05-26 12:34:56", "%Y-%m-%d %H:%M:%S") == Time("2023-05-26 12:34:56", "%Y-%m-%d %H:%M:%S", "Local"))",
       "bool true"},
      // An offset in the text: the location when it has that offset then, else a fixed zone.
      {R"(Time("2023-05-26 12:34:56 +0200", "%Y-%m-%d %H:%M:%S %z", "Europe/Berlin"))",
       "time.Time 2023-05-26 12:34:56 +0200 CEST"},
      {R"(UnixSeconds(Time("2023-05-26 12:34:56 +0530", "%Y-%m-%d %H:%M:%S %z", "UTC")))", "int64 1685084696"},
      {R"(Hour(Time("2023-05-26 12:34:56 +0530", "%Y-%m-%d %H:%M:%S %z", "UTC")))", "int64 12"},
      {R"(FormatTime(Time("2023-05-26 12:34:56 -0330", "%Y-%m-%d %H:%M:%S %z", "UTC"), "%H:%M %z"))",
       "string 12:34 -0330"},
      {R"(Time("2023-05-26 12:34:56.123", "%Y-%m-%d %H:%M:%S.%L", "UTC"))",
       "time.Time 2023-05-26 12:34:56.123 +0000 UTC"},
      {R"(Time("26 mai 2023", "%d %B %Y", "UTC", "fr"))", "time.Time 2023-05-26 00:00:00 +0000 UTC"},
      {R"(cond: Time("26 May 2023", "%d %B %Y", locale = "en") == Time("2023-05-26", "%Y-%m-%d"))", "bool true"},
      {R"(Time(attributes["text"], "%Y-%m-%d", "UTC"))", "time.Time 2023-05-26 00:00:00 +0000 UTC"},
      // Creation failures.
      {R"(Time("2023", ""))", std::string(kCreate) + "format cannot be nil"},
      {R"(Time("2023", "%Y", "Mars/Olympus_Mons"))",
       std::string(kCreate) + "failed to load location Mars/Olympus_Mons: unknown time zone Mars/Olympus_Mons"},
      {R"(Time("2023", "%Y", "UTC", ""))",
       std::string(kCreate) + "unsupported locale '', value must be a supported BCP 47 language tag"},
      {R"(Time("2023", "%Y", "UTC", "xx-ZZ"))",
       std::string(kCreate) + "unsupported locale 'xx-ZZ', value must be a supported BCP 47 language tag"},
      {R"(Time("2023", "%Y %Q"))", std::string(kCreate) + bad_directive},
      {R"(Time("2023"))",
       R"(parse: error while parsing arguments for call to "Time": incorrect number of arguments. Expected: 4 Received: 1)"},
      // Run-time failures.
      {R"(Time("", "%Y"))", "error: time cannot be nil"},
      {R"(Time(attributes["missing"], "%Y"))", "error: expected string but got nil"},
      {R"(Time("26/05/2023", "%Y-%m-%d", "UTC"))",
       R"(error: parsing time "26/05/2023" as "%Y-%m-%d": cannot parse "26/05/2023" as "%Y")"},
      // Beyond the nanosecond count of a time value.
      {R"(Time("1500-01-01", "%Y-%m-%d", "UTC"))", R"(error: parsing time "1500-01-01": time out of range)"},
  });
}

// With the clock at 14 November 2023, 26 May of the clock's year already lies in the past, so the
// year is 2023.
TEST_F(TimeFunctionsTest, TimeWithoutYearTakesTheClocksYear) {
  auto clock = std::make_shared<FakeClock>(Clock::TimePoint(std::chrono::seconds(1700000000)));  // 2023-11-14
  UseClock(clock);
  EXPECT_EQ(Eval(R"(Time("May 26 12:34:56", "%b %d %H:%M:%S", "UTC"))"), "time.Time 2023-05-26 12:34:56 +0000 UTC");
  // From 17 March 2030, 26 May of that year would still be ahead, so the parser settles on the
  // year before, 2029. Parsing has to consult the clock for this, not just a fixed year.
  clock->Set(Clock::TimePoint(std::chrono::seconds(1900000000)));  // 2030-03-17
  EXPECT_EQ(Eval(R"(Time("May 26 12:34:56", "%b %d %H:%M:%S", "UTC"))"), "time.Time 2029-05-26 12:34:56 +0000 UTC");
}

TEST_F(TimeFunctionsTest, NowReadsTheClockOnEveryCall) {
  // The odd nanosecond digits would show any loss of precision on the way from the clock to the
  // result.
  auto clock = std::make_shared<FakeClock>(Clock::TimePoint(std::chrono::nanoseconds(1700000000123456789)));
  UseClock(clock);
  // Parsed once and evaluated twice, with the clock moved in between, so a value fixed while
  // parsing would be caught.
  auto e = parser_->ParseValueExpression("UnixNano(Now())");
  ASSERT_OK(e);
  K k(span_.view());
  auto first = e->Eval(Context(), k);
  ASSERT_OK(first);
  EXPECT_EQ(first->AsInt(), 1700000000123456789);
  clock->Advance(std::chrono::seconds(2));
  // Two seconds more than the first reading, from the same compiled expression.
  EXPECT_EQ(e->Eval(Context(), k)->AsInt(), 1700000002123456789);
  // In the local zone, like Unix.
  EXPECT_EQ(Holds("Now() == Unix(1700000002, 123456789)"), "bool true");
  EXPECT_EQ(Eval("Now(1)"),
            R"(parse: error while parsing arguments for call to "Now": incorrect number of arguments. Expected: 0 Received: 1)");
  // The standard table's Now reads the system clock.
  testutil::FunctionTest::SetUp();
  // Read before the evaluation, so that it serves as a lower bound for what Now returns; an exact
  // value cannot be expected from the system clock.
  const int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  auto sys = parser_->ParseValueExpression("UnixNano(Now())");
  ASSERT_OK(sys);
  auto now = sys->Eval(Context(), k);
  ASSERT_OK(now);
  EXPECT_GE(now->AsInt(), before);
}

// Prints times in a named zone, in UTC and in a fixed zone, and checks that format errors come
// while parsing but a wrong argument type at run time.
TEST_F(TimeFunctionsTest, FormatTimePrintsInTheTimesZone) {
  // UTC prints as Z for %z, while the fixed zone made from "GMT+3" has no abbreviation of its own
  // and prints +03 for %Z. Unix(0) is in the local zone, so its year may be 1970 or, west of UTC,
  // 1969; the condition accepts both.
  ExpectAll({
      {R"(FormatTime(Time("2023-05-26 12:34:56", "%Y-%m-%d %H:%M:%S", "Asia/Kolkata"), "%Y-%m-%dT%H:%M:%S %z %Z"))",
       "string 2023-05-26T12:34:56 +0530 IST"},
      {R"(FormatTime(Time("2023-05-26 12:34:56.5", "%Y-%m-%d %H:%M:%S.%f", "UTC"), "%A %d %B %Y %I:%M:%S.%L %p %z"))",
       "string Friday 26 May 2023 12:34:56.5 PM Z"},
      {R"(cond: FormatTime(Unix(0), "%Y") == "1970" or FormatTime(Unix(0), "%Y") == "1969")", "bool true"},
      {R"(FormatTime(Time("2023-05-26", "%Y-%m-%d"), ""))", std::string(kCreate) + "format cannot be nil"},
      {R"(FormatTime(Unix(0), "%Q"))", std::string(kCreate) + timeutils::ValidateStrptime("%Q").Message()},
      // A zone the text names by an offset or an abbreviation outside the location.
      {R"(FormatTime(Time("2023-05-26 12:34:56 GMT+3", "%Y-%m-%d %H:%M:%S %Z", "UTC"), "%H:%M %z %Z"))",
       "string 12:34 +0300 +03"},
      {R"(FormatTime(attributes["int"], "%Y"))", "error: expected time but got int64"},
  });
}

// Covers the carry of nanoseconds into seconds, the floor of negative counts, both ends of the
// 64-bit range, and truncation.
TEST_F(TimeFunctionsTest, UnixCountsAndTruncation) {
  // Unix(-2, 1999) is -1999998001 ns, and its floor in microseconds is -1999999. The limit cases
  // hit the largest and smallest 64-bit values exactly, and one nanosecond more fails. Etc/GMT-2
  // is two hours ahead of UTC despite its sign, so truncating to 24h, which counts from UTC
  // midnight, shows 02:00 there. Truncating the smallest instant to the hour would fall below the
  // range, hence its error.
  ExpectAll({
      {"UnixNano(Unix(-1))", "int64 -1000000000"},
      {"UnixNano(Unix(0, -1))", "int64 -1"},
      {"cond: Unix(1, 1500000000) == Unix(2, 500000000)", "bool true"},
      {"UnixNano(Unix(1, 5))", "int64 1000000005"},
      {"UnixNano(Unix(seconds = 3))", "int64 3000000000"},
      // Rounded toward negative infinity.
      {"UnixSeconds(Unix(0, -500000000))", "int64 -1"},
      {"UnixSeconds(Unix(0, -500000))", "int64 -1"},
      {"UnixMilli(Unix(0, -500000))", "int64 -1"},
      {"UnixMicro(Unix(0, -500000))", "int64 -500"},
      {"UnixMilli(Unix(1, 999999))", "int64 1000"},
      {"UnixMicro(Unix(-2, 1999))", "int64 -1999999"},
      // The limits of a time value.
      {"UnixNano(Unix(9223372036, 854775807))", "int64 9223372036854775807"},
      {"UnixNano(Unix(-9223372037, 145224192))", "int64 -9223372036854775808"},
      {"Unix(9223372036, 854775808)", "error: Unix(9223372036, 854775808): time out of range"},
      {"Unix(-9223372036854775807)", "error: Unix(-9223372036854775807, 0): time out of range"},
      {R"(Unix(attributes["missing"]))", "error: expected int64 but got nil"},
      {R"(UnixNano(attributes["int"]))", "error: expected time but got int64"},
      {R"(UnixSeconds(Duration("1s")))", "error: expected time but got time.Duration"},
      // TruncateTime rounds the instant, keeps the zone.
      {R"(TruncateTime(Time("2023-05-26 10:59:59.999", "%Y-%m-%d %H:%M:%S.%L", "UTC"), Duration("1h")))",
       "time.Time 2023-05-26 10:00:00 +0000 UTC"},
      {R"(TruncateTime(Time("2023-05-26 10:59:59.999", "%Y-%m-%d %H:%M:%S.%L", "UTC"), Duration("0s")))",
       "time.Time 2023-05-26 10:59:59.999 +0000 UTC"},
      {R"(TruncateTime(Time("2023-05-26 10:59:59.999", "%Y-%m-%d %H:%M:%S.%L", "UTC"), Duration("-1h")))",
       "time.Time 2023-05-26 10:59:59.999 +0000 UTC"},
      {R"(TruncateTime(Time("2023-05-26 10:59:59", "%Y-%m-%d %H:%M:%S", "Etc/GMT-2"), Duration("24h")))",
       "time.Time 2023-05-26 02:00:00 +0200 +02"},
      {R"(TruncateTime(Time("2023-05-26 10:59:59", "%Y-%m-%d %H:%M:%S", "UTC"), Duration("168h")))",
       "time.Time 2023-05-22 00:00:00 +0000 UTC"},  // weeks count from a Monday
      {"UnixNano(TruncateTime(Unix(0, -1), Duration(\"1s\")))", "int64 -1000000000"},
      {"TruncateTime(Unix(-9223372037, 145224192), Duration(\"1h\"))", "error: TruncateTime: time out of range"},
      {R"(TruncateTime(Unix(0), attributes["missing"]))", "error: expected duration but got nil"},
      {R"(TruncateTime(attributes["missing"], Duration("1h")))", "error: expected time but got nil"},
  });
}

// Reads the components of instants at the edges of a day and a year, where a wrong zone or an
// index shifted by one changes the result.
TEST_F(TimeFunctionsTest, ComponentsInTheTimesZone) {
  // Midnight on a Sunday with a fraction of .25: the weekday has to be 0, and the nanoseconds
  // 250000000.
  const std::string midnight_utc = R"(Time("2023-01-01 00:00:00.25", "%Y-%m-%d %H:%M:%S.%f", "UTC"))";
  // Unix(0, -1) carries the local zone, so just its second and nanosecond are compared, which an
  // offset of whole minutes leaves alone. Its values 59 and 999999999 show that an instant before
  // the epoch belongs to the second that started before it.
  ExpectAll({
      {"Year(" + midnight_utc + ")", "int64 2023"},
      {"Month(" + midnight_utc + ")", "int64 1"},
      {"Day(" + midnight_utc + ")", "int64 1"},
      {"Weekday(" + midnight_utc + ")", "int64 0"},  // a Sunday
      {"Hour(" + midnight_utc + ")", "int64 0"},
      {"Minute(" + midnight_utc + ")", "int64 0"},
      {"Second(" + midnight_utc + ")", "int64 0"},
      {"Nanosecond(" + midnight_utc + ")", "int64 250000000"},
      {R"(Weekday(Time("2023-01-07", "%Y-%m-%d", "UTC")))", "int64 6"},
      {R"(Month(Time("2023-12-31 23:59:59", "%Y-%m-%d %H:%M:%S", "UTC")))", "int64 12"},
      {R"(Second(Time("2023-12-31 23:59:59", "%Y-%m-%d %H:%M:%S", "UTC")))", "int64 59"},
      {R"(Minute(Time("2023-12-31 23:59:59", "%Y-%m-%d %H:%M:%S", "UTC")))", "int64 59"},
      // The same instant read two hours ahead of UTC.
      {R"(Hour(Time("2023-01-01 02:00:00.25", "%Y-%m-%d %H:%M:%S.%f", "Etc/GMT-2")))", "int64 2"},
      {R"(cond: UnixNano(Time("2023-01-01 02:00:00.25", "%Y-%m-%d %H:%M:%S.%f", "Etc/GMT-2")) == UnixNano()" + midnight_utc + ")",
       "bool true"},
      {R"(Nanosecond(Time("2023-01-01 02:00:00.25", "%Y-%m-%d %H:%M:%S.%f", "Etc/GMT-2")))", "int64 250000000"},
      {R"(Day(Time("2023-01-01 01:00:00", "%Y-%m-%d %H:%M:%S", "America/New_York")))", "int64 1"},
      {"Nanosecond(Unix(0, -1))", "int64 999999999"},
      {"cond: Second(Unix(0, -1)) == 59", "bool true"},
      {R"(Year(Duration("1h")))", "error: expected time but got time.Duration"},
      {R"(Weekday(attributes["missing"]))", "error: expected time but got nil"},
  });
}

// Covers the accepted and refused spellings of a duration and the two kinds of unit counts,
// fractional and truncated.
TEST_F(TimeFunctionsTest, DurationsAndTheirUnits) {
  // 2562047h47m16.854775807s is the largest 64-bit nanosecond count, and -9223372036854775808ns
  // the smallest. The negative milliseconds and microseconds show rounding toward zero: -1.9ms
  // gives -1, where the Unix counts would round down to -2. Refused texts fail when evaluated, so
  // these cases expect "error: " and not "parse: ".
  ExpectAll({
      {R"(Duration("0"))", "time.Duration 0s"},
      {R"(Duration("-0"))", "time.Duration 0s"},
      {R"(cond: Duration("1.5h") == Duration("1h30m"))", "bool true"},
      {R"(cond: Duration(".5s") == Duration("500ms"))", "bool true"},
      {R"(Duration("1.s"))", "time.Duration 1s"},
      {R"(Duration("-1m30s"))", "time.Duration -1m30s"},
      {R"(Duration(""))", R"(error: time: invalid duration "")"},
      {R"(Duration("10"))", R"(error: time: missing unit in duration "10")"},
      {R"(Duration("1d"))", R"(error: time: unknown unit "d" in duration "1d")"},
      {R"(Duration("1h 30m"))", R"(error: time: unknown unit "h " in duration "1h 30m")"},
      {R"(Duration(".s"))", R"(error: time: invalid duration ".s")"},
      {R"(Duration(attributes["missing"]))", "error: expected string but got nil"},
      {R"(Hours(Duration("90m")))", "float64 1.5"},
      {R"(Hours(Duration("-90m")))", "float64 -1.5"},
      {R"(Minutes(Duration("30s")))", "float64 0.5"},
      {R"(Seconds(Duration("-1.25s")))", "float64 -1.25"},
      {R"(Seconds(Duration("2562047h47m16.854775807s")))", "float64 9.223372036854776e+09"},
      {R"(Hours(Duration("2562047h47m16.854775807s")))", "float64 2.5620477880152157e+06"},
      {R"(Milliseconds(Duration("1.9ms")))", "int64 1"},
      {R"(Milliseconds(Duration("-1.9ms")))", "int64 -1"},
      {R"(Microseconds(Duration("999ns")))", "int64 0"},
      {R"(Microseconds(Duration("-1999ns")))", "int64 -1"},
      {R"(Nanoseconds(Duration("-9223372036854775808ns")))", "int64 -9223372036854775808"},
      {R"(Hours(Unix(0)))", "error: expected duration but got time.Time"},
      {R"(Nanoseconds(attributes["missing"]))", "error: expected duration but got nil"},
  });
}

// Now has no arguments record: its create function takes whatever it is handed.
TEST(NowFactoryTest, HasNoRecord) {
  // Without a clock the factory falls back to the system clock, which is why the loop below checks
  // the kind of the value and not its instant.
  const auto now = NewNowFactory();
  EXPECT_EQ(now->CreateDefaultArguments(), nullptr);
  // A record with a single parameter that belongs to another function; the factories with a record
  // of their own refuse such arguments, Now must not.
  const dyn::Arguments foreign(std::make_shared<const dyn::Params>(dyn::Params{{"Target", dyn::ParamKind::kGetter}}));
  for (const dyn::Arguments* args : {static_cast<const dyn::Arguments*>(nullptr), &foreign}) {
    auto fn = now->CreateFunction(dyn::FunctionContext{}, args);
    ASSERT_OK(fn);
    // The transform context can be null here because Now's closure does not use it.
    auto v = (*fn)(Context(), nullptr);
    ASSERT_OK(v);
    EXPECT_EQ(v->kind(), ktlcommon::Kind::kTime);
  }
}

// Calls a Time-argument converter directly on a time value (no statement can write an arbitrary
// zone), through the factory's own create function.
Result<dyn::Value> CallOnTime(const dyn::FactoryPtr& f, ktlcommon::Time t, const std::string& extra = "",
                              std::optional<std::chrono::nanoseconds> d = std::nullopt) {
  // Built from the factory's default record, so the positions agree with its parameters: 0 is the
  // time, and 1 is the format or the duration.
  dyn::Arguments args(f->CreateDefaultArguments());
  args.Set(0, dyn::TypedGetterPtr<ktlcommon::Time>(std::make_shared<dyn::LiteralTypedGetter<ktlcommon::Time>>(t)));
  // Both optional values go to position 1, so a call passes at most one of them; with both, the
  // duration would replace the text.
  if (!extra.empty()) args.Set(1, extra);
  if (d) args.Set(1, dyn::TypedGetterPtr<std::chrono::nanoseconds>(
                         std::make_shared<dyn::LiteralTypedGetter<std::chrono::nanoseconds>>(*d)));
  auto fn = f->CreateFunction(dyn::FunctionContext{}, &args);
  if (!fn.ok()) return fn.error();
  // The converters hand the null transform context on to their getters without using it
  // themselves, and the getters set above are literals.
  return (*fn)(Context(), nullptr);
}

// Components, Unix floors, printed clock readings and TruncateTime of generated instants in zones
// with half-hour, 45-minute and daylight-saving offsets, against python3's zoneinfo (and its exact
// integers for the floors and the rounding).
TEST(TimeOracleTest, AgreesWithPythonZoneinfo) {
  KES_REQUIRE_PEER("python3");
  // Lord Howe shifts by half an hour for daylight saving, Chatham combines a 45-minute offset with
  // daylight saving, and Kiritimati is 14 hours ahead of UTC, so its date often differs from the
  // UTC date.
  const std::vector<std::string> zones = {"UTC",          "America/New_York", "Europe/Berlin",  "Asia/Kolkata",
                                          "Asia/Kathmandu", "Australia/Lord_Howe", "Pacific/Chatham", "America/St_Johns",
                                          "Africa/Casablanca", "America/Sao_Paulo", "Pacific/Kiritimati", "Europe/Dublin"};
  // One nanosecond must change nothing. The week of 604800 seconds shows whether multiples are
  // counted from year 1, a Monday, and not from the epoch, a Thursday. The last value does not
  // divide a second, minute or day, so a shortcut through calendar fields would show.
  const int64_t durations[] = {1, 999, 1000000, 1000000000, 3600000000000, 86400000000000, 604800000000000, 5400000007};
  // The fixed seed repeats the same instants from run to run, so a failure can be reproduced.
  std::mt19937_64 rng(20231115);
  // Chosen by hand: the epoch and its neighbours on both sides, negative counts with and without a
  // whole second, and the start of 1900, the lower end of the generated range.
  std::vector<int64_t> instants = {0, -1, 1, -500000, -1000000000, 999999999, 1700000000123456789, -2208988800000000000};
  // 1900 to 2200, where the zone rules are what both sides read from the same database.
  std::uniform_int_distribution<int64_t> span(-2208988800LL * 1000000000, 7258118400LL * 1000000000);
  for (int i = 0; i < 300; ++i) instants.push_back(span(rng));
  std::string input;
  // Zones are dealt out by index, and the checking loop computes the same i % zones.size(); the
  // two have to stay in step, as the output does not repeat the zone.
  for (size_t i = 0; i < instants.size(); ++i) input += fmt::format("{} {}\n", instants[i], zones[i % zones.size()]);
  // Python's integers are unbounded, its // floors, and its % with a positive divisor is not
  // negative, so the script needs no correction for instants before the epoch. The datetime gets
  // whole seconds because it resolves no finer than microseconds. isoweekday gives 7 for Sunday,
  // hence % 7. A line holds eleven integers, then date and clock reading, then one truncated
  // instant per duration.
  const std::string script = R"PY(
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
durs = [int(x) for x in sys.argv[1:]]
zero = -62135596800 * 10**9
epoch = datetime(1970, 1, 1, tzinfo=timezone.utc)
for line in sys.stdin:
    ns, zone = line.split()
    ns = int(ns)
    sec = ns // 10**9
    dt = (epoch + timedelta(seconds=sec)).astimezone(ZoneInfo(zone))
    out = [dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, ns - sec * 10**9, dt.isoweekday() % 7,
           sec, ns // 10**6, ns // 10**3, dt.strftime('%Y-%m-%d %H:%M:%S')]
    out += [ns - (ns - zero) % d for d in durs]
    print(' '.join(str(x) for x in out))
)PY";
  testing::TempFile script_file(script);
  testing::TempFile input_file(input);
  std::string args;
  // The script truncates by the durations in argument order, the order in which the results are
  // read back below.
  for (int64_t d : durations) args += " " + std::to_string(d);
  auto r = testing::RunCommand("python3 " + testing::ShellQuote(script_file.path()) + args + " < " +
                               testing::ShellQuote(input_file.path()));
  ASSERT_EQ(r.exit_code, 0) << r.out;

  // The order has to match the first eleven columns that the script prints, since the values are
  // read from the stream one after another.
  const std::pair<const char*, dyn::FactoryPtr> ints[] = {
      {"Year", NewYearFactory()},          {"Month", NewMonthFactory()},         {"Day", NewDayFactory()},
      {"Hour", NewHourFactory()},          {"Minute", NewMinuteFactory()},       {"Second", NewSecondFactory()},
      {"Nanosecond", NewNanosecondFactory()}, {"Weekday", NewWeekdayFactory()}, {"UnixSeconds", NewUnixSecondsFactory()},
      {"UnixMilli", NewUnixMilliFactory()}, {"UnixMicro", NewUnixMicroFactory()}};
  const auto format = NewFormatTimeFactory();
  const auto truncate = NewTruncateTimeFactory();
  std::istringstream out(r.out);
  std::string line;
  for (size_t i = 0; i < instants.size(); ++i) {
    // Output that ends early is reported here with its position, so missing lines do not pass as
    // agreement.
    ASSERT_TRUE(std::getline(out, line)) << "the oracle stopped at line " << i;
    std::istringstream fields(line);
    const std::string& zone_name = zones[i % zones.size()];
    cctz::time_zone tz;
    ASSERT_TRUE(cctz::load_time_zone(zone_name, &tz)) << zone_name;
    // UTC is given as a null handle, the form that the converters use themselves.
    const ktlcommon::Time t{instants[i], zone_name == "UTC" ? nullptr : ktlcommon::InternZone(tz)};
    const std::string where = fmt::format("{} ns in {}", instants[i], zone_name);
    for (const auto& [name, f] : ints) {
      int64_t want = 0;
      ASSERT_TRUE(fields >> want) << line;
      auto got = CallOnTime(f, t);
      ASSERT_OK(got) << name;
      EXPECT_EQ(got->AsInt(), want) << name << " of " << where;
    }
    std::string day, clock;
    // The script's date and time are separated by a space, so extraction yields two fields, joined
    // again for the comparison.
    ASSERT_TRUE(fields >> day >> clock);
    auto printed = CallOnTime(format, t, "%Y-%m-%d %H:%M:%S");
    ASSERT_OK(printed);
    EXPECT_EQ(std::string(printed->AsString()), day + " " + clock) << where;
    for (int64_t d : durations) {
      int64_t want = 0;
      ASSERT_TRUE(fields >> want) << line;
      // The empty text leaves position 1 free for the duration.
      auto got = CallOnTime(truncate, t, "", std::chrono::nanoseconds(d));
      ASSERT_OK(got);
      EXPECT_EQ(got->AsTime().unix_nanos, want) << "TruncateTime by " << d << " of " << where;
      // Compares the handles themselves: truncation must pass on the zone it was given, not an
      // equal one.
      EXPECT_EQ(got->AsTime().zone, t.zone);
    }
  }
}

// One statement per function of the family, each compiled once and evaluated from 16 threads;
// Time's remembered layout changes hands while the threads read texts of two spellings.
TEST_F(TimeFunctionsTest, SixteenThreadsShareEveryFunction) {
  // The results have to depend on the attributes alone to be comparable between runs. Now is
  // therefore truncated to a whole second and asked for its nanoseconds, which gives 0 whatever
  // the moment. The remaining statements read "when", "n" or "d".
  const std::vector<std::string> texts = {
      R"(Time(attributes["when"], "%Y-%m-%d %H:%M:%S %z", "Europe/Berlin"))",
      R"(FormatTime(Unix(attributes["n"]), "%Y-%m-%d %H:%M:%S"))",
      R"(Nanosecond(TruncateTime(Now(), Duration("1s"))))",
      R"(Unix(attributes["n"], 5))",
      R"(UnixSeconds(Unix(attributes["n"], -1)))",
      R"(UnixMilli(Unix(attributes["n"], -1)))",
      R"(UnixMicro(Unix(attributes["n"], -1)))",
      R"(UnixNano(Unix(attributes["n"], -1)))",
      R"(TruncateTime(Unix(attributes["n"]), Duration("1h")))",
      R"(Year(Unix(attributes["n"])))",
      R"(Month(Unix(attributes["n"])))",
      R"(Day(Unix(attributes["n"])))",
      R"(Weekday(Unix(attributes["n"])))",
      R"(Hour(Unix(attributes["n"])))",
      R"(Minute(Unix(attributes["n"])))",
      R"(Second(Unix(attributes["n"])))",
      R"(Nanosecond(Unix(attributes["n"], 7)))",
      R"(Duration(attributes["d"]))",
      R"(Hours(Duration(attributes["d"])))",
      R"(Minutes(Duration(attributes["d"])))",
      R"(Seconds(Duration(attributes["d"])))",
      R"(Milliseconds(Duration(attributes["d"])))",
      R"(Microseconds(Duration(attributes["d"])))",
      R"(Nanoseconds(Duration(attributes["d"])))",
  };
  std::vector<ValueExpression<K>> exprs;
  for (const auto& text : texts) {
    auto e = parser_->ParseValueExpression(text);
    ASSERT_OK(e) << text;
    exprs.push_back(std::move(*e));
  }
  // Texts with and without zero padding, which the strptime search reads with different layouts.
  const char* whens[] = {"2023-05-26 12:34:56 +0200", "2023-5-6 2:4:6 +0200"};
  // Fills the inputs of thread t. Even numbers get the padded spelling and odd ones the unpadded,
  // so neighbouring threads push the shared Time expression toward different layouts.
  auto fill = [&](pcommon::Map a, int t) {
    a.Clear();
    a.PutStr("when", whens[t % 2]);
    // A step of 3607 seconds is one hour and seven seconds, so hour and second differ between
    // neighbouring threads, and a result leaking from one to another would be noticed.
    a.PutInt("n", 1700000000 + 3607 * t);
    // For t = 3 this is "3h3m3.5s"; the half second gives the fractional units something to keep
    // and the millisecond count a part below a second.
    a.PutStr("d", fmt::format("{}h{}m{}.5s", t, t, t));
  };
  // An error becomes an entry of the list like a value does, so a failure inside a thread surfaces
  // as a mismatch and needs no assertion there.
  auto results = [&](K& k) {
    std::vector<std::string> out;
    for (const auto& e : exprs) {
      auto v = e.Eval(Context(), k);
      out.push_back(v.ok() ? testutil::Show(*v) : "error: " + v.error().Message());
    }
    return out;
  };
  // The expected lists are computed one after another before any thread starts, and the threads
  // then just read them.
  std::vector<std::vector<std::string>> want(16);
  for (int t = 0; t < 16; ++t) {
    auto span = ptrace::NewSpan();
    fill(span.view().Attributes(), t);
    K k(span.view());
    want[t] = results(k);
    // Without this check, a statement that fails the same way in both passes would count as
    // agreement.
    for (const auto& w : want[t]) EXPECT_EQ(w.rfind("error", 0), std::string::npos) << w;
  }
  // Threads count into an atomic, and the assertion is left to the main thread after the joins.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // The index is captured by value, because the loop changes it while the thread runs; the
    // compiled expressions are captured by reference, since sharing them is what is tested.
    threads.emplace_back([&, t] {
      // Each thread has a span and context of its own, so the expressions and the caches behind
      // them are the state in common.
      auto span = ptrace::NewSpan();
      fill(span.view().Attributes(), t);
      K k(span.view());
      // 40 rounds of 24 expressions on 16 threads make 15360 evaluations; a round with several
      // wrong results counts as one mismatch.
      for (int round = 0; round < 40; ++round) {
        if (results(k) != want[t]) mismatches.fetch_add(1);
      }
    });
  }
  // Joined before the counter is read, and before the expressions and expected lists that the
  // threads refer to are destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace kes::ktl::ktlfuncs
