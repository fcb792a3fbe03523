// The JSON and console encoders.
#pragma once

#include <memory>
#include <string>

#include "core/log/core.h"

namespace kes::log {

enum class TimeEncoding : uint8_t {
  kISO8601,      // 2006-01-02T15:04:05.000Z0700
  kRFC3339Nano,  // 2006-01-02T15:04:05.999999999Z07:00
  kEpoch,        // seconds as a float
  kEpochMillis,  // milliseconds as a float
  kEpochNanos,   // nanoseconds as an integer
};

enum class LevelEncoding : uint8_t { kLowercase, kCapital };

// Keys of the entry's own parts; an empty key leaves that part out.
struct EncoderConfig {
  std::string message_key = "msg";
  std::string level_key = "level";
  std::string time_key = "ts";
  std::string name_key = "logger";
  // Written only for entries that carry a caller or a stack trace.
  std::string caller_key = "caller";
  std::string function_key;
  std::string stacktrace_key = "stacktrace";
  std::string line_ending = "\n";
  TimeEncoding time_encoding = TimeEncoding::kISO8601;
  LevelEncoding level_encoding = LevelEncoding::kLowercase;
  // Time zone of the written times: UTC (default) or the local zone.
  bool local_time = false;
};

// The configuration of production loggers: keys "ts", "level", "logger", "msg", epoch seconds.
EncoderConfig ProductionEncoderConfig();
// The configuration of development loggers: keys "T", "L", "N", "C", "M", "S", ISO 8601 times,
// capital levels.
EncoderConfig DevelopmentEncoderConfig();

// One JSON object per entry: level, time, name, caller, function, message, then context fields,
// entry fields and the stack trace.
std::unique_ptr<Encoder> NewJSONEncoder(EncoderConfig cfg);
// Tab-separated time, level, name, caller, function and message, then the fields as one JSON
// object (omitted when there are none); a stack trace follows on the next lines.
std::unique_ptr<Encoder> NewConsoleEncoder(EncoderConfig cfg);

}  // namespace kes::log
