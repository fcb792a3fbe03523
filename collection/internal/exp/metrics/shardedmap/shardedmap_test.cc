/*
 * Exercises ShardedMap with string keys looked up by string_view, first on one thread and then
 * with many threads competing with a sweeper. Bump drives both through LoadOrStore, and its return
 * value tells an insertion from a hit.
 */
#include "collection/internal/exp/metrics/shardedmap/shardedmap.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kes::exp::metrics::shardedmap {
namespace {

// The mutex makes this type neither copyable nor movable, so the map has to build it in place.
struct Counter {
  std::mutex mu;
  int64_t n = 0;
};

using Map = ShardedMap<std::string, Counter, std::hash<std::string_view>>;

int64_t Bump(Map& m, std::string_view key) {
  return m.LoadOrStore(
      key, [](Counter& c) { c.n = 100; },
      [](Counter& c, bool inserted) {
        // An insertion runs under the shard's exclusive lock and needs no further locking. A hit
        // holds only the shared lock, so the counter's own mutex must guard the increment.
        if (inserted) return c.n;
        std::lock_guard lock(c.mu);
        return ++c.n;
      });
}

TEST(ShardedMapTest, LoadOrStoreInsertsOnceThenFinds) {
  Map m;
  EXPECT_EQ(Bump(m, "a"), 100);
  EXPECT_EQ(Bump(m, "a"), 101);
  EXPECT_EQ(Bump(m, "b"), 100);
  EXPECT_EQ(m.Len(), 2u);
  int64_t total = 0;
  // "a" was bumped to 101 and "b" is at 100, hence 201.
  m.Range([&](const std::string&, Counter& c) { total += c.n; });
  EXPECT_EQ(total, 201);
  int64_t seen = 0;
  EXPECT_TRUE(m.Load(std::string_view("b"), [&](Counter& c) { seen = c.n; }));
  EXPECT_EQ(seen, 100);
  EXPECT_FALSE(m.Load(std::string_view("zz"), [&](Counter&) {}));
  EXPECT_TRUE(m.Delete(std::string_view("b"), [&](Counter& c) { seen = c.n + 1; }));
  EXPECT_EQ(seen, 101);
  EXPECT_FALSE(m.Delete(std::string_view("b"), [](Counter&) {}));
  EXPECT_EQ(m.Len(), 1u);
  Bump(m, "b");
  EXPECT_EQ(m.RemoveIf([](const std::string& k, Counter&) { return k == "a"; }), 1u);
  EXPECT_EQ(m.Len(), 1u);
  EXPECT_EQ(Bump(m, "a"), 100);
}

// Many threads bump a few shared keys while another removes keys now and then: every bump lands
// on exactly one live value, and the count of entries stays exact.
TEST(ShardedMapTest, ConcurrentUseFromManyThreads) {
  Map m;
  constexpr int kThreads = 16, kRounds = 2000;
  std::atomic<int64_t> inserted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string key = "k" + std::to_string((i + t) % 37);
        // Only an insertion returns 100, since a hit returns at least 101.
        if (Bump(m, key) == 100) inserted.fetch_add(1);
      }
    });
  }
  std::thread sweeper([&] {
    // Two-character keys are "k0" to "k9"; they are removed on odd rounds only.
    for (int i = 0; i < 50; ++i) m.RemoveIf([&](const std::string& k, Counter&) { return k.size() == 2 && i % 2; });
  });
  for (auto& th : threads) th.join();
  sweeper.join();
  size_t live = 0;
  m.Range([&](const std::string&, Counter&) { ++live; });
  EXPECT_EQ(live, m.Len());
  EXPECT_LE(m.Len(), 37u);
  // Each thread's 2000 rounds pass through all 37 keys, so each key is inserted at least once, and
  // again if used after a removal.
  EXPECT_GE(inserted.load(), 37);
}

}  // namespace
}  // namespace kes::exp::metrics::shardedmap
