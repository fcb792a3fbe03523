#include "collection/internal/common/ttlmap/ttlmap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kes::ttlmap {
namespace {

using std::chrono::seconds;

// A fake clock at the given Unix second.
std::shared_ptr<FakeClock> ClockAt(int64_t s) { return std::make_shared<FakeClock>(Clock::TimePoint(seconds(s))); }
void SetSeconds(FakeClock& c, int64_t s) { c.Set(Clock::TimePoint(seconds(s))); }

TEST(TTLMapTest, SweepsByAge) {
  auto clock = ClockAt(0);
  TTLMap<std::string> m(10, 5, TTLMap<std::string>::kDefaultMaxEntries, clock);
  m.Put("a", "1");
  SetSeconds(*clock, 8);
  m.Put("b", "2");
  m.Sweep(10);
  EXPECT_EQ(m.Get("a"), "1");  // exactly 10 seconds old stays
  m.Sweep(15);
  EXPECT_EQ(m.Get("a"), std::nullopt);
  EXPECT_EQ(m.Get("b"), "2");
  // Putting again restarts the age.
  SetSeconds(*clock, 16);
  m.Put("b", "3");
  m.Sweep(20);
  EXPECT_EQ(m.Get("b"), "3");
  m.Sweep(27);
  EXPECT_EQ(m.Get("b"), std::nullopt);
  EXPECT_EQ(m.Get("never"), std::nullopt);
}

TEST(TTLMapTest, GetIgnoresAgeUntilTheSweep) {
  auto clock = ClockAt(0);
  TTLMap<int> m(1, 60, 10, clock);
  m.Put("k", 1);
  SetSeconds(*clock, 100);
  EXPECT_EQ(m.Get("k"), 1);
}

TEST(TTLMapTest, BoundedDropsOldestPut) {
  auto clock = ClockAt(0);
  TTLMap<int> m(100, 60, 3, clock);
  for (int i = 0; i < 3; ++i) m.Put("k" + std::to_string(i), i);
  m.Put("k0", 10);  // refreshed: now the newest
  m.Put("k3", 3);
  EXPECT_EQ(m.Len(), 3u);
  EXPECT_EQ(m.Get("k1"), std::nullopt);
  EXPECT_EQ(m.Get("k0"), 10);
  EXPECT_EQ(m.Get("k3"), 3);
}

TEST(TTLMapTest, SweeperThreadAndShutdown) {
  // The sweeper runs on the ticks of the map's clock: no waiting for real seconds.
  auto clock = ClockAt(0);
  TTLMap<int> m(5, 10, 100, clock);
  m.Start();
  EXPECT_EQ(clock->TickerCount(), 1);
  m.Put("a", 1);
  clock->Advance(seconds(9));  // no tick yet
  m.Put("b", 2);
  clock->Advance(seconds(1));  // the tick at 10 sweeps "a" (10 s old) and keeps "b" (1 s old)
  for (int i = 0; i < 5000 && m.Get("a").has_value(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(m.Get("a"), std::nullopt);
  EXPECT_EQ(m.Get("b"), 2);
  m.Shutdown();
  EXPECT_EQ(clock->TickerCount(), 0);
  clock->Advance(seconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(m.Get("b"), 2);  // no sweeps after Shutdown
}

TEST(TTLMapTest, ConcurrentUse) {
  TTLMap<int> m(60, 1, 50);
  m.Start();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        m.Put("k" + std::to_string((i + t) % 80), i);
        (void)m.Get("k" + std::to_string(i % 80));
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(m.Len(), 50u);
}

}  // namespace
}  // namespace kes::ttlmap
