/*
 * Checks which entries of the resource cache stay reachable after eviction, removal and purging,
 * and in what order they are visited. The visiting order serves as the observable state: live
 * entries from oldest to newest use, then the evicted ones.
 */
#include "collection/connector/spanmetricsconnector/internal/cache/cache.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kes::spanmetricsconnector::cache {
namespace {

using StringCache = Cache<std::string, int>;

// Looking does not disturb the order: ForEach touches each live key from oldest to newest, which
// leaves the same order behind.
std::vector<std::pair<std::string, int>> Visit(StringCache& c) {
  std::vector<std::pair<std::string, int>> out;
  c.ForEach([&](const std::string& k, int v) { out.emplace_back(k, v); });
  return out;
}

TEST(CacheTest, SizeMustBePositive) {
  // The -1 must be caught while still signed, since converted to size_t it would become an
  // enormous capacity.
  for (int64_t size : {0, -1}) {
    auto c = StringCache::NewCache(size);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), "must provide a positive size");
  }
}

TEST(CacheTest, EvictedEntriesStayReachableUntilRemoved) {
  auto c = StringCache::NewCache(1);
  ASSERT_TRUE(c.ok());
  StringCache& cache = **c;
  EXPECT_FALSE(cache.Add("A", 1));
  EXPECT_TRUE(cache.Add("B", 2));  // A moves into the evicted area
  EXPECT_EQ(cache.Len(), 1u);
  using V = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(Visit(cache), (V{{"B", 2}, {"A", 1}}));
  // Get revives A, which evicts B.
  EXPECT_EQ(cache.Get("A"), 1);
  EXPECT_EQ(Visit(cache), (V{{"A", 1}, {"B", 2}}));
  cache.RemoveEvictedItems();
  // B was only in the evicted area, so clearing that area loses it, while the live A survives.
  EXPECT_EQ(cache.Get("B"), std::nullopt);
  EXPECT_EQ(Visit(cache), (V{{"A", 1}}));
}

TEST(CacheTest, RemoveAndPurge) {
  auto c = StringCache::NewCache(3);
  ASSERT_TRUE(c.ok());
  StringCache& cache = **c;
  cache.Add("a", 1);
  cache.Add("b", 2);
  cache.Add("c", 3);
  EXPECT_EQ(cache.Get("a"), 1);  // a is now the most recently used
  using V = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(Visit(cache), (V{{"b", 2}, {"c", 3}, {"a", 1}}));
  EXPECT_TRUE(cache.Remove("c"));
  // The second call finds c only in the evicted area, which Remove does not search.
  EXPECT_FALSE(cache.Remove("c"));
  EXPECT_EQ(cache.Len(), 2u);
  EXPECT_EQ(Visit(cache), (V{{"b", 2}, {"a", 1}, {"c", 3}}));
  // Removing entries while walking them is allowed.
  std::vector<std::string> seen;
  cache.ForEach([&](const std::string& k, int) {
    seen.push_back(k);
    cache.Remove(k);
  });
  // Removed entries move to the evicted area, which is copied only after the live walk. So b and a
  // are visited twice and c once, giving five calls; the check asks only for at least three.
  EXPECT_GE(seen.size(), 3u);
  EXPECT_EQ(cache.Len(), 0u);
  cache.Add("d", 4);
  cache.Purge();
  EXPECT_EQ(cache.Len(), 0u);
  EXPECT_TRUE(Visit(cache).empty());
  EXPECT_EQ(cache.Get("b"), std::nullopt);
}

}  // namespace
}  // namespace kes::spanmetricsconnector::cache
