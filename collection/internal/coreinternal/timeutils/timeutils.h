// Turning text into times and back for the components: strptime formats and native layouts as
// written in configurations, a reusable strptime parser, localized names, zones and timestamps
// without a year.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "collection/internal/coreinternal/timeutils/ctimefmt.h"
#include "collection/internal/coreinternal/timeutils/locale_names.h"
#include "collection/internal/coreinternal/timeutils/time_layout.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "core/pdata/pcommon/value.h"

namespace kes::timeutils {

Error ValidateStrptime(std::string_view format);
Result<std::string> FormatStrptime(std::string_view format, const Time& t);

// A native layout written by a user: a fraction (a run of 9s) must directly follow "." or ",":
// "invalid fractional seconds directive: '<char and run>'. must be preceded with '.' or ','".
Error ValidateNativeLayout(std::string_view layout);

// A parser for one strptime format, shared by a component's threads. It remembers the native
// layout of its last successful search and tries it first. Years are completed with its clock
// (the component's, ClockFrom of its creation context; null: the system clock).
class StrptimeParser {
 public:
  explicit StrptimeParser(std::string format, std::shared_ptr<const Clock> clock = nullptr)
      : format_(std::move(format)), clock_(clock != nullptr ? std::move(clock) : SystemClock()) {}

  // Text and bytes are read; other values fail with "type <T> cannot be parsed as a time".
  Result<Time> Parse(const pcommon::RawValue& value, const Location& loc) const;
  Result<Time> ParseLocalized(const pcommon::RawValue& value, const Location& loc, std::string_view locale) const;

  const std::string& Format() const { return format_; }
  // The remembered layout, empty before the first successful search.
  std::string LastLayout() const;

 private:
  Result<Time> ParseWith(const ctimefmt::ParseFunc& parse) const;

  const std::string format_;
  const std::shared_ptr<const Clock> clock_;
  std::shared_ptr<const std::string> LoadLast() const;
  // The remembered layout under a small lock held only to copy or swap the pointer (the standard
  // library's atomic<shared_ptr> releases its reader lock with relaxed order, a data race under
  // the memory model that ThreadSanitizer reports).
  mutable std::mutex last_mu_;
  mutable std::shared_ptr<const std::string> last_layout_;
};

// Validates the format first and returns its failure unchanged.
Result<std::shared_ptr<StrptimeParser>> NewStrptimeParser(std::string_view format,
                                                          std::shared_ptr<const Clock> clock = nullptr);

// A named zone from the time-zone database ("failed to load location <name>: <reason>"); without
// a name, UTC for a layout ending in "Z", otherwise the host's local zone.
Result<Location> GetLocation(const std::optional<std::string>& location, const std::optional<std::string>& layout);

// Parses with a native layout in loc, reparsing in the zone an unresolved abbreviation names, then
// completes a missing year (SetTimestampYear).
Result<Time> ParseNativeLayout(std::string_view layout, const pcommon::RawValue& value, const Location& loc,
                               const Clock& clock = *SystemClock());
// The same after the locale's month names, weekday names and day periods are translated.
Result<Time> ParseLocalizedNativeLayout(std::string_view layout, const pcommon::RawValue& value, const Location& loc,
                                        std::string_view locale, const Clock& clock = *SystemClock());

// A time without a year (year 0 or before) gets the current year, or the previous one when that
// puts it more than 7 days in the future ("current": the clock's Now).
Time SetTimestampYear(const Time& t, const Clock& clock = *SystemClock());

}  // namespace kes::timeutils
