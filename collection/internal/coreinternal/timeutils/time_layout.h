// The time facility behind the strptime formats: times with a zone, and formatting and parsing by
// native layouts.
//
// A native layout is text in which the parts of one reference time stand for the fields of the
// time being written or read (Mon Jan 2 15:04:05 MST 2006, zone offset -0700):
//   year "2006" (four digits), "06" (two digits);  month "January", "Jan", "01", "1", "_1" (space
//   padded);  weekday "Monday", "Mon";  day "02", "2", "_2";  hour "15" (24-hour), "03", "3"
//   (12-hour);  minute "04", "4";  second "05", "5";  "PM", "pm";  zone abbreviation "MST";
//   offsets "-0700", "-07:00", "-07", "-070000", "-07:00:00" (sign always written) and the same
//   with "Z" instead of "-" (written "Z" for UTC, "Z" accepted when read);  fractions ".000" (fixed
//   digits) and ".999" (at most that many, trailing zeros dropped), also with ",".
// Everything else is literal; a run of spaces in a layout matches one or more spaces when read.
#pragma once

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"

namespace kes::timeutils {

// A time zone: one from the time-zone database, UTC, the host's local zone, or a fixed offset with
// a name (made when a parsed text names an offset or an abbreviation).
class Location {
 public:
  static Location UTC();
  static Location Local();
  static Location Fixed(std::string name, int32_t offset_seconds);
  // The zone of that name from the time-zone database; false when it cannot be loaded.
  static bool Load(const std::string& name, Location* out);

  // "UTC", "Local", the database name or the fixed zone's name.
  const std::string& String() const { return name_; }

  // The abbreviation and offset in effect at an instant.
  struct Zone {
    std::string name;
    int32_t offset = 0;
  };
  Zone Lookup(int64_t unix_seconds) const;
  // The offset of an abbreviation used by this zone around an instant (standard and daylight
  // times of that year), when it uses it.
  bool LookupName(std::string_view abbr, int64_t unix_seconds, int32_t* offset) const;

  bool IsUTC() const { return kind_ == Kind::kUTC; }

 private:
  enum class Kind : uint8_t { kUTC, kZone, kFixed };
  Kind kind_ = Kind::kUTC;
  std::string name_ = "UTC";
  cctz::time_zone tz_ = cctz::utc_time_zone();
  int32_t offset_ = 0;
};

// An instant with the zone it is shown in. The zero Time is January 1 of year 1, 00:00 UTC.
class Time {
 public:
  Time();
  Time(int64_t unix_seconds, int32_t nanos, Location loc) : sec_(unix_seconds), nsec_(nanos), loc_(std::move(loc)) {}
  // The instant of a civil time in loc; fields out of range are normalised (February 30 is March 1
  // or 2, hour 24 the next day).
  static Time Date(int64_t year, int month, int day, int hour, int min, int sec, int32_t nsec, const Location& loc);
  static Time FromUnixNano(int64_t ns, Location loc);

  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since the Unix epoch (saturating outside the range of int64).
  int64_t UnixNano() const;
  const Location& Loc() const { return loc_; }
  Time In(Location loc) const { return Time(sec_, nsec_, std::move(loc)); }
  Location::Zone Zone() const { return loc_.Lookup(sec_); }

  // The civil fields in the time's zone.
  cctz::civil_second Civil() const;
  int64_t Year() const { return Civil().year(); }

  bool After(const Time& o) const { return sec_ > o.sec_ || (sec_ == o.sec_ && nsec_ > o.nsec_); }
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  Time Add(std::chrono::nanoseconds d) const;
  // The same civil fields, years moved (normalised as Date).
  Time AddYears(int years) const;

 private:
  int64_t sec_;
  int32_t nsec_;
  Location loc_;
};

// A failed parse by a native layout: the whole value and layout, the layout element where parsing
// stopped and the rest of the value there, and an optional message (starting with ": ").
//   parsing time "<value>" as "<layout>": cannot parse "<value elem>" as "<layout elem>"
//   parsing time "<value>"<message>
class ParseError final : public ErrorNode {
 public:
  ParseError(std::string layout, std::string value, std::string layout_elem, std::string value_elem, std::string message)
      : Layout(std::move(layout)),
        Value(std::move(value)),
        LayoutElem(std::move(layout_elem)),
        ValueElem(std::move(value_elem)),
        Msg(std::move(message)) {}
  std::string Message() const override;

  std::string Layout;
  std::string Value;
  std::string LayoutElem;
  std::string ValueElem;
  std::string Msg;
};

// The name elements of a layout in order: "January", "Jan", "Monday", "Mon", "PM" and "pm".
std::vector<std::string> LayoutNameElements(std::string_view layout);

// Writes t with the layout.
std::string FormatLayout(std::string_view layout, const Time& t);

// Reads value with the layout. Without zone information in the value the time is in loc; an
// offset gives loc when loc has that offset then, else a fixed zone; an abbreviation loc knows
// gives loc, otherwise a fixed zone of that name with offset 0 (GMT+h: h hours). Failures are
// ParseErrors.
Result<Time> ParseLayout(std::string_view layout, std::string_view value, const Location& loc);

}  // namespace kes::timeutils
