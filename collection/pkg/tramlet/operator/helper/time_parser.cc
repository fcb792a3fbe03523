/*
 * Turns the value of one field into an entry's timestamp, by the rules of the configured layout
 * type. Validate has to run before parsing: it checks the layout, creates the strptime parser and
 * loads the time zones that ParseValue reads later. Parse fetches the field and ParseValue picks
 * the branch. The strptime and gotime branches convert the value with ToRaw and choose a zone with
 * ResolveLocation, while the epoch branch goes through text in GetEpochStamp to whole nanoseconds
 * in ParseEpochTime.
 */
#include "collection/pkg/tramlet/operator/helper/time_parser.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>

#include "collection/pkg/tramlet/tramleterrors/agent_error.h"
#include "core/base/text.h"

namespace kes::tramlet::helper {

TimeParser NewTimeParser() { return TimeParser(); }

Error TimeParser::Unmarshal(confmap::Conf& conf) {
  if (Error err = conf.Unmarshal(*this, confmap::WithIgnoreUnused())) return err;
  // Done after decoding, so a layout type written as an empty string ends up as strptime too.
  if (LayoutType.empty()) LayoutType = std::string(kStrptimeKey);
  return Error();
}

// Not only a check: it also fills strptimeParser_, location_ and locationMap_. The native and
// epoch types return early and leave the zones unset, which works because their branches in
// ParseValue never ask for one.
Error TimeParser::Validate() {
  if (!ParseFrom) return NewError("missing required parameter 'parse_from'");
  if (Layout.empty() && LayoutType != kNativeKey) {
    return NewError("missing required configuration parameter `layout`");
  }
  std::string_view directive;
  if (LayoutType == kNativeKey) {
    return Error();
  } else if (LayoutType == kGotimeKey) {
    if (Error err = timeutils::ValidateNativeLayout(Layout)) return Wrap(err, "invalid gotime layout");
    // Remembers how this layout type spells a zone abbreviation, for the check on
    // time_zone_locations at the end.
    directive = "MST";
  } else if (LayoutType == kStrptimeKey) {
    auto p = timeutils::NewStrptimeParser(Layout, clock);
    if (!p.ok()) return Wrap(p.error(), "invalid strptime layout");
    strptimeParser_ = std::move(p).value();
    directive = "%Z";
  } else if (LayoutType == kEpochKey) {
    if (Layout == "s" || Layout == "ms" || Layout == "us" || Layout == "ns" || Layout == "s.ms" ||
        Layout == "s.us" || Layout == "s.ns") {
      return Error();
    }
    return tramleterrors::NewError("invalid `layout` for `epoch` type",
                                   "specify 's', 'ms', 'us', 'ns', 's.ms', 's.us', or 's.ns'");
  } else {
    return tramleterrors::NewError(fmt::format("unsupported layout_type {}", LayoutType),
                                   "valid values are 'strptime', 'gotime', and 'epoch'");
  }
  if (Error err = SetLocation()) return Wrap(err, "invalid 'location'");
  // The abbreviation map is of use only if the layout reads an abbreviation. A map with EST and
  // the layout "%H:%M" is therefore refused, while "%H:%M %Z" passes.
  if (!TimeZoneLocations.empty() && Layout.find(directive) == std::string::npos) {
    return Errorf(
        "'time_zone_locations' requires the layout to contain a timezone abbreviation directive (%Z for strptime "
        "/ MST for gotime), but layout {} has none",
        text::Quote(Layout));
  }
  return Error();
}

Error TimeParser::SetLocation() {
  if (!Location.empty()) {
    auto loc = timeutils::GetLocation(Location, Layout);
    if (!loc.ok()) return loc.error();  // "failed to load location <name>: <cause>"
    location_ = std::move(loc).value();
  } else {
    // Without a configured location only the last character of the layout decides: "%H:%M:%SZ" is
    // read as UTC and "%H:%M:%S" as local time.
    location_ = (!Layout.empty() && Layout.back() == 'Z') ? timeutils::Location::UTC() : timeutils::Location::Local();
  }
  // Cleared first so that a second Validate does not keep zones from the earlier configuration;
  // emplace would not replace an existing abbreviation.
  locationMap_.clear();
  for (const auto& [abbr, zone] : TimeZoneLocations) {
    timeutils::Location loc;
    // The empty name is refused explicitly, before Load is asked, so an abbreviation cannot be
    // left without a zone.
    if (zone.empty() || !timeutils::Location::Load(zone, &loc)) {
      return Errorf("invalid time_zone_locations entry {}: failed to load location {}: unknown time zone {}",
                    text::Quote(abbr), text::Quote(zone), zone);
    }
    locationMap_.emplace(abbr, std::move(loc));
  }
  return Error();
}

// Picks the zone for one value. The returned reference points into this parser, so it must not
// outlive the parser or a new call of SetLocation.
const timeutils::Location& TimeParser::ResolveLocation(const entry::Value& v) const {
  if (locationMap_.empty() || !v.IsString()) return location_;
  static const RE2 kAbbr(R"((\b[A-Z]{2,5}\b))");
  re2::StringPiece input(v.AsString());
  re2::StringPiece m;
  // Tries each upper-case word of two to five letters from left to right and takes the first one
  // in the map. With only EST mapped, "10:00 UTC EST" skips UTC and uses the zone of EST. If none
  // is mapped, the general location applies.
  while (RE2::FindAndConsume(&input, kAbbr, &m)) {
    auto it = locationMap_.find(std::string_view(m.data(), m.size()));
    if (it != locationMap_.end()) return it->second;
  }
  return location_;
}

namespace {

// Converts an entry value to the form the layout parsers take. Both float widths become a double,
// nil becomes an empty value, and kinds without a case of their own, apart from integers, are
// passed as formatted text.
pcommon::RawValue ToRaw(const entry::Value& v) {
  switch (v.kind()) {
    case entry::Kind::kString:
      return pcommon::RawValue(v.AsString());
    case entry::Kind::kBytes:
      return pcommon::RawValue(pcommon::RawBytes(v.AsBytes().begin(), v.AsBytes().end()));
    case entry::Kind::kBool:
      return pcommon::RawValue(v.AsBool());
    case entry::Kind::kFloat32:
    case entry::Kind::kFloat64:
      return pcommon::RawValue(v.FloatValue());
    case entry::Kind::kNil:
      return pcommon::RawValue();
    default:
      if (v.IsSignedInteger() || v.IsUnsignedInteger()) return pcommon::RawValue(v.SignedValue());
      return pcommon::RawValue(std::string(entry::FormatValue(v)));
  }
}

// A parser without a clock of its own uses the system clock; setting one lets a caller control the
// current time.
const Clock& ClockOf(const std::shared_ptr<const Clock>& c) { return c != nullptr ? *c : *SystemClock(); }

}  // namespace

// Brings a value into the text form that ParseEpochTime reads for the same layout: plain digits
// for whole units, "seconds.fraction" for split ones. Strings and bytes pass through unchanged and
// are checked only there.
Result<std::string> GetEpochStamp(std::string_view layout, const entry::Value& v) {
  const bool whole = layout == "s" || layout == "ms" || layout == "us" || layout == "ns";
  const bool split = layout == "s.ms" || layout == "s.us" || layout == "s.ns";
  switch (v.kind()) {
    case entry::Kind::kString:
      return v.AsString();
    case entry::Kind::kBytes:
      return v.AsBytes();
    case entry::Kind::kInt64:
    case entry::Kind::kInt:
    case entry::Kind::kInt32:
    case entry::Kind::kUint32:
    case entry::Kind::kUint64: {
      // Unsigned 64-bit values are printed from the unsigned accessor, since those above the int64
      // maximum would come out wrong as signed.
      std::string digits = v.kind() == entry::Kind::kUint64 ? std::to_string(v.UnsignedValue())
                                                            : std::to_string(v.SignedValue());
      if (whole) return digits;
      // A split layout requires a dot, so the integer 1700000000 becomes "1700000000.0" with a
      // zero fraction.
      if (split) return digits + ".0";
      return Errorf("invalid layout '{}'", layout);
    }
    case entry::Kind::kFloat64: {
      const double d = v.FloatValue();
      // Truncated before formatting because the format alone would round: 1.9 has to give "1", not
      // "2".
      if (whole) return fmt::format("{:.0f}", std::trunc(d));
      // The number of decimals matches the unit, so the digits after the dot count whole units:
      // 1.5 becomes "1.500", which is read back as 500 milliseconds.
      if (layout == "s.ms") return fmt::format("{:.3f}", d);
      if (layout == "s.us") return fmt::format("{:.6f}", d);
      if (layout == "s.ns") return fmt::format("{:.9f}", d);
      return Errorf("invalid layout '{}'", layout);
    }
    default:
      return Errorf("type {} cannot be parsed as a time", entry::TypeName(v));
  }
}

Result<timeutils::Time> ParseEpochTime(std::string_view layout, std::string_view text) {
  auto invalid = [&] { return Errorf("invalid value '{}' for layout '{}'", text, layout); };
  // 128 bits are needed because seconds times 1,000,000,000 leaves the int64 range from about 9.2
  // billion seconds on.
  __int128 ns = 0;
  if (layout == "s" || layout == "ms" || layout == "us" || layout == "ns") {
    auto n = text::ParseInt<int64_t>(text);
    if (!n.ok()) return invalid();
    const int64_t unit = layout == "s" ? 1'000'000'000 : layout == "ms" ? 1'000'000 : layout == "us" ? 1'000 : 1;
    ns = static_cast<__int128>(n.value()) * unit;
  } else if (layout == "s.ms" || layout == "s.us" || layout == "s.ns") {
    const size_t dot = text.find('.');
    // Exactly one dot is accepted: "12" and "1.2.3" are both invalid for a split layout.
    if (dot == std::string_view::npos || text.find('.', dot + 1) != std::string_view::npos) return invalid();
    auto a = text::ParseInt<int64_t>(text.substr(0, dot));
    auto b = text::ParseInt<int64_t>(text.substr(dot + 1));
    if (!a.ok() || !b.ok()) return invalid();
    const int64_t unit = layout == "s.ms" ? 1'000'000 : layout == "s.us" ? 1'000 : 1;
    ns = static_cast<__int128>(a.value()) * 1'000'000'000 + static_cast<__int128>(b.value()) * unit;
  } else {
    return Errorf("invalid layout '{}'", layout);
  }
  __int128 sec = ns / 1'000'000'000;
  __int128 rem = ns % 1'000'000'000;
  // Division truncates toward zero, but the nanosecond part must not be negative. For -1500 ms it
  // yields -1 s and -500,000,000 ns, which is turned into -2 s and +500,000,000 ns.
  if (rem < 0) {
    rem += 1'000'000'000;
    sec -= 1;
  }
  return timeutils::Time(static_cast<int64_t>(sec), static_cast<int32_t>(rem), timeutils::Location::Local());
}

Result<timeutils::Time> TimeParser::ParseValue(const entry::Value& v) const {
  if (LayoutType == kGotimeKey) {
    return timeutils::ParseNativeLayout(Layout, ToRaw(v), ResolveLocation(v), ClockOf(clock));
  }
  if (LayoutType == kStrptimeKey) {
    // Validate creates this parser, so the check turns a skipped Validate into an error instead of
    // a null dereference.
    if (strptimeParser_ == nullptr) return NewError("time parser used before Validate");
    return strptimeParser_->Parse(ToRaw(v), ResolveLocation(v));
  }
  if (LayoutType == kEpochKey) {
    auto stamp = GetEpochStamp(Layout, v);
    if (!stamp.ok()) return stamp.error();
    auto t = ParseEpochTime(Layout, stamp.value());
    if (!t.ok()) return t.error();
    return timeutils::SetTimestampYear(t.value(), ClockOf(clock));
  }
  if (LayoutType == kNativeKey) {
    // This type does no text parsing, so even a well-formed date string is refused here.
    if (v.kind() != entry::Kind::kTime) {
      return Errorf("value {} of type {} is not a point in time", entry::FormatValue(v), entry::TypeName(v));
    }
    return timeutils::SetTimestampYear(v.AsTime(), ClockOf(clock));
  }
  return Errorf("unsupported layout type: {}", LayoutType);
}

Error TimeParser::Parse(entry::Entry* e) const {
  entry::Value v;
  // An unset parse_from and a field missing from the entry give the same error; in the first case
  // the reported path is empty.
  if (!ParseFrom || !ParseFrom->Get(*e, &v)) {
    return tramleterrors::NewError("log entry does not have the expected parse_from field",
                                   "ensure that all entries forwarded to this parser contain the parse_from field",
                                   {"parse_from", ParseFrom ? ParseFrom->String() : std::string()});
  }
  auto t = ParseValue(v);
  if (!t.ok()) return t.error();
  // Reached only after a successful parse, so an entry that fails keeps the timestamp it had.
  e->Timestamp = std::move(t).value();
  return Error();
}

}  // namespace kes::tramlet::helper
