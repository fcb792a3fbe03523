// A point in time as nanoseconds since 1970-01-01 00:00:00 UTC, as the records hold it.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace kes::pcommon {

// The time point type of Timestamp: the system clock (UTC, Unix epoch) at nanosecond precision.
// Coarser system-clock time points (std::chrono::sys_seconds, ...) convert to it implicitly.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

class Timestamp {
 public:
  constexpr Timestamp() = default;
  constexpr explicit Timestamp(uint64_t ns) : ns_(ns) {}

  constexpr uint64_t AsUint64() const { return ns_; }
  constexpr explicit operator uint64_t() const { return ns_; }

  // The time point that lies the value, read as a signed 64-bit count of nanoseconds, after the
  // Unix epoch (so values above 2^63-1 lie before 1970).
  constexpr TimePoint AsTime() const {
    return TimePoint(std::chrono::nanoseconds(static_cast<int64_t>(ns_)));
  }

  // "2006-01-02 15:04:05.999999999 +0000 UTC": the fraction of the second with trailing zeros
  // removed and left out when zero.
  std::string String() const;

  friend constexpr bool operator==(Timestamp a, Timestamp b) = default;
  friend constexpr auto operator<=>(Timestamp a, Timestamp b) = default;

 private:
  uint64_t ns_ = 0;
};

// The count of nanoseconds from the Unix epoch to t, stored with the same bits (times before 1970
// give values above 2^63-1).
constexpr Timestamp NewTimestampFromTime(TimePoint t) {
  return Timestamp(static_cast<uint64_t>(t.time_since_epoch().count()));
}

}  // namespace kes::pcommon
