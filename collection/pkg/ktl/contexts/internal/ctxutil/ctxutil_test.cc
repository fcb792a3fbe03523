#include "collection/pkg/ktl/contexts/internal/ctxutil/ctxutil.h"

#include <gtest/gtest.h>

#include "tools/testmain/status_matchers.h"

namespace kes::ctxutil {
namespace {

TEST(ExpectTypeTest, IsStrict) {
  EXPECT_EQ(ExpectType<int64_t>(Value::Float(1)).error().Message(), "expects int64 but got float64");
  EXPECT_EQ(ExpectType<int64_t>(Value()).error().Message(), "setting a value to nil is not supported");
  EXPECT_EQ(*ExpectType<int64_t>(Value::Int(3)), 3);
  EXPECT_EQ(ExpectType<pcommon::TraceID>(Value::Str("x")).error().Message(), "expects pcommon.TraceID but got string");
  pcommon::TraceID id;
  id.bytes[0] = 7;
  auto back = ExpectType<pcommon::TraceID>(NewObject(id));
  ASSERT_OK(back);
  EXPECT_EQ(*back, id);
  EXPECT_EQ(ExpectType<pcommon::SpanID>(NewObject(id)).error().Message(),
            "expects pcommon.SpanID but got pcommon.TraceID");
}

}  // namespace
}  // namespace kes::ctxutil
