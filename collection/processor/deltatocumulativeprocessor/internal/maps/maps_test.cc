/*
 * Tests that maps built from one Context share its limit, first step by step in one thread and
 * then under contention.
 */
#include "collection/processor/deltatocumulativeprocessor/internal/maps/maps.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace kes::deltatocumulativeprocessor::maps {
namespace {

using Map = Parallel<int, std::shared_ptr<int>>;

TEST(ParallelTest, SharedLimit) {
  Context ctx(2);
  Map a(ctx), b(ctx);
  auto one = std::make_shared<int>(1);
  EXPECT_FALSE(a.LoadOrStore(1, one).second);
  EXPECT_TRUE(a.LoadOrStore(1, std::make_shared<int>(9)).second);
  // The key is present, so the null value is ignored and the stored 1 comes back.
  EXPECT_EQ(*a.LoadOrStore(1, nullptr).first, 1);
  EXPECT_FALSE(b.LoadOrStore(2, one).second);
  // Map b holds one entry, but a holds the other of the two shared slots.
  auto [v, loaded] = b.LoadOrStore(3, one);
  EXPECT_TRUE(Exceeded(v, loaded));
  EXPECT_EQ(ctx.Size(), 2);
  EXPECT_TRUE(a.LoadAndDelete(1).second);
  EXPECT_FALSE(a.LoadAndDelete(1).second);
  // Deleting from a freed a slot that b can now claim.
  EXPECT_FALSE(b.LoadOrStore(3, one).second);
  EXPECT_EQ(b.Size(), 2);
}

// Sixteen threads race to store 100 distinct keys into maps limited to 10 together.
TEST(ParallelTest, LimitHoldsUnderRaces) {
  Context ctx(10);
  Map a(ctx), b(ctx);
  std::vector<std::thread> threads;
  std::atomic<int> stored{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 100; ++k) {
        // The parity of k picks the map, so threads racing for the same key meet in the same map.
        auto [v, loaded] = (k % 2 ? a : b).LoadOrStore(k, std::make_shared<int>(t));
        // Counts new entries only: a refusal also has loaded false, but its v is empty.
        if (!loaded && v) stored.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stored.load(), 10);
  EXPECT_EQ(ctx.Size(), 10);
}

}  // namespace
}  // namespace kes::deltatocumulativeprocessor::maps
