/*
 * Checks when trace and span identifiers count as empty and how they print as hex.
 */
#include "core/pdata/pcommon/ids.h"

#include <gtest/gtest.h>

namespace kes::pcommon {
namespace {

TEST(IDsTest, IsEmptyAndString) {
  TraceID empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.String(), "");

  TraceID t{{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}};
  EXPECT_FALSE(t.IsEmpty());
  EXPECT_EQ(t.String(), "0102030405060708090a0b0c0d0e0f10");

  SpanID s{{0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0x01}};
  EXPECT_FALSE(s.IsEmpty());
  EXPECT_EQ(s.String(), "deadbeef00000001");
  EXPECT_EQ(SpanID().String(), "");

  // One non-zero byte at the very end must be enough to make the identifier non-empty, and the
  // leading zeros must stay in the text.
  TraceID last_byte;
  last_byte.bytes[15] = 1;
  EXPECT_FALSE(last_byte.IsEmpty());
  EXPECT_EQ(last_byte.String(), "00000000000000000000000000000001");
}

}  // namespace
}  // namespace kes::pcommon
