/*
 * Checks SplitTraces by building small span trees from a layout, cutting them and comparing text
 * renderings of both halves. A layout gives, for each resource, the span count of each of its
 * scopes, and a span is rendered as resource.scope.span. SplitTraces moves entries out of the
 * source it is given, so a tree is built anew for each cut.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/processor/batchprocessor/split.h"
#include "core/processor/batchprocessor/split_test_util.h"

namespace kes::batchprocessor {
namespace {

using testing::BuildTraces;
using testing::Describe;
using testing::Items;
using testing::Layout;

TEST(SplitTracesTest, SizeAtOrAboveCountReturnsSourceUntouched) {
  // The tree holds 2 + 1 + 3 = 6 spans, so 6 is the boundary at which the source itself comes
  // back.
  for (int64_t size : {6, 7, 100}) {
    ptrace::Traces src = BuildTraces({{2, 1}, {3}});
    const std::string before = Describe(src);
    ptrace::Traces got = SplitTraces(size, src);
    EXPECT_EQ(got.orig(), src.orig()) << size;
    EXPECT_EQ(Describe(src), before);
  }
}

TEST(SplitTracesTest, Cuts) {
  struct Case {
    const char* name;
    Layout layout;
    int64_t size;
    std::string dest;
    std::string src;
  };
  // In the first case r0 moves whole (4 of 6), which leaves room for 2: r1 is divided, its first
  // two spans go to dest and the other two stay under the r1 left in src. Empty entries follow
  // from the order of the checks: before the cut, moved + 0 still fits and they move along; once
  // moved equals size they are kept without being looked at.
  const Case cases[] = {
      {"straddling second resource", {{4}, {4}, {4}}, 6,
       "r0[s0.0(0.0.0 0.0.1 0.0.2 0.0.3)] r1[s1.0(1.0.0 1.0.1)]",
       "r1[s1.0(1.0.2 1.0.3)] r2[s2.0(2.0.0 2.0.1 2.0.2 2.0.3)]"},
      {"resource filling the room moves whole", {{4}, {4}, {4}}, 4, "r0[s0.0(0.0.0 0.0.1 0.0.2 0.0.3)]",
       "r1[s1.0(1.0.0 1.0.1 1.0.2 1.0.3)] r2[s2.0(2.0.0 2.0.1 2.0.2 2.0.3)]"},
      {"one item", {{3}}, 1, "r0[s0.0(0.0.0)]", "r0[s0.0(0.0.1 0.0.2)]"},
      {"whole scope then straddling scope", {{1, 2}, {1}}, 2, "r0[s0.0(0.0.0) s0.1(0.1.0)]",
       "r0[s0.1(0.1.1)] r1[s1.0(1.0.0)]"},
      {"scope filling the room moves whole", {{1, 2, 2}}, 3, "r0[s0.0(0.0.0) s0.1(0.1.0 0.1.1)]",
       "r0[s0.2(0.2.0 0.2.1)]"},
      {"empty scope before the cut travels", {{0, 3}}, 2, "r0[s0.0() s0.1(0.1.0 0.1.1)]", "r0[s0.1(0.1.2)]"},
      {"empty scope after the cut stays", {{2, 0, 2}}, 2, "r0[s0.0(0.0.0 0.0.1)]", "r0[s0.1() s0.2(0.2.0 0.2.1)]"},
      {"empty resource before the cut travels", {{}, {3}}, 1, "r0[] r1[s1.0(1.0.0)]", "r1[s1.0(1.0.1 1.0.2)]"},
      {"empty resource after the cut stays", {{1}, {}, {1}}, 1, "r0[s0.0(0.0.0)]", "r1[] r2[s2.0(2.0.0)]"},
  };
  for (const auto& c : cases) {
    ptrace::Traces src = BuildTraces(c.layout);
    // Taken before the cut, because the moved spans are gone from src afterwards.
    const int64_t total = src.SpanCount();
    ptrace::Traces dest = SplitTraces(c.size, src);
    EXPECT_EQ(Describe(dest), c.dest) << c.name;
    EXPECT_EQ(Describe(src), c.src) << c.name;
    EXPECT_EQ(dest.SpanCount(), c.size) << c.name;
    EXPECT_EQ(src.SpanCount(), total - c.size) << c.name;
  }
}

TEST(SplitTracesTest, StraddlingEntriesCarryCopiesOfTheirDescriptiveParts) {
  ptrace::Traces src = BuildTraces({{4}, {4}, {4}});
  ptrace::Traces dest = SplitTraces(6, src);
  ASSERT_EQ(dest.ResourceSpans().Len(), 2);
  // r0 fills 4 of the 6, so r1 is the divided entry: last in dest, first in src.
  auto dest_rs = dest.ResourceSpans().At(1);
  auto src_rs = src.ResourceSpans().At(0);
  for (auto rs : {dest_rs, src_rs}) {
    EXPECT_EQ(rs.SchemaUrl(), "https://r1");
    EXPECT_EQ(rs.Resource().DroppedAttributesCount(), 1u);
    EXPECT_EQ(rs.Resource().Attributes().Len(), 1);
    ASSERT_EQ(rs.ScopeSpans().Len(), 1);
    auto ss = rs.ScopeSpans().At(0);
    EXPECT_EQ(ss.SchemaUrl(), "https://s1.0");
    EXPECT_EQ(ss.Scope().Name(), "s1.0");
    EXPECT_EQ(ss.Scope().Version(), "v1");
    EXPECT_EQ(ss.Scope().Attributes().Len(), 1);
  }
  // The copies are separate: changing one side leaves the other alone.
  dest_rs.Resource().Attributes().PutStr("id", "changed");
  EXPECT_EQ(src_rs.Resource().Attributes().Get("id").first.Str(), "r1");
  // Moved spans keep their content.
  EXPECT_EQ(dest_rs.ScopeSpans().At(0).Spans().At(1).Attributes().Get("k").first.Int(), 1);
}

TEST(SplitTracesTest, EverySizeKeepsOrderAndSharesAtMostOneEntry) {
  const Layout layouts[] = {
      {{4}, {4}, {4}},
      {{1, 0, 3}, {}, {2, 2}, {5}},
      {{7}},
      {{1}, {1}, {1}, {1}},
  };
  for (const auto& layout : layouts) {
    // The item list of the uncut tree is the reference: dest's items followed by src's must give
    // the same list, order included.
    const std::vector<std::string> all = Items(Describe(BuildTraces(layout)));
    const auto total = static_cast<int64_t>(all.size());
    // Stops at total - 1, because from total on the source is returned and there is no second half
    // to compare.
    for (int64_t size = 1; size < total; ++size) {
      ptrace::Traces src = BuildTraces(layout);
      ptrace::Traces dest = SplitTraces(size, src);
      const std::string d = Describe(dest);
      const std::string s = Describe(src);
      ASSERT_EQ(dest.SpanCount(), size) << d;
      std::vector<std::string> joined = Items(d);
      for (auto& item : Items(s)) joined.push_back(item);
      EXPECT_EQ(joined, all) << d << " | " << s;
      // Only the last resource entry of dest may also appear in src, as its first entry.
      std::set<std::string> dest_ids;
      for (auto [_, rs] : dest.ResourceSpans().All()) dest_ids.insert(testing::DescribeResource(rs.Resource()));
      for (int64_t i = 0; i < src.ResourceSpans().Len(); ++i) {
        const std::string id = testing::DescribeResource(src.ResourceSpans().At(i).Resource());
        // With {4}, {4}, {4} and size 6, dest holds r0 and r1 while src holds r1 and r2: r1 at
        // index 0 is allowed, but r2 must be absent from dest.
        if (i > 0) {
          EXPECT_EQ(dest_ids.count(id), 0u) << d << " | " << s;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kes::batchprocessor
