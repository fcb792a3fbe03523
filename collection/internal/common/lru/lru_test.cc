#include "collection/internal/common/lru/lru.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kes::lru {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

struct Recorder {
  std::vector<std::pair<std::string, int>> evicted;
  Cache<std::string, int>::EvictCallback Callback() {
    return [this](const std::string& k, const int& v) { evicted.emplace_back(k, v); };
  }
};

TEST(LRUTest, EvictsLeastRecentlyUsedAndKeepsKeysOldestFirst) {
  Recorder r;
  Cache<std::string, int> c(3, r.Callback());
  EXPECT_FALSE(c.Add("a", 1));
  EXPECT_FALSE(c.Add("b", 2));
  EXPECT_FALSE(c.Add("c", 3));
  EXPECT_EQ(c.Get(std::string_view("a")), 1);  // a becomes the newest
  EXPECT_EQ(c.Peek("b"), 2);                    // Peek leaves b the oldest
  EXPECT_THAT(c.Keys(), ElementsAre("b", "c", "a"));
  EXPECT_TRUE(c.Add("d", 4));
  EXPECT_THAT(r.evicted, ElementsAre(Pair("b", 2)));
  EXPECT_FALSE(c.Contains("b"));
  EXPECT_THAT(c.Keys(), ElementsAre("c", "a", "d"));
  // Replacing a value evicts nothing and makes the key the newest.
  EXPECT_FALSE(c.Add("c", 30));
  EXPECT_THAT(c.Keys(), ElementsAre("a", "d", "c"));
  EXPECT_EQ(c.Peek("c"), 30);
  EXPECT_EQ(c.Len(), 3u);
}

TEST(LRUTest, RemoveAndPurgeCallTheCallback) {
  Recorder r;
  Cache<std::string, int> c(4, r.Callback());
  ASSERT_FALSE(c.Add("a", 1));
  ASSERT_FALSE(c.Add("b", 2));
  ASSERT_FALSE(c.Add("c", 3));
  EXPECT_TRUE(c.Remove("b"));
  EXPECT_FALSE(c.Remove("b"));
  EXPECT_EQ(c.Get("b"), std::nullopt);
  c.Purge();
  EXPECT_THAT(r.evicted, ElementsAre(Pair("b", 2), Pair("a", 1), Pair("c", 3)));
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_TRUE(c.Keys().empty());
}

TEST(LRUTest, CapacityZeroHoldsOneEntry) {
  Cache<int, int> c(0);
  EXPECT_EQ(c.Capacity(), 1u);
  EXPECT_FALSE(c.Add(1, 1));
  EXPECT_TRUE(c.Add(2, 2));
  EXPECT_FALSE(c.Contains(1));
  EXPECT_EQ(c.Get(2), 2);
}

TEST(LRUTest, CallbackMayUseTheCache) {
  Cache<int, int>* self = nullptr;
  std::vector<int> seen;
  Cache<int, int> c(1, [&](const int& k, const int&) {
    seen.push_back(k);
    EXPECT_FALSE(self->Contains(k));  // would deadlock if called under the lock
  });
  self = &c;
  ASSERT_FALSE(c.Add(1, 1));
  ASSERT_TRUE(c.Add(2, 2));
  EXPECT_THAT(seen, ElementsAre(1));
}

// Many threads adding and reading overlapping keys: the size bound holds, every eviction is
// reported once, and each key present is reported or still held.
TEST(LRUTest, ConcurrentUseKeepsTheBound) {
  std::atomic<int> evictions{0};
  Cache<int, int> c(8, [&](const int&, const int&) { evictions.fetch_add(1); });
  std::atomic<int> adds_that_evicted{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 16; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        int k = (i * 7 + t) % 32;
        if (auto v = c.Get(k)) {
          EXPECT_EQ(*v, k * 10);
        } else if (c.Add(k, k * 10)) {
          adds_that_evicted.fetch_add(1);
        }
        EXPECT_LE(c.Len(), 8u);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(evictions.load(), adds_that_evicted.load());
  EXPECT_EQ(c.Len(), 8u);
}

// A hash that holds the thread calling it for the key 99 (under the cache's lock) while `hold` is
// set, so that a test can keep the lock busy.
struct HoldingHash {
  static inline std::atomic<bool> hold{false};
  static inline std::atomic<bool> holding{false};
  size_t operator()(int k) const noexcept {
    if (k == 99 && hold.load()) {
      holding.store(true);
      while (hold.load()) std::this_thread::yield();
    }
    return std::hash<int>{}(k);
  }
};

// With the lock free, TryGet and TryAdd are Get and Add (a hit counts as a use, a full cache
// evicts); while another thread holds the lock they answer nothing and store nothing at once.
TEST(LRUTest, TryGetAndTryAddNeverWait) {
  Cache<int, int, HoldingHash> c(2);
  EXPECT_TRUE(c.TryAdd(1, 10));
  EXPECT_TRUE(c.TryAdd(2, 20));
  EXPECT_EQ(c.TryGet(1), std::optional<int>(10));
  EXPECT_TRUE(c.TryAdd(3, 30));
  EXPECT_THAT(c.Keys(), ElementsAre(1, 3));

  HoldingHash::hold.store(true);
  std::thread busy([&] { EXPECT_FALSE(c.Get(99)); });
  while (!HoldingHash::holding.load()) std::this_thread::yield();
  EXPECT_EQ(c.TryGet(1), std::nullopt);
  EXPECT_FALSE(c.TryAdd(4, 40));
  HoldingHash::hold.store(false);
  busy.join();
  EXPECT_THAT(c.Keys(), ElementsAre(1, 3));
  EXPECT_EQ(c.TryGet(3), std::optional<int>(30));

  ShardedCache<std::string, int> sharded(10000);
  EXPECT_TRUE(sharded.TryAdd("a", 1));
  EXPECT_EQ(sharded.TryGet("a"), std::optional<int>(1));
  EXPECT_EQ(sharded.TryGet("b"), std::nullopt);
}

// Small capacities stay one exact cache; large ones split into shards whose capacities add up to
// the configured one, so the whole never holds more.
TEST(ShardedCacheTest, ShardsKeepTheBoundAndSmallCachesTheOrder) {
  struct Case {
    size_t capacity;
    size_t shards;
  };
  for (const Case& c : std::vector<Case>{{0, 1}, {2, 1}, {255, 1}, {256, 2}, {10000, 64}, {1000003, 64}}) {
    ShardedCache<std::string, int> cache(c.capacity);
    EXPECT_EQ(cache.ShardCount(), c.shards) << c.capacity;
    const size_t cap = c.capacity == 0 ? 1 : c.capacity;
    EXPECT_EQ(cache.Capacity(), cap);
    const size_t n = std::min<size_t>(cap * 3, 40000);
    for (size_t i = 0; i < n; ++i) cache.Add("k" + std::to_string(i), static_cast<int>(i));
    EXPECT_LE(cache.Len(), cap) << c.capacity;
    // The most recent key is always there, with its value.
    EXPECT_EQ(cache.Get("k" + std::to_string(n - 1)), std::optional<int>(static_cast<int>(n - 1)));
  }
  ShardedCache<std::string, int> small(2);
  small.Add("a", 1);
  small.Add("b", 2);
  ASSERT_TRUE(small.Get("a"));
  small.Add("c", 3);
  EXPECT_THAT(small.Keys(), ElementsAre("a", "c"));
}

}  // namespace
}  // namespace kes::lru
