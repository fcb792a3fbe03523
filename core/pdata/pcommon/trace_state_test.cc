/*
 * Checks that the tracestate handle stores text without parsing it, empties the source on a move,
 * and refuses writes to a field whose state is read-only.
 */
#include "core/pdata/pcommon/trace_state.h"

#include <gtest/gtest.h>

#include <string>

#include "core/pdata/pcommon/testutil_test.h"

namespace kes::pcommon {
namespace {

// Owns the text and state that a handle points to, so it must outlive every handle from ts() and
// stay where it is.
struct Field {
  std::string text;
  pdata::internal::State state;
  TraceState ts() { return TraceState(&text, &state); }
};

TEST(TraceStateTest, FromRawKeepsTheTextUnchecked) {
  Field f;
  EXPECT_EQ(f.ts().AsRaw(), "");
  f.ts().FromRaw("not a = valid,,tracestate");
  EXPECT_EQ(f.ts().AsRaw(), "not a = valid,,tracestate");
  EXPECT_EQ(f.text, "not a = valid,,tracestate");
  // The argument is a view into the field's own text, so the assignment has to cope with overlap;
  // dropping four characters removes "not ".
  f.ts().FromRaw(f.ts().AsRaw().substr(4));
  EXPECT_EQ(f.ts().AsRaw(), "a = valid,,tracestate");
}

TEST(TraceStateTest, MoveTo) {
  Field src, dst;
  src.ts().FromRaw("k=v");
  // Two separate handles to one field count as the same target, because the text pointers are
  // compared.
  src.ts().MoveTo(src.ts());
  EXPECT_EQ(src.ts().AsRaw(), "k=v");

  dst.ts().FromRaw("old=1");
  src.ts().MoveTo(dst.ts());
  EXPECT_EQ(dst.ts().AsRaw(), "k=v");
  EXPECT_EQ(src.ts().AsRaw(), "");
}

TEST(TraceStateTest, CopyToFromReadOnly) {
  Field src, dst;
  src.ts().FromRaw("k=v");
  src.state.MarkReadOnly();
  src.ts().CopyTo(dst.ts());
  EXPECT_EQ(dst.ts().AsRaw(), "k=v");
  EXPECT_EQ(src.ts().AsRaw(), "k=v");
  dst.ts().CopyTo(dst.ts());
  EXPECT_EQ(dst.ts().AsRaw(), "k=v");
}

TEST(TraceStateDeathTest, ReadOnly) {
  Field ro, rw;
  ro.ts().FromRaw("k=v");
  ro.state.MarkReadOnly();
  EXPECT_EQ(ro.ts().AsRaw(), "k=v");
  EXPECT_DEATH(ro.ts().FromRaw("x"), kReadOnlyMessage);
  EXPECT_DEATH(ro.ts().MoveTo(rw.ts()), kReadOnlyMessage);
  // A move writes to both ends, so a read-only target fails as well as a read-only source.
  EXPECT_DEATH(rw.ts().MoveTo(ro.ts()), kReadOnlyMessage);
  EXPECT_DEATH(rw.ts().CopyTo(ro.ts()), kReadOnlyMessage);
  EXPECT_EQ(ro.ts().AsRaw(), "k=v");
}

}  // namespace
}  // namespace kes::pcommon
