#include "core/extension/extensioncapabilities/extensioncapabilities.h"

#include <gtest/gtest.h>
#include "tools/testmain/status_matchers.h"

namespace kes::extensioncapabilities {
namespace {

confmap::Conf Tree(std::string v) { return confmap::Conf::NewFromStringMap(confmap::Map{{"receivers::otlp::endpoint", v}}); }

TEST(ConfigSnapshotTest, AbsentTreesStayAbsent) {
  auto s = NewConfigSnapshot(Tree("a"), std::nullopt);
  EXPECT_TRUE(s.Effective().has_value());
  EXPECT_FALSE(s.Unexpanded().has_value());
  EXPECT_FALSE(s.Unexpanded().has_value());
}

TEST(ConfigSnapshotTest, EveryReadIsAFreshCopy) {
  confmap::Conf given = Tree("a");
  auto s = NewConfigSnapshot(given, Tree("${env:X}"));
  // Changing the given tree afterwards does not reach the snapshot.
  ASSERT_OK(given.Merge(Tree("changed")));
  auto first = s.Effective();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Get("receivers::otlp::endpoint").AsString(), "a");
  // Changing a returned tree changes neither the snapshot nor the next read.
  ASSERT_OK(first->Merge(Tree("mutated")));
  EXPECT_EQ(s.Effective()->Get("receivers::otlp::endpoint").AsString(), "a");
  EXPECT_EQ(s.Unexpanded()->Get("receivers::otlp::endpoint").AsString(), "${env:X}");
  EXPECT_EQ(given.Get("receivers::otlp::endpoint").AsString(), "changed");
}

}  // namespace
}  // namespace kes::extensioncapabilities
