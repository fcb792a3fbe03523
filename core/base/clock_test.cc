/*
 * Exercises the clock carried by a context, the system ticker and the fake clock with its tickers.
 * The system ticker runs in real time, while fake tickers are driven by Advance from the test
 * thread. Where a second thread waits for ticks, the test spins on TicksTaken between steps, so
 * each tick is consumed before time moves on.
 */
#include "core/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kes {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, ContextCarriesTheClock) {
  const Context bg;
  EXPECT_EQ(ClockFrom(bg), SystemClock());
  auto fake = std::make_shared<FakeClock>();
  const Context ctx = WithClock(bg, fake);
  EXPECT_EQ(ClockFrom(ctx), fake);
  // Setting a null clock hides the fake one already carried by ctx, so the lookup falls back to
  // the system clock.
  EXPECT_EQ(ClockFrom(WithClock(ctx, nullptr)), SystemClock());
  // The system clock is the wall clock.
  const auto before = std::chrono::system_clock::now();
  const auto now = SystemClock()->Now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, std::chrono::system_clock::now());
}

TEST(ClockTest, SystemTickerTicksAndStops) {
  auto t = SystemClock()->NewTicker(5ms);
  std::stop_source stop;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(t->Wait(stop.get_token()));
  EXPECT_TRUE(t->Wait(stop.get_token()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
  // A stop request ends a wait for a long period at once.
  auto slow = SystemClock()->NewTicker(1h);
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(slow->Wait(stop.get_token()));
  stopper.join();
  EXPECT_FALSE(slow->Wait(stop.get_token()));  // already stopped
}

TEST(FakeClockTest, NowMovesOnlyWhenTold) {
  FakeClock c(Clock::TimePoint(100s));
  EXPECT_EQ(c.Now(), Clock::TimePoint(100s));
  c.Advance(5s);
  EXPECT_EQ(c.Now(), Clock::TimePoint(105s));
  c.Set(Clock::TimePoint(50s));
  EXPECT_EQ(c.Now(), Clock::TimePoint(50s));
}

TEST(FakeClockTest, TickersFireOnPeriodBoundariesCoalesced) {
  FakeClock c(Clock::TimePoint(0s));
  auto t = c.NewTicker(10s);
  EXPECT_EQ(c.TickerCount(), 1);
  std::atomic<int> ticks{0};
  std::stop_source stop;
  std::thread waiter([&] {
    while (t->Wait(stop.get_token())) ++ticks;
  });
  c.Advance(9s);  // not yet
  // The spin that follows is needed: if the next Advance came before the waiter took this tick,
  // the two could merge and the total would stay below 3.
  c.Advance(1s);  // 10 s: one tick
  while (c.TicksTaken() < 1) std::this_thread::yield();
  c.Advance(35s);  // 45 s: boundaries 20, 30, 40 coalesce into one tick; next at 50
  while (c.TicksTaken() < 2) std::this_thread::yield();
  c.Advance(4s);  // 49 s: nothing
  c.Advance(1s);  // 50 s
  while (c.TicksTaken() < 3) std::this_thread::yield();
  stop.request_stop();
  waiter.join();
  // Read after the join, so the count is final; the Wait that returned false on the stop is not
  // counted.
  EXPECT_EQ(ticks.load(), 3);
  EXPECT_EQ(c.TicksTaken(), 3);
  t.reset();
  EXPECT_EQ(c.TickerCount(), 0);
}

TEST(FakeClockTest, TickerOutlivesClock) {
  std::unique_ptr<Ticker> t;
  {
    FakeClock c;
    t = c.NewTicker(1s);
    c.Advance(1s);
  }
  std::stop_source stop;
  EXPECT_TRUE(t->Wait(stop.get_token()));  // the pending tick survives the clock
  // No clock is left to raise another tick, so the stop must be requested before the next Wait.
  stop.request_stop();
  EXPECT_FALSE(t->Wait(stop.get_token()));
}

}  // namespace
}  // namespace kes
