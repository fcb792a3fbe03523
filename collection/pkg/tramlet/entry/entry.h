// The log entry of the log pipeline: two timestamps, a body of any shape, attribute and resource
// maps, severity, trace context and a scope name; with its pool, the severity scale, the field
// selectors (field.h) and the typed reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "collection/internal/coreinternal/timeutils/time_layout.h"
#include "collection/pkg/tramlet/entry/value.h"
#include "core/base/error.h"

namespace kes::tramlet::entry {

// Severity number 0 to 24.
using Severity = int32_t;
inline constexpr Severity kDefault = 0;
inline constexpr Severity kTrace = 1;
inline constexpr Severity kDebug = 5;
inline constexpr Severity kInfo = 9;
inline constexpr Severity kWarn = 13;
inline constexpr Severity kError = 17;
inline constexpr Severity kFatal = 21;
// "DEFAULT", "TRACE", "TRACE2", ... "FATAL4"; another number as its decimal text.
std::string SeverityString(Severity s);

class Field;

struct Entry {
  timeutils::Time ObservedTimestamp;
  timeutils::Time Timestamp;  // the zero time means unset
  Value Body;
  std::optional<Map> Attributes;
  std::optional<Map> Resource;
  std::string SeverityText;
  std::optional<std::string> SpanID;
  std::optional<std::string> TraceID;
  std::optional<std::string> TraceFlags;
  entry::Severity Severity = 0;
  std::string ScopeName;

  void AddAttribute(std::string key, std::string value);
  void AddResourceKey(std::string key, std::string value);

  bool Get(const Field& f, Value* out) const;
  Error Set(const Field& f, Value v);
  bool Delete(const Field& f, Value* removed = nullptr);

  // Typed reads of a selected value (see the Read* functions below).
  Error Read(const Field& f, std::string* dst) const;
  Error Read(const Field& f, Value* dst) const;
  Error Read(const Field& f, Map* dst) const;
  Error Read(const Field& f, StringMap* dst) const;

  // A new entry from the pool holding a copy of this one that shares nothing changeable with it.
  Entry* Copy() const;

  // The entry as JSON, keys as the entry's JSON form names them, empty members left out as that
  // form says.
  std::string MarshalJSON() const;
  // Reads the JSON form back: numbers come back as float64, objects as maps, arrays as lists
  // (the JSON reader's kinds). Fails on text that is not a JSON object or on members of the wrong
  // kind; keys of no member are ignored.
  Error UnmarshalJSON(std::string_view json);
};

bool IsZeroTime(const timeutils::Time& t);

// The clock New reads; tests replace it.
using TimeNowFunc = std::function<timeutils::Time()>;
void SetTimeNow(TimeNowFunc f);  // null restores the system clock

// An entry from the pool, every field reset, ObservedTimestamp now.
Entry* New();
// Gives the entry back to the pool; the caller must not touch it afterwards.
void Put(Entry* e);

}  // namespace kes::tramlet::entry
