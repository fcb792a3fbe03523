// Time converters: points in time made from text (Time), the clock (Now) and Unix counts (Unix),
// printed (FormatTime), counted back (UnixSeconds, UnixMilli, UnixMicro, UnixNano) and rounded down
// (TruncateTime); their calendar and clock components (Year, Month, Day, Weekday, Hour, Minute,
// Second, Nanosecond, read in the time's own zone); durations read from text (Duration) and
// expressed in units (Hours, Minutes, Seconds as floats; Milliseconds, Microseconds, Nanoseconds
// truncated toward zero). None of them changes the telemetry.
//
// Times hold nanoseconds since the Unix epoch, so a result outside 1677-09-21 to 2262-04-11 fails
// with "... time out of range" instead of wrapping.
#pragma once

#include <memory>
#include <vector>

#include "collection/pkg/ktl/functions.h"
#include "core/base/clock.h"

namespace kes::ktl::ktlfuncs {

// Time(text, format, location?, locale?): the strptime format, location and locale are checked when
// the statement is parsed. A text without a year gets the year of `clock` (null: the system clock).
dyn::FactoryPtr NewTimeFactory(std::shared_ptr<const Clock> clock = nullptr);
// FormatTime(time, format): the time printed in its own zone.
dyn::FactoryPtr NewFormatTimeFactory();
// Now(): the time of `clock` (null: the system clock) in the process's local zone, read per call.
dyn::FactoryPtr NewNowFactory(std::shared_ptr<const Clock> clock = nullptr);
// Unix(seconds, nanoseconds?): nanoseconds outside [0, 1e9) carry into the seconds; local zone.
dyn::FactoryPtr NewUnixFactory();
// Whole units since the epoch, rounded toward negative infinity.
dyn::FactoryPtr NewUnixSecondsFactory();
dyn::FactoryPtr NewUnixMilliFactory();
dyn::FactoryPtr NewUnixMicroFactory();
dyn::FactoryPtr NewUnixNanoFactory();
// TruncateTime(time, duration): the latest instant not after the time that is a whole multiple of
// the duration from 0001-01-01 00:00:00 UTC, in the time's zone; a duration <= 0 changes nothing.
dyn::FactoryPtr NewTruncateTimeFactory();

dyn::FactoryPtr NewYearFactory();
dyn::FactoryPtr NewMonthFactory();
dyn::FactoryPtr NewDayFactory();
dyn::FactoryPtr NewWeekdayFactory();  // 0 for Sunday to 6 for Saturday
dyn::FactoryPtr NewHourFactory();
dyn::FactoryPtr NewMinuteFactory();
dyn::FactoryPtr NewSecondFactory();
dyn::FactoryPtr NewNanosecondFactory();

// Duration(text): kes::text::ParseDuration, its errors unchanged.
dyn::FactoryPtr NewDurationFactory();
dyn::FactoryPtr NewHoursFactory();
dyn::FactoryPtr NewMinutesFactory();
dyn::FactoryPtr NewSecondsFactory();
dyn::FactoryPtr NewMillisecondsFactory();
dyn::FactoryPtr NewMicrosecondsFactory();
dyn::FactoryPtr NewNanosecondsFactory();

// The family's 24 converters; Time and Now read `clock` (null: the system clock).
std::vector<dyn::FactoryPtr> TimeConverters(std::shared_ptr<const Clock> clock = nullptr);

}  // namespace kes::ktl::ktlfuncs
