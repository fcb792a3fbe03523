/*
 * Checks how SplitLogs cuts a container, using layouts in which each record's body spells its
 * position. Describe renders a container as a string, so a test can compare both pieces exactly,
 * grouping included. The cut takes records out of src, so the table and loop tests build a new
 * container for each cut.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/processor/batchprocessor/split.h"
#include "core/processor/batchprocessor/split_test_util.h"

namespace kes::batchprocessor {
namespace {

using testing::BuildLogs;
using testing::Describe;
using testing::Items;
using testing::Layout;

// Size 3 equals the 2 + 1 records, the smallest size that needs no cut. Comparing orig() shows
// that the result refers to the same data and is not a copy.
TEST(SplitLogsTest, SizeAtOrAboveCountReturnsSourceUntouched) {
  plog::Logs src = BuildLogs({{2}, {1}});
  const std::string before = Describe(src);
  plog::Logs got = SplitLogs(3, src);
  EXPECT_EQ(got.orig(), src.orig());
  EXPECT_EQ(Describe(src), before);
}

TEST(SplitLogsTest, Cuts) {
  struct Case {
    const char* name;
    Layout layout;
    int64_t size;
    std::string dest;
    std::string src;
  };
  // In the first case size 6 takes r0 whole (4 records), which leaves room for 2 of the 4 in r1.
  const Case cases[] = {
      {"straddling second resource", {{4}, {4}, {4}}, 6,
       "r0[s0.0(0.0.0 0.0.1 0.0.2 0.0.3)] r1[s1.0(1.0.0 1.0.1)]",
       "r1[s1.0(1.0.2 1.0.3)] r2[s2.0(2.0.0 2.0.1 2.0.2 2.0.3)]"},
      {"resource filling the room moves whole", {{2}, {2}}, 2, "r0[s0.0(0.0.0 0.0.1)]", "r1[s1.0(1.0.0 1.0.1)]"},
      {"whole scope then straddling scope", {{1, 2}, {1}}, 2, "r0[s0.0(0.0.0) s0.1(0.1.0)]",
       "r0[s0.1(0.1.1)] r1[s1.0(1.0.0)]"},
      {"empty scope before the cut travels", {{0, 3}}, 2, "r0[s0.0() s0.1(0.1.0 0.1.1)]", "r0[s0.1(0.1.2)]"},
      {"empty scope after the cut stays", {{2, 0, 2}}, 2, "r0[s0.0(0.0.0 0.0.1)]", "r0[s0.1() s0.2(0.2.0 0.2.1)]"},
  };
  for (const auto& c : cases) {
    plog::Logs src = BuildLogs(c.layout);
    plog::Logs dest = SplitLogs(c.size, src);
    EXPECT_EQ(Describe(dest), c.dest) << c.name;
    EXPECT_EQ(Describe(src), c.src) << c.name;
  }
}

TEST(SplitLogsTest, StraddlingEntriesCarryCopies) {
  plog::Logs src = BuildLogs({{3}});
  plog::Logs dest = SplitLogs(1, src);
  auto d = dest.ResourceLogs().At(0);
  EXPECT_EQ(d.SchemaUrl(), "https://r0");
  EXPECT_EQ(d.Resource().Attributes().Get("id").first.Str(), "r0");
  EXPECT_EQ(d.ScopeLogs().At(0).SchemaUrl(), "https://s0.0");
  EXPECT_EQ(d.ScopeLogs().At(0).Scope().Version(), "v1");
  EXPECT_EQ(src.ResourceLogs().At(0).ScopeLogs().At(0).Scope().Name(), "s0.0");
}

TEST(SplitLogsTest, EverySizeKeepsOrder) {
  const Layout layouts[] = {{{1, 0, 3}, {}, {2, 2}, {5}}, {{6}}};
  for (const auto& layout : layouts) {
    const std::vector<std::string> all = Items(Describe(BuildLogs(layout)));
    const auto total = static_cast<int64_t>(all.size());
    // Stops below total, because at total src itself comes back and the joined list would hold
    // each record twice. The first layout has 13 records, so sizes 1 to 12 are tried.
    for (int64_t size = 1; size < total; ++size) {
      plog::Logs src = BuildLogs(layout);
      plog::Logs dest = SplitLogs(size, src);
      ASSERT_EQ(dest.LogRecordCount(), size);
      ASSERT_EQ(src.LogRecordCount(), total - size);
      std::vector<std::string> joined = Items(Describe(dest));
      for (auto& item : Items(Describe(src))) joined.push_back(item);
      EXPECT_EQ(joined, all) << size;
    }
  }
}

}  // namespace
}  // namespace kes::batchprocessor
