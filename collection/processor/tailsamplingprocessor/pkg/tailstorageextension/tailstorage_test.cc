/*
 * Checks the in-memory storage through one sequence of calls on two traces, with one-span groups
 * whose names show which groups a container holds and in what order.
 */
#include "collection/processor/tailsamplingprocessor/pkg/tailstorageextension/tailstorage.h"

#include <gtest/gtest.h>

namespace kes::tailstorageextension {
namespace {

ptrace::Traces Group(std::string_view name) {
  auto td = ptrace::NewTraces();
  td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty().SetName(name);
  return td;
}

// Reads the first span of the first scope, so it suits containers built from Group.
std::string Names(const ptrace::Traces& td) {
  std::string out;
  for (int64_t i = 0; i < td.ResourceSpans().Len(); ++i) {
    out += std::string(td.ResourceSpans().At(i).ScopeSpans().At(0).Spans().At(0).Name()) + ";";
  }
  return out;
}

TEST(InMemoryTailStorage, AppendTakeDelete) {
  InMemoryTailStorage s;
  pcommon::TraceID a{{1}};
  pcommon::TraceID b{{2}};
  auto t = s.Take(a);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->ResourceSpans().Len(), 0);

  ASSERT_FALSE(s.Append(a, Group("one")));
  auto g2 = Group("two");
  ASSERT_FALSE(s.Append(a, g2));
  EXPECT_EQ(g2.ResourceSpans().Len(), 0);  // moved, not copied
  ASSERT_FALSE(s.Append(b, Group("other")));
  EXPECT_EQ(s.Len(), 2u);
  EXPECT_EQ(Names(*s.Take(a)), "one;two;");
  // The first Take removed the entry, so the second finds nothing.
  EXPECT_EQ(s.Take(a)->ResourceSpans().Len(), 0);
  ASSERT_FALSE(s.Delete(b));
  // Deleting an absent trace is no error.
  ASSERT_FALSE(s.Delete(b));
  EXPECT_EQ(s.Len(), 0u);
}

}  // namespace
}  // namespace kes::tailstorageextension
