/*
 * Parses text into times by native layouts and builds the strptime parser on top of that.
 * ParseWith tries the layout remembered from an earlier success, then falls back to the search in
 * ctimefmt, with a native parse as the callback. Native parses settle unresolved zone
 * abbreviations first and complete a missing year last; the localized paths translate names in the
 * text before that. The remembered layout is the only state a parser changes, and its mutex guards
 * it.
 */
#include "collection/internal/coreinternal/timeutils/timeutils.h"

#include <re2/re2.h>

#include <optional>
#include <string_view>
#include <variant>

namespace kes::timeutils {
namespace {

// The case numbers are positions in RawValue's list of alternatives, so reordering that list
// changes the names. ValueText calls this after ruling out text and bytes; std::get in the default
// case throws if the value holds anything but std::any.
std::string TypeNameOf(const pcommon::RawValue& v) {
  switch (v.index()) {
    case 0: return "nil";
    case 2: return "int64";
    case 3: return "float64";
    case 4: return "bool";
    case 6: return "map";
    case 7: return "slice";
    default: return std::get<std::any>(v).type().name();
  }
}

// Must accept the same kinds as ValueView: callers that get null from ValueView call error() on
// this result without checking it.
Result<std::string> ValueText(const pcommon::RawValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<pcommon::RawBytes>(&v)) return std::string(b->begin(), b->end());
  return Errorf("type {} cannot be parsed as a time", TypeNameOf(v));
}

// The text or bytes of v without a copy; null for other kinds.
std::optional<std::string_view> ValueView(const pcommon::RawValue& v) {
  // The view points into v, so v has to outlive it.
  if (const auto* s = std::get_if<std::string>(&v)) return std::string_view(*s);
  if (const auto* b = std::get_if<pcommon::RawBytes>(&v)) {
    return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  }
  return std::nullopt;
}

Result<Time> ParseNativeText(std::string_view layout, std::string_view value, const Location& loc) {
  Result<Time> r = ParseLayout(layout, value, loc);
  // A failed parse continues with the zero Time, whose zone is UTC, so the test below returns the
  // failure unchanged.
  const Time t = r.ok() ? r.value() : Time();
  const Location::Zone z = t.Zone();
  // The zone is settled if it has an offset, is UTC, or is what loc itself shows at that instant.
  // "12:00 EST" read in UTC passes none of these: it is a fixed zone EST at offset 0, so EST is
  // loaded and the reparse gives 17:00 UTC.
  if (z.offset != 0 || z.name == "UTC" || z.name == loc.Lookup(t.Unix()).name) return r;
  // An abbreviation that the parse could not resolve and read as offset 0: try the zone of that
  // name.
  Location named;
  if (!Location::Load(z.name, &named)) return Errorf("failed to load location {}: unknown time zone {}", z.name, z.name);
  Result<Time> again = ParseLayout(layout, value, named);
  if (again.ok()) return again;
  return r;
}

Result<Time> ParseNativeTextWithYear(std::string_view layout, std::string_view value, const Location& loc,
                                     const Clock& clock) {
  Result<Time> r = ParseNativeText(layout, value, loc);
  if (!r.ok()) return r;
  return SetTimestampYear(r.value(), clock);
}

}  // namespace


Error ValidateStrptime(std::string_view format) { return ctimefmt::Validate(format); }

Result<std::string> FormatStrptime(std::string_view format, const Time& t) { return ctimefmt::Format(format, t); }

Error ValidateNativeLayout(std::string_view layout) {
  // Matches a run of 9s together with the character before it, so " 999" is reported with its
  // space. A run at the very start of the layout has no such character and passes.
  static const RE2 kBadFraction("([^.,9]9+)");
  std::string m;
  if (RE2::PartialMatch(layout, kBadFraction, &m)) {
    return Errorf("invalid fractional seconds directive: '{}'. must be preceded with '.' or ','", m);
  }
  return Error();
}

Result<std::shared_ptr<StrptimeParser>> NewStrptimeParser(std::string_view format, std::shared_ptr<const Clock> clock) {
  // The StrptimeParser constructor does not check the format, so it has to be checked here.
  if (Error err = ctimefmt::Validate(format)) return err;
  return std::make_shared<StrptimeParser>(std::string(format), std::move(clock));
}

// Copying the pointer keeps the string alive after the lock is released, even if another thread
// replaces the layout meanwhile.
std::shared_ptr<const std::string> StrptimeParser::LoadLast() const {
  std::lock_guard lock(last_mu_);
  return last_layout_;
}

std::string StrptimeParser::LastLayout() const {
  auto l = LoadLast();
  return l ? *l : std::string();
}

Result<Time> StrptimeParser::ParseWith(const ctimefmt::ParseFunc& parse) const {
  if (auto last = LoadLast()) {
    // A failure here only means that the value has another shape; the error reported to the caller
    // comes from the search.
    Result<Time> r = parse(*last);
    if (r.ok()) return r;
  }
  ctimefmt::ParseResult r = ctimefmt::Parse(format_, parse);
  if (r.err) return r.err;
  auto next = std::make_shared<const std::string>(std::move(r.layout));
  {
    std::lock_guard lock(last_mu_);
    // After the swap next holds the former layout, which is therefore released outside the lock.
    // When threads race, the last one wins, which is harmless because the layout is just a first
    // guess.
    last_layout_.swap(next);
  }
  return r.time;
}

Result<Time> StrptimeParser::Parse(const pcommon::RawValue& value, const Location& loc) const {
  const std::optional<std::string_view> text = ValueView(value);
  if (!text.has_value()) return ValueText(value).error();
  // One captured pointer: the function object keeps it inline instead of allocating.
  const struct {
    std::string_view text;
    const Location& loc;
    const Clock& clock;
  } args{*text, loc, *clock_};
  return ParseWith([&args](const std::string& layout) {
    return ParseNativeTextWithYear(layout, args.text, args.loc, args.clock);
  });
}

Result<Time> StrptimeParser::ParseLocalized(const pcommon::RawValue& value, const Location& loc, std::string_view locale) const {
  Result<std::string> text = ValueText(value);
  if (!text.ok()) return text.error();
  // Translation depends on the layout, so it is repeated for each layout tried.
  return ParseWith([&](const std::string& layout) { return ParseLocalizedNativeLayout(layout, text.value(), loc, locale, *clock_);
  });
}

Result<Location> GetLocation(const std::optional<std::string>& location, const std::optional<std::string>& layout) {
  if (location.has_value() && !location->empty()) {
    Location l;
    if (!Location::Load(*location, &l)) return Errorf("failed to load location {}: unknown time zone {}", *location, *location);
    return l;
  }
  // Only a final Z counts: a layout ending in "Z07:00" ends in 0 and gives the local zone.
  if (layout.has_value() && !layout->empty() && layout->back() == 'Z') return Location::UTC();
  return Location::Local();
}

Result<Time> ParseNativeLayout(std::string_view layout, const pcommon::RawValue& value, const Location& loc,
                               const Clock& clock) {
  const std::optional<std::string_view> text = ValueView(value);
  if (!text.has_value()) return ValueText(value).error();
  return ParseNativeTextWithYear(layout, *text, loc, clock);
}

Result<Time> ParseLocalizedNativeLayout(std::string_view layout, const pcommon::RawValue& value, const Location& loc,
                                        std::string_view locale, const Clock& clock) {
  Result<std::string> text = ValueText(value);
  if (!text.ok()) return text.error();
  Result<std::string> translated = TranslateLocalizedNames(layout, text.value(), locale);
  if (!translated.ok()) return translated.error();
  return ParseNativeLayout(layout, pcommon::RawValue(std::move(translated).value()), loc, clock);
}

Time SetTimestampYear(const Time& t, const Clock& clock) {
  if (t.Year() > 0) return t;
  const auto now_tp = clock.Now();
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now_tp.time_since_epoch()).count();
  // The current year is taken in the time's own zone, since zones disagree around New Year: 23:30
  // UTC on December 31 is already January in Berlin.
  const Time now = Time::FromUnixNano(now_ns, t.Loc());
  const cctz::civil_second c = t.Civil();
  // Rebuilding from the civil fields makes the zone apply its offset for the new year. February 29
  // becomes March 1 when the current year is a common year.
  Time candidate = Time::Date(now.Year(), c.month(), c.day(), c.hour(), c.minute(), c.second(), t.Nanosecond(), t.Loc());
  // With now at 2024-01-02, December 30 would land in late 2024, past the limit of January 9, so
  // it becomes 2023. A time exactly 7 days ahead keeps the current year.
  if (candidate.After(now.Add(std::chrono::hours(24 * 7)))) return candidate.AddYears(-1);
  return candidate;
}

}  // namespace kes::timeutils
