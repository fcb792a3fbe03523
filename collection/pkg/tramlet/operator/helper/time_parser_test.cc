/*
 * Takes TimeParser from configuration to Timestamp: settings come from YAML or are set field by
 * field, go through Validate, and are then used by Parse on an entry's value. The tables pin exact
 * error texts along with the results, so a change of wording fails here too. Validate has to come
 * before Parse; Decode leaves that call to its caller, while Epoch makes it itself.
 */
#include <gtest/gtest.h>

#include "collection/pkg/tramlet/operator/helper/time_parser.h"
#include "collection/pkg/tramlet/tramleterrors/agent_error.h"
#include "core/confmap/yaml.h"
#include "tools/testmain/status_matchers.h"

namespace kes::tramlet::helper {
namespace {

// Stops after Unmarshal, so a test can tell a decoding error from one that Validate reports.
Result<TimeParser> Decode(std::string_view yaml) {
  auto v = confmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  confmap::Conf conf = confmap::Conf::NewFromStringMap(v.value());
  TimeParser tp;
  if (Error err = tp.Unmarshal(conf)) return err;
  return tp;
}

TimeParser Epoch(std::string layout) {
  TimeParser tp;
  tp.ParseFrom = entry::NewBodyField();
  tp.LayoutType = "epoch";
  tp.Layout = std::move(layout);
  EXPECT_OK(tp.Validate());
  return tp;
}

TEST(TimeParser, EpochTable) {
  struct Case {
    std::string layout;
    entry::Value v;
    int64_t want_ns;
    std::string err;
  };
  // With a single unit, text must be a whole number, but a float is cut down: 123.9 in ms gives
  // 123 ms. With two units, a float is rounded to the second one, so 12.3456 in s.ms gives 12.346
  // s. Text is split at the dot and its right part counts the second unit, it is not a decimal
  // fraction: '12.5' is 12 s + 5 ms, '12.1500' is 12 s + 1500 ms = 13.5 s, and '-1.5' in s.us is
  // -1 s + 5 us = -999,995,000 ns.
  const std::vector<Case> cases = {
      {"ms", entry::Value::Int64(123), 123'000'000, ""},
      {"ms", entry::Value::String("123"), 123'000'000, ""},
      {"ms", entry::Value::Float64(123.9), 123'000'000, ""},
      {"ms", entry::Value::String("123.9"), 0, "invalid value '123.9' for layout 'ms'"},
      {"ms", entry::Value::Int64(-1), -1'000'000, ""},
      {"s", entry::Value::String("+5"), 5'000'000'000, ""},
      {"us", entry::Value::Int64(-1'500'001), -1'500'001'000, ""},
      {"ns", entry::Value::Uint64(42), 42, ""},
      {"s.ms", entry::Value::Float64(12.3456), 12'346'000'000, ""},
      {"s.ms", entry::Value::Float64(1.5), 1'500'000'000, ""},
      {"s.ms", entry::Value::String("12.5"), 12'005'000'000, ""},
      {"s.ms", entry::Value::String("12.500"), 12'500'000'000, ""},
      {"s.ms", entry::Value::String("12.1500"), 13'500'000'000, ""},
      {"s.ms", entry::Value::Int64(12), 12'000'000'000, ""},
      {"s.ms", entry::Value::String("12"), 0, "invalid value '12' for layout 's.ms'"},
      {"s.ns", entry::Value::String("1.2.3"), 0, "invalid value '1.2.3' for layout 's.ns'"},
      {"s.us", entry::Value::String("-1.5"), -999'995'000, ""},
      {"s", entry::Value::Bool(true), 0, "type bool cannot be parsed as a time"},
      {"s", entry::Value::Int16(3), 0, "type int16 cannot be parsed as a time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout + " " + entry::FormatValue(c.v));
    TimeParser tp = Epoch(c.layout);
    entry::Entry e;
    e.Body = c.v;
    Error err = tp.Parse(&e);
    if (c.err.empty()) {
      ASSERT_OK(err);
      EXPECT_EQ(e.Timestamp.UnixNano(), c.want_ns);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.err);
      EXPECT_TRUE(entry::IsZeroTime(e.Timestamp));  // unchanged
    }
  }
  // Validate refuses an unknown epoch layout before Parse could meet it, so the two functions are
  // called directly to check that each tests the layout itself.
  EXPECT_EQ(GetEpochStamp("bogus", entry::Value::Int64(1)).error().Message(), "invalid layout 'bogus'");
  EXPECT_EQ(ParseEpochTime("bogus", "1").error().Message(), "invalid layout 'bogus'");
}

TEST(TimeParser, Validation) {
  struct Case {
    std::string yaml;
    std::string err;
  };
  // The native type needs no layout. Letter case matters in layout_type and in the epoch units, so
  // Epoch and MS are refused. A time_zone_locations map needs %Z or MST in the layout, because its
  // entries are looked up by the abbreviation found in the text.
  const std::vector<Case> cases = {
      {"layout: '%Y'\n", "missing required parameter 'parse_from'"},
      {"parse_from: body\n", "missing required configuration parameter `layout`"},
      {"parse_from: body\nlayout_type: native\n", ""},
      {"parse_from: body\nlayout_type: epoch\nlayout: sec\n", "invalid `layout` for `epoch` type"},
      {"parse_from: body\nlayout_type: epoch\nlayout: MS\n", "invalid `layout` for `epoch` type"},
      {"parse_from: body\nlayout_type: Epoch\nlayout: s\n", "unsupported layout_type Epoch"},
      {"parse_from: body\nlayout: '%Y-%m-%d'\nlocation: Mars/Olympus\n",
       "invalid 'location': failed to load location Mars/Olympus: unknown time zone Mars/Olympus"},
      {"parse_from: body\nlayout: '%Y-%m-%d %Z'\ntime_zone_locations:\n  EST: Nowhere/Place\n",
       "invalid 'location': invalid time_zone_locations entry \"EST\": failed to load location \"Nowhere/Place\": "
       "unknown time zone Nowhere/Place"},
      {"parse_from: body\nlayout: '%Y-%m-%d'\ntime_zone_locations:\n  EST: America/New_York\n",
       "'time_zone_locations' requires the layout to contain a timezone abbreviation directive (%Z for strptime / "
       "MST for gotime), but layout \"%Y-%m-%d\" has none"},
      {"parse_from: body\nlayout_type: gotime\nlayout: '2006-01-02'\ntime_zone_locations:\n  EST: America/New_York\n",
       "'time_zone_locations' requires the layout to contain a timezone abbreviation directive (%Z for strptime / "
       "MST for gotime), but layout \"2006-01-02\" has none"},
      {"parse_from: body\nlayout: '%Y'\nunknown_key: 1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto tp = Decode(c.yaml);
    ASSERT_OK(tp);
    Error err = tp.value().Validate();
    if (c.err.empty()) {
      EXPECT_OK(err);
    } else {
      ASSERT_TRUE(err);
      // An AgentError is compared by its Description and another error by its Message, so one
      // table serves both kinds.
      const auto* ae = errors::As<tramleterrors::AgentError>(err);
      EXPECT_EQ(ae != nullptr ? ae->Description : err.Message(), c.err);
    }
  }
  auto defaulted = Decode("parse_from: body\nlayout: '%Y'\nlayout_type: ''\n");
  ASSERT_OK(defaulted);
  EXPECT_EQ(defaulted.value().LayoutType, "strptime");
}

int64_t ParseText(TimeParser& tp, std::string text) {
  entry::Entry e;
  e.Body = entry::Value::String(std::move(text));
  Error err = tp.Parse(&e);
  EXPECT_OK(err);
  return e.Timestamp.UnixNano();
}

TEST(TimeParser, ZonesAndAbbreviations) {
  auto utc = Decode("parse_from: body\nlayout: '%Y-%m-%d %H:%M:%SZ'\n");
  ASSERT_OK(utc);
  ASSERT_OK(utc.value().Validate());
  EXPECT_EQ(ParseText(utc.value(), "2024-01-02 03:04:05Z"), 1704164645'000'000'000);

  auto zoned = Decode("parse_from: body\nlayout: '%Y-%m-%d %H:%M %Z'\nlocation: UTC\ntime_zone_locations:\n"
                      "  EST: America/New_York\n  PST: America/Los_Angeles\n");
  ASSERT_OK(zoned);
  ASSERT_OK(zoned.value().Validate());
  // The zone's distance behind UTC is added to the written time: 03:04 PST is base + 8 h and 03:04
  // EST is base + 5 h.
  const int64_t base = 1704164640'000'000'000;  // 2024-01-02 03:04 UTC
  EXPECT_EQ(ParseText(zoned.value(), "2024-01-02 03:04 PST"), base + 8 * 3600'000'000'000);
  EXPECT_EQ(ParseText(zoned.value(), "2024-01-02 03:04 EST"), base + 5 * 3600'000'000'000);
  EXPECT_EQ(ParseText(zoned.value(), "2024-01-02 03:04 UTC"), base);

  // Tokyo is nine hours ahead of UTC, so 12:04 there is 03:04 UTC, the same base as above.
  auto gotime = Decode("parse_from: body\nlayout_type: gotime\nlayout: '2006-01-02 15:04'\nlocation: Asia/Tokyo\n");
  ASSERT_OK(gotime);
  ASSERT_OK(gotime.value().Validate());
  EXPECT_EQ(ParseText(gotime.value(), "2024-01-02 12:04"), base);

  // A missing source keeps the old timestamp.
  entry::Entry e;
  e.Timestamp = timeutils::Time(7, 0, timeutils::Location::UTC());
  // A copy of a validated parser works without another Validate, as only ParseFrom changes; the
  // entry has no attribute t.
  TimeParser attr = utc.value();
  attr.ParseFrom = entry::NewAttributeField({"t"});
  Error err = attr.Parse(&e);
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::As<tramleterrors::AgentError>(err)->Description,
            "log entry does not have the expected parse_from field");
  EXPECT_EQ(e.Timestamp.Unix(), 7);
}

// The layout has no year, so the clock supplies it. On 3 January 2024 the text 30 Dec would lie
// almost a year ahead and becomes 2023; on 25 December 2024 it is five days ahead and stays 2024.
TEST(TimeParser, YearFixOnInjectedClock) {
  auto clock = std::make_shared<FakeClock>();
  TimeParser tp;
  tp.ParseFrom = entry::NewBodyField();
  tp.Layout = "%d %b %H:%M";
  tp.Location = "UTC";
  tp.clock = clock;
  ASSERT_OK(tp.Validate());
  // Sets the shared clock to noon UTC of the given day; the next Parse follows it with no new
  // Validate.
  auto at = [&](int y, int m, int d) {
    clock->Set(Clock::TimePoint(std::chrono::seconds(
        timeutils::Time::Date(y, m, d, 12, 0, 0, 0, timeutils::Location::UTC()).Unix())));
  };
  entry::Entry e;
  e.Body = entry::Value::String("30 Dec 10:00");
  at(2024, 1, 3);
  ASSERT_OK(tp.Parse(&e));
  EXPECT_EQ(e.Timestamp.Year(), 2023);
  at(2024, 12, 25);
  ASSERT_OK(tp.Parse(&e));
  EXPECT_EQ(e.Timestamp.Year(), 2024);
}

TEST(TimeParser, Native) {
  TimeParser tp;
  tp.ParseFrom = entry::NewBodyField();
  tp.LayoutType = "native";
  ASSERT_OK(tp.Validate());
  entry::Entry e;
  e.Body = entry::Value::OfTime(timeutils::Time(100, 1, timeutils::Location::UTC()));
  ASSERT_OK(tp.Parse(&e));
  EXPECT_EQ(e.Timestamp.UnixNano(), 100'000'000'001);
  // Under native an integer is not taken as an epoch number; it is an error that names the type
  // and the value.
  e.Body = entry::Value::Int64(5);
  Error err = tp.Parse(&e);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("int64"), std::string::npos);
  EXPECT_NE(err.Message().find("5"), std::string::npos);
}

}  // namespace
}  // namespace kes::tramlet::helper
