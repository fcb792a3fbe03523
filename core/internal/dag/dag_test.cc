/*
 * Small hand-made graphs fix the exact output of the topological sort and of the cycle search,
 * ties and the cycle limit included.
 */
#include <gtest/gtest.h>

#include "core/internal/dag/dag.h"

namespace kes::dag {
namespace {

TEST(TopologicalSort, OrderAndTies) {
  const std::set<int64_t> nodes{1, 2, 3, 4};
  const Edges out{{3, {1}}, {4, {2}}};
  std::vector<int64_t> sorted;
  ASSERT_TRUE(TopologicalSort(nodes, out, nullptr, sorted));
  // 3 and 4 start ready; taking 3 frees 1, which then goes before 4.
  EXPECT_EQ(sorted, (std::vector<int64_t>{3, 1, 4, 2}));
  // A preference among ready nodes: even ids first.
  ASSERT_TRUE(TopologicalSort(nodes, out, [](int64_t a, int64_t b) { return a % 2 == 0 && b % 2 != 0; }, sorted));
  // Now 4 goes first and frees 2, which is even and so passes 3.
  EXPECT_EQ(sorted, (std::vector<int64_t>{4, 2, 3, 1}));
  // sorted still holds four ids here, so the next check shows that failure clears it.
  EXPECT_FALSE(TopologicalSort(nodes, {{1, {2}}, {2, {1}}}, nullptr, sorted));
  EXPECT_TRUE(sorted.empty());
}

TEST(Cycles, ClosedPaths) {
  const std::set<int64_t> nodes{1, 2, 3, 4, 5, 6};
  const Edges out{{1, {2}}, {2, {3}}, {3, {1}}, {4, {5}}, {5, {4}}, {6, {6}}};
  auto all = Cycles(nodes, out, 10);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (std::vector<int64_t>{1, 2, 3, 1}));
  EXPECT_EQ(all[1], (std::vector<int64_t>{4, 5, 4}));
  EXPECT_EQ(all[2], (std::vector<int64_t>{6, 6}));
  EXPECT_EQ(Cycles(nodes, out, 1).size(), 1u);
  EXPECT_TRUE(Cycles({1, 2}, {{1, {2}}}, 10).empty());
}

}  // namespace
}  // namespace kes::dag
