// Time parsing: one field of an entry turned into its Timestamp by a strptime layout, a native
// (reference-time) layout, an epoch number in seven units, or a value that already is a time.
// Layouts, zones and the year completion come from the shared time utilities.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "collection/internal/coreinternal/timeutils/timeutils.h"
#include "collection/pkg/tramlet/entry/field.h"
#include "core/base/clock.h"
#include "core/confmap/conf.h"
#include "core/confmap/decode.h"

namespace kes::tramlet::helper {

inline constexpr std::string_view kStrptimeKey = "strptime";
inline constexpr std::string_view kGotimeKey = "gotime";
inline constexpr std::string_view kEpochKey = "epoch";
inline constexpr std::string_view kNativeKey = "native";

class TimeParser {
 public:
  std::optional<entry::Field> ParseFrom;
  std::string Layout;
  std::string LayoutType = std::string(kStrptimeKey);
  std::string Location;
  std::map<std::string, std::string> TimeZoneLocations;
  // The clock missing years are completed with (the system clock when null).
  std::shared_ptr<const Clock> clock;

  template <class V>
  void Visit(V& v) {
    v("parse_from", ParseFrom);
    v("layout", Layout);
    v("layout_type", LayoutType);
    v("location", Location);
    v("time_zone_locations", TimeZoneLocations);
  }
  // Decodes the keys (others ignored); an empty layout_type becomes "strptime".
  Error Unmarshal(confmap::Conf& conf);

  bool IsZero() const { return Layout.empty(); }
  // Checks the configuration and loads the zones once; must succeed before Parse.
  Error Validate();
  // Sets the entry's Timestamp; the entry is unchanged on failure.
  Error Parse(entry::Entry* e) const;

 private:
  Error SetLocation();
  Result<timeutils::Time> ParseValue(const entry::Value& v) const;
  const timeutils::Location& ResolveLocation(const entry::Value& v) const;

  std::shared_ptr<timeutils::StrptimeParser> strptimeParser_;
  timeutils::Location location_;
  std::map<std::string, timeutils::Location, std::less<>> locationMap_;
};

TimeParser NewTimeParser();

// The epoch text of a value for a layout ("invalid layout '<l>'", "type T cannot be parsed as a
// time") and its instant ("invalid value '<v>' for layout '<l>'").
Result<std::string> GetEpochStamp(std::string_view layout, const entry::Value& v);
Result<timeutils::Time> ParseEpochTime(std::string_view layout, std::string_view text);

}  // namespace kes::tramlet::helper
