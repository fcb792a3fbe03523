/*
 * Checks that moving a resource empties the source and replaces the target, that a copy is
 * independent of its source, and that read-only data can be copied from but not written.
 */
#include <gtest/gtest.h>

#include "core/pdata/pcommon/common.h"

namespace kes::pcommon {
namespace {

TEST(Resource, MoveAndCopy) {
  auto a = NewResource();
  a.Attributes().PutStr("k", "v");
  a.SetDroppedAttributesCount(2);
  a.MoveTo(a);  // onto itself: nothing changes
  EXPECT_EQ(a.Attributes().Len(), 1);

  auto b = NewResource();
  // Seeds the target with another key, so the last check of the move can tell replacing from
  // merging.
  b.Attributes().PutInt("old", 1);
  a.MoveTo(b);
  EXPECT_EQ(a.Attributes().Len(), 0);
  EXPECT_EQ(a.DroppedAttributesCount(), 0u);
  EXPECT_EQ(b.Attributes().Len(), 1);
  EXPECT_EQ(b.DroppedAttributesCount(), 2u);
  EXPECT_FALSE(b.Attributes().Get("old").second);

  // Copy from a read-only resource into a writable one; later changes stay apart.
  auto c = NewResource();
  b.state()->MarkReadOnly();
  b.CopyTo(c);
  c.Attributes().PutStr("k", "changed");
  EXPECT_EQ(b.Attributes().Get("k").first.Str(), "v");
  // The statement runs in a child process, so b still holds its old content for the next check.
  EXPECT_DEATH(c.CopyTo(b), "invalid access to shared data");
  EXPECT_DEATH(b.SetDroppedAttributesCount(1), "invalid access to shared data");
}

TEST(InstrumentationScope, Accessors) {
  auto s = NewInstrumentationScope();
  s.SetName("lib");
  s.SetVersion("1.0");
  s.Attributes().PutBool("b", true);
  auto d = NewInstrumentationScope();
  s.CopyTo(d);
  EXPECT_EQ(d.Name(), "lib");
  EXPECT_EQ(d.Version(), "1.0");
  EXPECT_TRUE(d.Attributes().Get("b").first.Bool());
}

}  // namespace
}  // namespace kes::pcommon
