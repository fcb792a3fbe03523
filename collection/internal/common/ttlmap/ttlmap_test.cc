#include "collection/internal/common/ttlmap/ttlmap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace kes::ttlmap {
namespace {

struct FakeClock {
  std::atomic<int64_t> now{0};
  Clock Func() {
    return [this] { return now.load(); };
  }
};

TEST(TTLMapTest, SweepsByAge) {
  FakeClock clock;
  TTLMap<std::string> m(10, 5, TTLMap<std::string>::kDefaultMaxEntries, clock.Func());
  m.Put("a", "1");
  clock.now = 8;
  m.Put("b", "2");
  m.Sweep(10);
  EXPECT_EQ(m.Get("a"), "1");  // exactly 10 seconds old stays
  m.Sweep(15);
  EXPECT_EQ(m.Get("a"), std::nullopt);
  EXPECT_EQ(m.Get("b"), "2");
  // Putting again restarts the age.
  clock.now = 16;
  m.Put("b", "3");
  m.Sweep(20);
  EXPECT_EQ(m.Get("b"), "3");
  m.Sweep(27);
  EXPECT_EQ(m.Get("b"), std::nullopt);
  EXPECT_EQ(m.Get("never"), std::nullopt);
}

TEST(TTLMapTest, GetIgnoresAgeUntilTheSweep) {
  FakeClock clock;
  TTLMap<int> m(1, 60, 10, clock.Func());
  m.Put("k", 1);
  clock.now = 100;
  EXPECT_EQ(m.Get("k"), 1);
}

TEST(TTLMapTest, BoundedDropsOldestPut) {
  FakeClock clock;
  TTLMap<int> m(100, 60, 3, clock.Func());
  for (int i = 0; i < 3; ++i) m.Put("k" + std::to_string(i), i);
  m.Put("k0", 10);  // refreshed: now the newest
  m.Put("k3", 3);
  EXPECT_EQ(m.Len(), 3u);
  EXPECT_EQ(m.Get("k1"), std::nullopt);
  EXPECT_EQ(m.Get("k0"), 10);
  EXPECT_EQ(m.Get("k3"), 3);
}

TEST(TTLMapTest, SweeperThreadAndShutdown) {
  FakeClock clock;
  TTLMap<int> m(0, 1, 100, clock.Func());
  m.Start();
  m.Put("a", 1);
  clock.now = 5;
  // The sweeper ticks every second.
  for (int i = 0; i < 40 && m.Get("a").has_value(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(m.Get("a"), std::nullopt);
  m.Shutdown();
  m.Put("b", 2);
  clock.now = 50;
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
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
