// Clock: the current wall time and periodic ticks, built once and shared. Components take the
// clock their creation Context carries (ClockFrom), so tests can drive time-dependent code
// (ages, sweeps, sampling, year completion) with a FakeClock instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "core/base/context.h"

namespace kes {

// Ticks every period, the first one period after creation. A tick nobody waits for is kept until
// the next Wait; further ones are dropped (a slow waiter sees one tick, not a burst).
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick (true) or until stop is requested (false, at once when it was).
  virtual bool Wait(std::stop_token stop) = 0;
};

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  // The wall time.
  virtual TimePoint Now() const = 0;
  // A ticker of the given period (at least 1 ns). Safe from any thread; each ticker has one waiter.
  virtual std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period) const = 0;
};

// The process's clock: std::chrono::system_clock for Now, the steady clock for ticks.
const std::shared_ptr<const Clock>& SystemClock();

// A context whose components use clock (null: the system clock).
Context WithClock(const Context& ctx, std::shared_ptr<const Clock> clock);
// The clock carried by ctx, else the system clock. Never null.
std::shared_ptr<const Clock> ClockFrom(const Context& ctx);

// A clock that moves only when told (tests). Tickers fire from Advance/Set, on the caller's
// thread, for every period boundary passed (coalesced as described for Ticker). A FakeClock and
// its tickers may be used from any threads; tickers may outlive the clock.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));
  ~FakeClock() override;

  TimePoint Now() const override;
  std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period) const override;

  // Moves the time forward by d (negative d is ignored for tickers: they never fire backwards).
  void Advance(std::chrono::nanoseconds d);
  // Sets the time; tickers fire when it moved forward past their next tick.
  void Set(TimePoint t);
  // The number of tickers alive (a test waits for a component to have made its ticker).
  int TickerCount() const;
  // Ticks delivered to waiters so far (a test waits for a component to have seen a tick).
  int64_t TicksTaken() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kes
