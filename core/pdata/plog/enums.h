// Severity numbers and log-record flags.
#pragma once

#include <cstdint>
#include <string_view>

namespace kes::plog {

// The normalised severity of a log record. Any other value can be stored and read back.
enum SeverityNumber : int32_t {
  SeverityNumberUnspecified = 0,
  SeverityNumberTrace = 1,
  SeverityNumberTrace2 = 2,
  SeverityNumberTrace3 = 3,
  SeverityNumberTrace4 = 4,
  SeverityNumberDebug = 5,
  SeverityNumberDebug2 = 6,
  SeverityNumberDebug3 = 7,
  SeverityNumberDebug4 = 8,
  SeverityNumberInfo = 9,
  SeverityNumberInfo2 = 10,
  SeverityNumberInfo3 = 11,
  SeverityNumberInfo4 = 12,
  SeverityNumberWarn = 13,
  SeverityNumberWarn2 = 14,
  SeverityNumberWarn3 = 15,
  SeverityNumberWarn4 = 16,
  SeverityNumberError = 17,
  SeverityNumberError2 = 18,
  SeverityNumberError3 = 19,
  SeverityNumberError4 = 20,
  SeverityNumberFatal = 21,
  SeverityNumberFatal2 = 22,
  SeverityNumberFatal3 = 23,
  SeverityNumberFatal4 = 24,
};

// "Unspecified", "Trace", "Trace2", ...; the empty text for other values.
std::string_view String(SeverityNumber n);

// The flags word of a log record; bit 0 is the sampled flag.
class LogRecordFlags {
 public:
  constexpr LogRecordFlags() = default;
  constexpr explicit LogRecordFlags(uint32_t v) : v_(v) {}
  constexpr explicit operator uint32_t() const { return v_; }

  constexpr bool IsSampled() const { return (v_ & 1) != 0; }
  constexpr LogRecordFlags WithIsSampled(bool b) const { return LogRecordFlags(b ? (v_ | 1) : (v_ & ~uint32_t{1})); }

  friend constexpr bool operator==(LogRecordFlags a, LogRecordFlags b) { return a.v_ == b.v_; }

 private:
  uint32_t v_ = 0;
};

inline constexpr LogRecordFlags DefaultLogRecordFlags{};

}  // namespace kes::plog
