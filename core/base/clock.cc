/*
 * Provides wall time and periodic ticks, once from the real clocks and once from a clock that
 * tests move by hand. A context can carry either, with the system clock as the fallback. A fake
 * clock and its tickers share one block of state: moving the time marks due tickers as pending
 * under the block's mutex and wakes the waiters, and each waiter then consumes its own mark.
 */
#include "core/base/clock.h"

#include <algorithm>

namespace kes {
namespace {

const ContextKey<std::shared_ptr<const Clock>> kClockKey;

class SystemTicker : public Ticker {
 public:
  explicit SystemTicker(std::chrono::nanoseconds period)
      : period_(std::max(period, std::chrono::nanoseconds(1))), next_(std::chrono::steady_clock::now() + period_) {}

  bool Wait(std::stop_token stop) override {
    std::unique_lock lk(mu_);
    // Woken only by the stop request or the time of the tick.
    cv_.wait_until(lk, stop, next_, [] { return false; });
    // The predicate is constantly false, so the wait's result tells nothing and the stop request
    // is checked here. A stop that arrives together with a tick wins.
    if (stop.stop_requested()) return false;
    const auto now = std::chrono::steady_clock::now();
    // Counts from the planned time, not from now, so small delays do not add up. With a period of
    // 10, a tick due at 100 and taken at 103 is followed by 110; taken at 125, by 135.
    next_ += period_;
    if (next_ <= now) next_ = now + period_;  // missed ticks are dropped
    return true;
  }

 private:
  // Must stay declared before next_, whose initial value is computed from it.
  const std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

class SystemClockImpl : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period) const override {
    return std::make_unique<SystemTicker>(period);
  }
};

}  // namespace

const std::shared_ptr<const Clock>& SystemClock() {
  static const std::shared_ptr<const Clock> c = std::make_shared<SystemClockImpl>();
  return c;
}

Context WithClock(const Context& ctx, std::shared_ptr<const Clock> clock) {
  // Null is replaced before it is stored.
  return ctx.WithValue(kClockKey, clock != nullptr ? std::move(clock) : SystemClock());
}

std::shared_ptr<const Clock> ClockFrom(const Context& ctx) {
  const std::shared_ptr<const Clock>* c = ctx.Value(kClockKey);
  return c != nullptr && *c != nullptr ? *c : SystemClock();
}

// ---- FakeClock ----

struct FakeClock::Shared {
  struct TickerState {
    std::chrono::nanoseconds period;
    Clock::TimePoint next;
    // A flag and not a count, so several missed ticks merge into one.
    bool pending = false;
  };

  mutable std::mutex mu;
  std::condition_variable_any cv;
  Clock::TimePoint now;
  std::vector<std::shared_ptr<TickerState>> tickers;
  int64_t taken = 0;

  // The caller must hold mu.
  void FireLocked() {
    for (auto& t : tickers) {
      if (t->next > now) continue;
      t->pending = true;
      const auto behind = now - t->next;
      // Jumps past now in one step: with period 10, next 10 and now 35, the factor is 25 / 10 + 1
      // = 3 and next becomes 40.
      t->next += t->period * (behind / t->period + 1);
    }
  }
};

namespace {

class FakeTicker : public Ticker {
 public:
  FakeTicker(std::shared_ptr<FakeClock::Shared> shared, std::shared_ptr<FakeClock::Shared::TickerState> state)
      : shared_(std::move(shared)), state_(std::move(state)) {}
  // shared_ keeps the mutex and the list alive even if the clock has already been destroyed.
  ~FakeTicker() override {
    std::lock_guard lk(shared_->mu);
    auto& ts = shared_->tickers;
    ts.erase(std::remove(ts.begin(), ts.end(), state_), ts.end());
  }

  bool Wait(std::stop_token stop) override {
    std::unique_lock lk(shared_->mu);
    if (!shared_->cv.wait(lk, stop, [&] { return state_->pending; })) return false;
    state_->pending = false;
    ++shared_->taken;
    shared_->cv.notify_all();
    return true;
  }

 private:
  std::shared_ptr<FakeClock::Shared> shared_;
  std::shared_ptr<FakeClock::Shared::TickerState> state_;
};

}  // namespace

FakeClock::FakeClock(TimePoint start) : shared_(std::make_shared<Shared>()) { shared_->now = start; }
FakeClock::~FakeClock() = default;

Clock::TimePoint FakeClock::Now() const {
  std::lock_guard lk(shared_->mu);
  return shared_->now;
}

std::unique_ptr<Ticker> FakeClock::NewTicker(std::chrono::nanoseconds period) const {
  auto st = std::make_shared<Shared::TickerState>();
  st->period = std::max(period, std::chrono::nanoseconds(1));
  std::lock_guard lk(shared_->mu);
  // Read and registered under one lock, so no Advance can slip in between and be missed.
  st->next = shared_->now + std::chrono::duration_cast<TimePoint::duration>(st->period);
  shared_->tickers.push_back(st);
  return std::make_unique<FakeTicker>(shared_, std::move(st));
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(shared_->mu);
  shared_->now += std::chrono::duration_cast<TimePoint::duration>(d);
  shared_->FireLocked();
  // All tickers wait on one condition variable; waking just one could pick a ticker with nothing
  // pending.
  shared_->cv.notify_all();
}

void FakeClock::Set(TimePoint t) {
  std::lock_guard lk(shared_->mu);
  // Going back leaves each ticker's next tick where it was, so it stays silent until the time
  // reaches that point again.
  shared_->now = t;
  shared_->FireLocked();
  shared_->cv.notify_all();
}

int FakeClock::TickerCount() const {
  std::lock_guard lk(shared_->mu);
  return static_cast<int>(shared_->tickers.size());
}

int64_t FakeClock::TicksTaken() const {
  std::lock_guard lk(shared_->mu);
  return shared_->taken;
}

}  // namespace kes
