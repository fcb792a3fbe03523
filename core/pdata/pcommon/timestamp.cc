#include "core/pdata/pcommon/timestamp.h"

#include <fmt/format.h>

namespace kes::pcommon {

namespace {

// a = q * b + r with 0 <= r < b (b > 0), without overflow.
constexpr void FloorDivMod(int64_t a, int64_t b, int64_t* q, int64_t* r) {
  *q = a / b;
  *r = a % b;
  if (*r < 0) {
    *q -= 1;
    *r += b;
  }
}

}  // namespace

std::string Timestamp::String() const {
  // Split in integers rather than through day-precision time points, which overflow near the
  // ends of the nanosecond range.
  constexpr int64_t kNanosPerSecond = 1000000000;
  constexpr int64_t kSecondsPerDay = 86400;
  const auto ns = static_cast<int64_t>(ns_);
  int64_t secs = 0, frac = 0, day = 0, sod = 0;
  FloorDivMod(ns, kNanosPerSecond, &secs, &frac);
  FloorDivMod(secs, kSecondsPerDay, &day, &sod);
  const std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(day))};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sod / 3600,
                                sod / 60 % 60, sod % 60);
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out.push_back('.');
    out += digits;
  }
  out += " +0000 UTC";
  return out;
}

}  // namespace kes::pcommon
