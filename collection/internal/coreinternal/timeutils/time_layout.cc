/*
 * Formats and parses times by layouts whose elements are written as sample values such as "2006",
 * "Jan" or "-0700", on top of a time type that carries its own location. NextStdChunk cuts a
 * layout into literal text, one element and the rest; FormatLayout, ParseLayout and
 * LayoutNameElements loop on it, going on with the rest until no element is left. A Time keeps
 * seconds since the Unix epoch, nanoseconds and a location, and gets its wall-clock fields by
 * adding the offset in effect at that instant. ParseLayout collects fields first and settles the
 * zone after the loop, because elements may come in any order.
 */
#include "collection/internal/coreinternal/timeutils/time_layout.h"

#include <array>
#include <cstdlib>
#include <limits>

#include "core/base/text.h"

namespace kes::timeutils {
namespace {

// Civil times carry no zone, so subtracting this from one gives the seconds since 1970 as if the
// wall clock were read in UTC. Date and Civil convert through it in opposite directions.
const cctz::civil_second kEpoch(1970, 1, 1, 0, 0, 0);

constexpr std::array<std::string_view, 12> kLongMonthNames = {
    "January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"};
constexpr std::array<std::string_view, 12> kShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kLongDayNames = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 7> kShortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The order matters: IsTZ tests the range from kISO8601TZ to kNumColonSecondsTZ, and both
// formatting and parsing take everything up to kISO8601ColonSecondsTZ in that range as a form that
// writes "Z" for UTC. A new offset element has to go into the matching part.
enum class Std : uint8_t {
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kUnderMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTZ,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

// The views point into the layout that was cut. Callers rely on this: they recover the element's
// text from the lengths of prefix and suffix, and FormatLayout reads the byte just past prefix.
struct Chunk {
  std::string_view prefix;
  Std std = Std::kNone;
  std::string_view suffix;
  int digits = 0;  // fractions: number of digits in the layout
};

// Keeps short names from matching inside longer words: in "Month" the "Mon" is followed by a
// lower-case letter, so the word stays literal text.
bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
bool CommaOrPeriod(char c) { return c == '.' || c == ','; }

// The first layout element of layout: the literal text before it, the element and what follows.
Chunk NextStdChunk(std::string_view layout) {
  auto at = [&](size_t i, size_t n, Std s) { return Chunk{layout.substr(0, i), s, layout.substr(i + n)}; };
  // substr stops at the end of the layout, so a word that would run past it compares unequal and
  // no length check is needed.
  auto has = [&](size_t i, std::string_view w) { return layout.substr(i, w.size()) == w; };
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (has(i, "Jan")) {
          // The full name is tested first; otherwise "January" would be refused as "Jan" followed
          // by a lower-case letter.
          if (has(i, "January")) return at(i, 7, Std::kLongMonth);
          if (!StartsWithLower(layout.substr(i + 3))) return at(i, 3, Std::kMonth);
        }
        break;
      case 'M':
        if (has(i, "Mon")) {
          if (has(i, "Monday")) return at(i, 6, Std::kLongWeekDay);
          if (!StartsWithLower(layout.substr(i + 3))) return at(i, 3, Std::kWeekDay);
        }
        if (has(i, "MST")) return at(i, 3, Std::kTZ);
        break;
      case '0':
        // The second digit picks the table entry: "02" gives index 1, the zero-padded day. "00"
        // and "07" to "09" stay literal.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Std kZero[] = {Std::kZeroMonth, Std::kZeroDay, Std::kZeroHour12,
                                          Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return at(i, 2, kZero[layout[i + 1] - '1']);
        }
        break;
      case '1':
        // "15" has to be tried before "1", or it would be read as a month followed by a second.
        // "2006" comes before "2" below for the same reason.
        if (has(i, "15")) return at(i, 2, Std::kHour);
        return at(i, 1, Std::kNumMonth);
      case '2':
        if (has(i, "2006")) return at(i, 4, Std::kLongYear);
        return at(i, 1, Std::kDay);
      case '_':
        if (has(i, "_2")) {
          // "_2006" is a literal "_" followed by the year.
          if (has(i + 1, "2006")) return Chunk{layout.substr(0, i + 1), Std::kLongYear, layout.substr(i + 5)};
          return at(i, 2, Std::kUnderDay);
        }
        if (has(i, "_1")) return at(i, 2, Std::kUnderMonth);
        break;
      case '3':
        return at(i, 1, Std::kHour12);
      case '4':
        return at(i, 1, Std::kMinute);
      case '5':
        return at(i, 1, Std::kSecond);
      case 'P':
        if (has(i, "PM")) return at(i, 2, Std::kPM);
        break;
      case 'p':
        if (has(i, "pm")) return at(i, 2, Std::kpm);
        break;
      case '-':
        // Longer forms come before the forms they begin with: "-0700" is the start of "-070000",
        // and "-07" the start of all the others. The "Z" forms below follow the same order.
        if (has(i, "-070000")) return at(i, 7, Std::kNumSecondsTZ);
        if (has(i, "-07:00:00")) return at(i, 9, Std::kNumColonSecondsTZ);
        if (has(i, "-0700")) return at(i, 5, Std::kNumTZ);
        if (has(i, "-07:00")) return at(i, 6, Std::kNumColonTZ);
        if (has(i, "-07")) return at(i, 3, Std::kNumShortTZ);
        break;
      case 'Z':
        if (has(i, "Z070000")) return at(i, 7, Std::kISO8601SecondsTZ);
        if (has(i, "Z07:00:00")) return at(i, 9, Std::kISO8601ColonSecondsTZ);
        if (has(i, "Z0700")) return at(i, 5, Std::kISO8601TZ);
        if (has(i, "Z07:00")) return at(i, 6, Std::kISO8601ColonTZ);
        if (has(i, "Z07")) return at(i, 3, Std::kISO8601ShortTZ);
        break;
      case '.':
      case ',':
        // A separator followed by a run of one repeated digit, 0 or 9, is a fraction: ".000" gives
        // digits = 3. In "04.05" the run of zeros is followed by a 5, so the period stays literal
        // and "05" is then found as the second.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // Only a fraction when the run of digits ends the number.
          if (!IsDigitAt(layout, j)) {
            Chunk c{layout.substr(0, i), ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9, layout.substr(j)};
            c.digits = static_cast<int>(j - (i + 1));
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // With no element left the whole text becomes the prefix, so callers must still handle it before
  // they stop on kNone.
  return Chunk{layout, Std::kNone, {}};
}

// The width counts digits only, and the sign comes before the padding: -5 with width 4 gives
// "-0005". A longer number is not cut.
void AppendInt(std::string& b, int64_t x, int width, char pad = '0') {
  if (x < 0) {
    b += '-';
    x = -x;
  }
  std::string d = std::to_string(x);
  for (int i = static_cast<int>(d.size()); i < width; ++i) b += pad;
  b += d;
}

// kTZ lies outside the range on purpose: it stands for an abbreviation and is handled by its own
// case.
bool IsTZ(Std s) { return s >= Std::kISO8601TZ && s <= Std::kNumColonSecondsTZ; }

}  // namespace

// ---- Location ----

Location Location::UTC() { return Location(); }

Location Location::Local() {
  Location l;
  l.kind_ = Kind::kZone;
  l.name_ = "Local";
  l.tz_ = cctz::local_time_zone();
  return l;
}

// The offset is in seconds, positive east of UTC. The name may be empty, in which case
// FormatLayout writes the numeric offset where the layout asks for an abbreviation.
Location Location::Fixed(std::string name, int32_t offset_seconds) {
  Location l;
  l.kind_ = Kind::kFixed;
  l.name_ = std::move(name);
  l.offset_ = offset_seconds;
  return l;
}

// The empty name, "UTC" and "Local" are settled before the zone database is asked. On failure *out
// is left as it was, since the zone is loaded into a local variable first.
bool Location::Load(const std::string& name, Location* out) {
  if (name.empty() || name == "UTC") {
    *out = UTC();
    return true;
  }
  if (name == "Local") {
    *out = Local();
    return true;
  }
  cctz::time_zone tz;
  if (!cctz::load_time_zone(name, &tz)) return false;
  Location l;
  l.kind_ = Kind::kZone;
  l.name_ = name;
  l.tz_ = tz;
  *out = std::move(l);
  return true;
}

// For a database zone both name and offset depend on the instant, so a result must not be reused
// for another time of the year.
Location::Zone Location::Lookup(int64_t unix_seconds) const {
  switch (kind_) {
    case Kind::kUTC:
      return {"UTC", 0};
    case Kind::kFixed:
      return {name_, offset_};
    case Kind::kZone: {
      const auto al = tz_.lookup(cctz::time_point<cctz::seconds>(cctz::seconds(unix_seconds)));
      return {al.abbr, al.offset};
    }
  }
  return {};
}

// For a database zone, unix_seconds is a wall-clock time counted as if it were UTC, not a true
// instant; ParseLayout calls it before it knows the offset. *offset is written only when the name
// is found.
bool Location::LookupName(std::string_view abbr, int64_t unix_seconds, int32_t* offset) const {
  if (kind_ != Kind::kZone) {
    const Zone z = Lookup(unix_seconds);
    if (z.name != abbr) return false;
    *offset = z.offset;
    return true;
  }
  // The name in effect at the instant first, then the other half of the year.
  constexpr int64_t kHalfYear = 183 * 86400;
  // For a July time in New York and the name "EST", the first probe finds "EDT"; the probe 183
  // days earlier falls in winter, finds "EST" and yields -18000.
  for (int64_t t : {unix_seconds, unix_seconds - kHalfYear, unix_seconds + kHalfYear}) {
    const Zone guess = Lookup(t);
    // Subtracting the guessed offset turns the wall-clock seconds into a real instant, so the
    // second lookup is right even close to a change of offset.
    const Zone z = Lookup(t - guess.offset);
    if (z.name == abbr) {
      *offset = z.offset;
      return true;
    }
  }
  return false;
}

// ---- Time ----

Time::Time() : sec_(-62135596800), nsec_(0) {}

// Fields beyond their range are not refused: cctz normalizes them, so April 31 becomes May 1.
// ParseLayout therefore checks the day itself, and AddYears depends on the carry.
Time Time::Date(int64_t year, int month, int day, int hour, int min, int sec, int32_t nsec, const Location& loc) {
  // Nanoseconds beyond a second carry into the seconds.
  int64_t s = sec + nsec / 1000000000;
  int64_t ns = nsec % 1000000000;
  // The remainder takes the sign of nsec, so a negative one borrows a second: -1 becomes second -1
  // with 999999999 nanoseconds. This keeps the stored nanoseconds within 0 to 999999999.
  if (ns < 0) {
    ns += 1000000000;
    --s;
  }
  const cctz::civil_second cs(year, month, day, hour, min, s);
  const int64_t utc = cs - kEpoch;
  // The offset in effect at that civil time: look it up at the civil time read as UTC, then once
  // more at the corrected instant (as a zone's rules move around a transition).
  int32_t off = loc.Lookup(utc).offset;
  int64_t unix = utc - off;
  const int32_t off2 = loc.Lookup(unix).offset;
  // When New York clocks jump from 02:00 to 03:00, 03:30 is first taken with -5h, giving 08:30
  // UTC. There the offset is -4h, and 07:30 UTC confirms it, so that is used. A skipped 02:30
  // gives 07:30 UTC first; the second try, 06:30 UTC, still has -5h, so 07:30 UTC stays and the
  // clock shows 03:30.
  if (off2 != off) {
    const int64_t unix2 = utc - off2;
    if (loc.Lookup(unix2).offset == off2) unix = unix2;
  }
  return Time(unix, static_cast<int32_t>(ns), loc);
}

Time Time::FromUnixNano(int64_t ns, Location loc) {
  int64_t s = ns / 1000000000;
  int64_t r = ns % 1000000000;
  // Division rounds toward zero, so instants before 1970 need the borrow: -1 ns becomes second -1
  // plus 999999999 ns.
  if (r < 0) {
    r += 1000000000;
    --s;
  }
  return Time(s, static_cast<int32_t>(r), std::move(loc));
}

// Saturates instead of overflowing, as 64 bits of nanoseconds reach only about 292 years either
// side of 1970. The default Time, in year 1, therefore gives the minimum. The limits leave a
// second of margin so that adding nsec_ cannot overflow.
int64_t Time::UnixNano() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (sec_ > kMax / 1000000000 - 1) return kMax;
  if (sec_ < kMin / 1000000000 + 1) return kMin;
  return sec_ * 1000000000 + nsec_;
}

cctz::civil_second Time::Civil() const { return kEpoch + (sec_ + Zone().offset); }

// Splits d into whole seconds and a remainder before adding, so the nanosecond sum stays below two
// seconds in size. With nsec_ at 200000000 and d at -500 ms the sum is -300000000, which becomes
// 700000000 with one second borrowed.
Time Time::Add(std::chrono::nanoseconds d) const {
  const int64_t total = static_cast<int64_t>(nsec_) + d.count() % 1000000000;
  int64_t s = sec_ + d.count() / 1000000000 + total / 1000000000;
  int64_t ns = total % 1000000000;
  if (ns < 0) {
    ns += 1000000000;
    --s;
  }
  return Time(s, static_cast<int32_t>(ns), loc_);
}

// Works on wall-clock fields, so the hour stays the same even if the offset differs in the new
// year. February 29 moved to a year without one becomes March 1 through the normalization in Date.
Time Time::AddYears(int years) const {
  const cctz::civil_second c = Civil();
  return Date(c.year() + years, c.month(), c.day(), c.hour(), c.minute(), c.second(), nsec_, loc_);
}

// ---- ParseError ----

std::string ParseError::Message() const {
  // An empty Msg means that an element or literal did not match, and the text is built from the
  // two Elem fields. Otherwise Msg is appended directly, so it has to bring its own leading ": ".
  if (Msg.empty()) {
    return "parsing time " + text::Quote(Value) + " as " + text::Quote(Layout) + ": cannot parse " +
           text::Quote(ValueElem) + " as " + text::Quote(LayoutElem);
  }
  return "parsing time " + text::Quote(Value) + Msg;
}

// Names come out in layout order with repeats kept: "Mon Jan 2 pm" gives "Mon", "Jan" and "pm".
// The results are copies and do not depend on the layout's storage.
std::vector<std::string> LayoutNameElements(std::string_view layout) {
  std::vector<std::string> out;
  while (!layout.empty()) {
    const Chunk ch = NextStdChunk(layout);
    if (ch.std == Std::kNone) break;
    switch (ch.std) {
      case Std::kLongMonth:
      case Std::kMonth:
      case Std::kLongWeekDay:
      case Std::kWeekDay:
      case Std::kPM:
      case Std::kpm:
        // A chunk does not hold the element's own text, so it is cut out as what lies between
        // prefix and suffix.
        out.emplace_back(layout.substr(ch.prefix.size(), layout.size() - ch.prefix.size() - ch.suffix.size()));
        break;
      default:
        break;
    }
    layout = ch.suffix;
  }
  return out;
}

// ---- Formatting ----

std::string FormatLayout(std::string_view layout, const Time& t) {
  // Fields and zone are taken once, before the loop, so all elements describe the same instant.
  const cctz::civil_second c = t.Civil();
  const Location::Zone zone = t.Zone();
  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    const Chunk ch = NextStdChunk(layout);
    b.append(ch.prefix);
    // The stop comes after the prefix is appended, or literal text behind the last element would
    // be lost.
    if (ch.std == Std::kNone) break;
    layout = ch.suffix;
    const int hour = c.hour();
    switch (ch.std) {
      case Std::kYear:
        // Adding 100 between the two remainders keeps the result in 0 to 99 for negative years as
        // well: -1 gives 99.
        AppendInt(b, ((c.year() % 100) + 100) % 100, 2);
        break;
      case Std::kLongYear:
        // Years past 9999 take more than four digits, while ParseLayout reads exactly four, so
        // such a text does not parse back with the same layout.
        AppendInt(b, c.year(), 4);
        break;
      case Std::kMonth:
        b += kShortMonthNames[c.month() - 1];
        break;
      case Std::kLongMonth:
        b += kLongMonthNames[c.month() - 1];
        break;
      case Std::kNumMonth:
        AppendInt(b, c.month(), 0);
        break;
      case Std::kZeroMonth:
        AppendInt(b, c.month(), 2);
        break;
      case Std::kUnderMonth:
        AppendInt(b, c.month(), 2, ' ');
        break;
      case Std::kWeekDay:
      case Std::kLongWeekDay: {
        // cctz weekdays start with Monday; the name tables with Sunday.
        const int wd = (static_cast<int>(cctz::get_weekday(cctz::civil_day(c))) + 1) % 7;
        b += ch.std == Std::kWeekDay ? kShortDayNames[wd] : kLongDayNames[wd];
        break;
      }
      case Std::kDay:
        AppendInt(b, c.day(), 0);
        break;
      case Std::kUnderDay:
        AppendInt(b, c.day(), 2, ' ');
        break;
      case Std::kZeroDay:
        AppendInt(b, c.day(), 2);
        break;
      case Std::kHour:
        AppendInt(b, hour, 2);
        break;
      case Std::kHour12:
        // Midnight and noon both show as 12, and 13 shows as 1.
        AppendInt(b, hour % 12 == 0 ? 12 : hour % 12, 0);
        break;
      case Std::kZeroHour12:
        AppendInt(b, hour % 12 == 0 ? 12 : hour % 12, 2);
        break;
      case Std::kMinute:
        AppendInt(b, c.minute(), 0);
        break;
      case Std::kZeroMinute:
        AppendInt(b, c.minute(), 2);
        break;
      case Std::kSecond:
        AppendInt(b, c.second(), 0);
        break;
      case Std::kZeroSecond:
        AppendInt(b, c.second(), 2);
        break;
      case Std::kPM:
        b += hour >= 12 ? "PM" : "AM";
        break;
      case Std::kpm:
        b += hour >= 12 ? "pm" : "am";
        break;
      case Std::kTZ:
        if (!zone.name.empty()) {
          b += zone.name;
        } else {
          // A nameless zone is written as sign, hours and minutes: an offset of -12600 seconds is
          // -210 minutes and gives "-0330".
          int z = zone.offset / 60;
          b += z < 0 ? '-' : '+';
          z = std::abs(z);
          AppendInt(b, z / 60, 2);
          AppendInt(b, z % 60, 2);
        }
        break;
      case Std::kFracSecond0:
      case Std::kFracSecond9: {
        // Adding 1000000000 keeps the leading zeros: 5 ms gives "1005000000", and three digits
        // after the leading 1 are "005". Digits past the requested count are cut, not rounded, and
        // at most nine exist.
        std::string digits = std::to_string(1000000000 + t.Nanosecond()).substr(1, static_cast<size_t>(ch.digits));
        // The separator is the character right before the digits in the layout.
        const char separator = (ch.prefix.data() + ch.prefix.size())[0];
        // The 9 form drops trailing zeros, so 120 ms under ".999" gives ".12". A zero fraction
        // writes nothing, not even the separator.
        if (ch.std == Std::kFracSecond9) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          if (digits.empty()) break;
        }
        b += separator;
        b += digits;
        break;
      }
      default:
        if (IsTZ(ch.std)) {
          const bool iso = ch.std <= Std::kISO8601ColonSecondsTZ;
          // Only the "Z" forms shorten a zero offset; the numeric forms go on and write "+00",
          // "+0000" or the like.
          if (iso && zone.offset == 0) {
            b += 'Z';
            break;
          }
          // Works in whole minutes: 19800 seconds is 330 minutes, giving hour 5 and minute 30. The
          // short forms write only the hour.
          int z = zone.offset / 60;
          int abs_offset = zone.offset;
          if (z < 0) {
            b += '-';
            z = -z;
            abs_offset = -abs_offset;
          } else {
            b += '+';
          }
          AppendInt(b, z / 60, 2);
          const bool colon = ch.std == Std::kISO8601ColonTZ || ch.std == Std::kNumColonTZ ||
                             ch.std == Std::kISO8601ColonSecondsTZ || ch.std == Std::kNumColonSecondsTZ;
          const bool short_tz = ch.std == Std::kNumShortTZ || ch.std == Std::kISO8601ShortTZ;
          if (colon) b += ':';
          if (!short_tz) AppendInt(b, z % 60, 2);
          if (ch.std == Std::kISO8601SecondsTZ || ch.std == Std::kNumSecondsTZ || ch.std == Std::kISO8601ColonSecondsTZ ||
              ch.std == Std::kNumColonSecondsTZ) {
            if (ch.std == Std::kISO8601ColonSecondsTZ || ch.std == Std::kNumColonSecondsTZ) b += ':';
            AppendInt(b, abs_offset % 60, 2);
          }
        }
        break;
    }
  }
  return b;
}

// ---- Parsing ----

namespace {

// Takes two digits whenever two are there, so "123" yields 12 and leaves "3"; fixed refuses a
// single digit. On failure neither s nor *out changes, which keeps the range checks in ParseLayout
// from firing on a failed read.
bool Getnum(std::string_view& s, bool fixed, int* out) {
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    *out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  *out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Matches a table name at the start of v, ignoring ASCII case, and consumes it. Only the name's
// own length counts: with the short table "March" matches "Mar" and leaves "ch" for the next step
// to refuse. On failure v and *idx are unchanged.
template <size_t N>
bool LookupName(const std::array<std::string_view, N>& tab, std::string_view& v, int* idx) {
  for (size_t i = 0; i < N; ++i) {
    const std::string_view name = tab[i];
    if (v.size() < name.size()) continue;
    bool eq = true;
    for (size_t k = 0; k < name.size() && eq; ++k) {
      char a = v[k], b = name[k];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      eq = a == b;
    }
    if (eq) {
      *idx = static_cast<int>(i);
      v.remove_prefix(name.size());
      return true;
    }
  }
  return false;
}

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Matches the literal prefix at the start of value.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A run of spaces in the layout matches a run of one or more in the value, whatever the
      // lengths, and also matches when the value has ended.
      if (!value.empty() && value[0] != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Length of a zone abbreviation at the start of value, 0 when there is none.
size_t ParseSignedOffset(std::string_view value) {
  // What is measured here is a sign with an hour number from 0 to 23: "+3" gives 2 and "-03" gives
  // 3, while "+24" and "+0330" give 0. Stopping after nine digits keeps x small.
  if (value.empty() || (value[0] != '+' && value[0] != '-')) return 0;
  size_t i = 1;
  int64_t x = 0;
  while (i < value.size() && IsDigitAt(value, i) && i < 10) {
    x = x * 10 + (value[i] - '0');
    ++i;
  }
  if (i == 1 || x > 23) return 0;
  return i;
}

// The value must already be known to start with "GMT". "GMT+3" gives 5; for "GMT+24" only the
// three letters count and the rest is left for the caller.
size_t ParseGMT(std::string_view value) {
  value.remove_prefix(3);
  if (value.empty()) return 3;
  return 3 + ParseSignedOffset(value);
}

// Judges an abbreviation by its shape alone; whether the location knows it is decided later
// through Location::LookupName. *n is meaningful only when the result is true.
bool ParseTimeZone(std::string_view value, size_t* n) {
  if (value.size() < 3) return false;
  // These two contain a lower-case letter, so the count of capitals below would miss them.
  if (value.size() >= 4 && (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST")) {
    *n = 4;
    return true;
  }
  if (value.substr(0, 3) == "GMT") {
    *n = ParseGMT(value);
    return true;
  }
  if (value[0] == '+' || value[0] == '-') {
    *n = ParseSignedOffset(value);
    return *n > 0;
  }
  // Counts up to six although five is the longest accepted run, so that a longer word is refused
  // instead of being cut to five letters. Four and five letters need a final "T", with "WITA" as
  // the exception; three capitals always pass.
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 5:
      if (value[4] == 'T') {
        *n = 5;
        return true;
      }
      return false;
    case 4:
      if (value[3] == 'T' || value.substr(0, 4) == "WITA") {
        *n = 4;
        return true;
      }
      return false;
    case 3:
      *n = 3;
      return true;
    default:
      return false;
  }
}

// Reads the separator and digits of a fraction (at most 9 digits count).
bool ParseNanoseconds(std::string_view value, size_t nbytes, int32_t* ns, std::string* range_err) {
  if (value.empty() || !CommaOrPeriod(value[0])) return false;
  // nbytes includes the separator, so 10 means nine digits. Further digits are dropped without
  // rounding.
  if (nbytes > 10) nbytes = 10;
  int64_t x = 0;
  for (size_t i = 1; i < nbytes; ++i) {
    if (!IsDigitAt(value, i)) return false;
    x = x * 10 + (value[i] - '0');
  }
  // Scales to nanoseconds by the digits that are absent: ".25" has nbytes 3 and x = 25, and seven
  // multiplications by ten give 250000000.
  for (size_t i = nbytes; i < 10; ++i) x *= 10;
  if (x < 0 || x >= 1000000000) {
    *range_err = "fractional second";
    return true;
  }
  *ns = static_cast<int32_t>(x);
  return true;
}

// month must be 1 to 12. Year 0, which ParseLayout uses when the layout has no year, counts as a
// leap year, so February 29 is accepted there.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// Copies the views into the error, which may outlive the caller's buffers. An empty message
// selects the "cannot parse" wording in ParseError::Message.
Error NewParseError(std::string_view layout, std::string_view value, std::string_view layout_elem, std::string_view value_elem,
                    std::string message) {
  return MakeError<ParseError>(std::string(layout), std::string(value), std::string(layout_elem), std::string(value_elem),
                               std::move(message));
}

}  // namespace

// Each round matches the literal text before an element, then reads that element from the front of
// value; the first failure ends the parse. If an element occurs twice, the later reading wins.
Result<Time> ParseLayout(std::string_view layout, std::string_view value, const Location& loc) {
  // The loop shortens layout and value as it goes, so the originals are kept for error messages.
  const std::string_view alayout = layout;
  const std::string_view avalue = value;
  std::string range_err;
  bool am_set = false;
  bool pm_set = false;
  int64_t year = 0;
  // -1 marks a month or day the layout did not name, later turned into 1. It keeps an absent day
  // apart from a "0" in the value, which must fail.
  int month = -1;
  int day = -1;
  int hour = 0;
  int min = 0;
  int sec = 0;
  int32_t nsec = 0;
  bool z_utc = false;
  bool has_offset = false;
  int32_t zone_offset = 0;
  std::string_view zone_name;

  for (;;) {
    const Chunk ch = NextStdChunk(layout);
    const std::string_view stdstr = layout.substr(ch.prefix.size(), layout.size() - ch.prefix.size() - ch.suffix.size());
    // Skip consumes what matches even when it fails, so the value reported starts at the point of
    // the mismatch.
    if (!Skip(value, ch.prefix)) return NewParseError(alayout, avalue, ch.prefix, value, "");
    if (ch.std == Std::kNone) {
      if (!value.empty()) return NewParseError(alayout, avalue, "", value, ": extra text: " + text::Quote(value));
      break;
    }
    layout = ch.suffix;
    // Cases may consume input before they fail; this keeps the element's starting point for the
    // error.
    const std::string_view hold = value;
    bool ok = true;
    int n = 0;
    switch (ch.std) {
      case Std::kYear:
        if (value.size() < 2 || !IsDigitAt(value, 0) || !IsDigitAt(value, 1)) {
          ok = false;
          break;
        }
        year = (value[0] - '0') * 10 + (value[1] - '0');
        value.remove_prefix(2);
        // Two digits from 69 to 99 mean 1969 to 1999, and 00 to 68 mean 2000 to 2068.
        year += year >= 69 ? 1900 : 2000;
        break;
      case Std::kLongYear:
        if (value.size() < 4 || !IsDigitAt(value, 0) || !IsDigitAt(value, 1) || !IsDigitAt(value, 2) || !IsDigitAt(value, 3)) {
          ok = false;
          break;
        }
        year = (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 + (value[3] - '0');
        value.remove_prefix(4);
        break;
      case Std::kMonth:
        ok = LookupName(kShortMonthNames, value, &month);
        // Turns the table index, which starts at 0, into a month number from 1.
        ++month;
        break;
      case Std::kLongMonth:
        ok = LookupName(kLongMonthNames, value, &month);
        ++month;
        break;
      case Std::kNumMonth:
      case Std::kZeroMonth:
      case Std::kUnderMonth:
        if (ch.std == Std::kUnderMonth && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = Getnum(value, ch.std == Std::kZeroMonth, &month);
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      case Std::kWeekDay:
        // The weekday only has to be a valid name. Its index is not used afterwards, so it is not
        // compared with the date.
        ok = LookupName(kShortDayNames, value, &n);
        break;
      case Std::kLongWeekDay:
        ok = LookupName(kLongDayNames, value, &n);
        break;
      case Std::kDay:
      case Std::kUnderDay:
      case Std::kZeroDay:
        if (ch.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // The day's range is checked after the loop, because month and year may still follow.
        ok = Getnum(value, ch.std == Std::kZeroDay, &day);
        break;
      case Std::kHour:
        ok = Getnum(value, false, &hour);
        if (hour < 0 || hour >= 24) range_err = "hour";
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        ok = Getnum(value, ch.std == Std::kZeroHour12, &hour);
        if (hour < 0 || hour > 12) range_err = "hour";
        break;
      case Std::kMinute:
      case Std::kZeroMinute:
        ok = Getnum(value, ch.std == Std::kZeroMinute, &min);
        if (min < 0 || min >= 60) range_err = "minute";
        break;
      case Std::kSecond:
      case Std::kZeroSecond: {
        ok = Getnum(value, ch.std == Std::kZeroSecond, &sec);
        if (!ok) break;
        if (sec < 0 || sec >= 60) {
          range_err = "second";
          break;
        }
        // A fraction in the value that the layout does not name is read here.
        if (value.size() >= 2 && CommaOrPeriod(value[0]) && IsDigitAt(value, 1)) {
          const Std next = NextStdChunk(layout).std;
          // If the next element is a fraction, it is left for that element to read. Otherwise
          // layout "05" accepts "05.25" and sets 250000000 ns.
          if (next == Std::kFracSecond0 || next == Std::kFracSecond9) break;
          size_t k = 2;
          while (k < value.size() && IsDigitAt(value, k)) ++k;
          ok = ParseNanoseconds(value, k, &nsec, &range_err);
          value.remove_prefix(k);
        }
        break;
      }
      case Std::kPM:
      case Std::kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        const std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        const bool upper = ch.std == Std::kPM;
        // Only a flag is set, as the hour may come later in the layout. The case must match that
        // of the layout element.
        if (p == (upper ? "PM" : "pm")) {
          pm_set = true;
        } else if (p == (upper ? "AM" : "am")) {
          am_set = true;
        } else {
          ok = false;
        }
        break;
      }
      case Std::kTZ: {
        // Tested before ParseTimeZone, which would otherwise take "UTC" as an ordinary
        // three-letter name to be looked up in loc.
        if (value.substr(0, 3) == "UTC") {
          z_utc = true;
          value.remove_prefix(3);
          break;
        }
        size_t len = 0;
        if (!ParseTimeZone(value, &len)) {
          ok = false;
          break;
        }
        zone_name = value.substr(0, len);
        value.remove_prefix(len);
        break;
      }
      case Std::kFracSecond0: {
        // One separator plus the exact number of digits: ".000" takes four bytes, and a fourth
        // digit in the value is left over for the next step to refuse.
        const size_t ndigit = 1 + static_cast<size_t>(ch.digits);
        if (value.size() < ndigit) {
          ok = false;
          break;
        }
        ok = ParseNanoseconds(value, ndigit, &nsec, &range_err);
        value.remove_prefix(ndigit);
        break;
      }
      case Std::kFracSecond9: {
        // The 9 form is optional in the value: without a fraction nothing is consumed and parsing
        // goes on.
        if (value.size() < 2 || !CommaOrPeriod(value[0]) || !IsDigitAt(value, 1)) break;  // no fraction
        size_t i = 0;
        while (i + 1 < value.size() && IsDigitAt(value, i + 1)) ++i;
        ok = ParseNanoseconds(value, 1 + i, &nsec, &range_err);
        value.remove_prefix(1 + i);
        break;
      }
      default: {
        // Offsets.
        const bool iso = ch.std <= Std::kISO8601ColonSecondsTZ;
        if (iso && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          z_utc = true;
          break;
        }
        // Seconds default to "00" so that the shared Getnum check below also passes for forms
        // without seconds.
        std::string_view sign, hh, mm, ss = "00";
        const bool colon = ch.std == Std::kISO8601ColonTZ || ch.std == Std::kNumColonTZ;
        const bool short_tz = ch.std == Std::kNumShortTZ || ch.std == Std::kISO8601ShortTZ;
        const bool colon_secs = ch.std == Std::kISO8601ColonSecondsTZ || ch.std == Std::kNumColonSecondsTZ;
        const bool secs = ch.std == Std::kISO8601SecondsTZ || ch.std == Std::kNumSecondsTZ;
        size_t used = 0;
        if (colon) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2), used = 6;
        } else if (short_tz) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00", used = 3;
        } else if (colon_secs) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2), ss = value.substr(7, 2), used = 9;
        } else if (secs) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2), ss = value.substr(5, 2), used = 7;
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2), used = 5;
        }
        value.remove_prefix(used);
        int hr = 0, mi = 0, se = 0;
        ok = Getnum(hh, true, &hr) && Getnum(mm, true, &mi) && Getnum(ss, true, &se);
        if (hr > 24) range_err = "time zone offset hour";
        if (mi > 60) range_err = "time zone offset minute";
        if (se > 60) range_err = "time zone offset second";
        // "-03:30" gives (3 * 60 + 30) * 60 = 12600, negated below for the minus sign.
        zone_offset = (hr * 60 + mi) * 60 + se;
        has_offset = true;
        if (sign[0] == '-') {
          zone_offset = -zone_offset;
        } else if (sign[0] != '+') {
          ok = false;
        }
        break;
      }
    }
    // A range error goes first and shows the value after the element; a mismatch shows it from the
    // element's start.
    if (!range_err.empty()) return NewParseError(alayout, avalue, stdstr, value, ": " + range_err + " out of range");
    if (!ok) return NewParseError(alayout, avalue, stdstr, hold, "");
  }
  // Done after the loop so that the marker may stand before the hour. 1 PM becomes 13, 12 PM stays
  // 12 and 12 AM becomes 0.
  if (pm_set && hour < 12) {
    hour += 12;
  } else if (am_set && hour == 12) {
    hour = 0;
  }
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  // Must come before Time::Date, which would silently turn April 31 into May 1.
  if (day < 1 || day > DaysIn(month, year)) return NewParseError(alayout, avalue, "", value, ": day out of range");

  if (z_utc) return Time::Date(year, month, day, hour, min, sec, nsec, Location::UTC());
  if (has_offset) {
    // The fields are wall-clock time at the given offset, so subtracting it yields the instant:
    // 12:00 with +02:00 is 10:00 UTC.
    Time t = Time::Date(year, month, day, hour, min, sec, nsec, Location::UTC()).Add(std::chrono::seconds(-zone_offset));
    // The given location when it has that offset (and name) then; otherwise a fixed zone.
    const Location::Zone z = loc.Lookup(t.Unix());
    if (z.offset == zone_offset && (zone_name.empty() || z.name == zone_name)) return t.In(loc);
    return t.In(Location::Fixed(std::string(zone_name), zone_offset));
  }
  if (!zone_name.empty()) {
    Time t = Time::Date(year, month, day, hour, min, sec, nsec, Location::UTC());
    int32_t offset = 0;
    // t still holds the wall clock read as UTC, which is the form Location::LookupName expects;
    // only then is the offset taken off.
    if (loc.LookupName(zone_name, t.Unix(), &offset)) return t.Add(std::chrono::seconds(-offset)).In(loc);
    // An unknown abbreviation: offset 0, except GMT+h.
    if (zone_name.size() > 3 && zone_name.substr(0, 3) == "GMT") {
      const std::string_view digits = zone_name.substr(3);
      // ParseTimeZone has already limited the text after "GMT" to a sign and an hour up to 23, so
      // "GMT+3" gives 3 * 3600 = 10800.
      offset = static_cast<int32_t>(std::atoi(std::string(digits).c_str())) * 3600;
    }
    return t.Add(std::chrono::seconds(-offset)).In(Location::Fixed(std::string(zone_name), offset));
  }
  // With no zone in the value, the fields are taken as wall-clock time in loc.
  return Time::Date(year, month, day, hour, min, sec, nsec, loc);
}

}  // namespace kes::timeutils
