/*
 * Runs SpanKindStr and StatusCodeStr over tables of raw numbers, covering each published name and
 * the numbers just outside the range.
 */
#include "collection/internal/coreinternal/traceutil/traceutil.h"

#include <gtest/gtest.h>

namespace kes::traceutil {
namespace {

TEST(SpanKindStrTest, Names) {
  // Raw numbers are cast to the enum so the table can reach values without a name: 6 and -1 take
  // the default case.
  const std::pair<int32_t, std::string_view> cases[] = {
      {0, "SPAN_KIND_UNSPECIFIED"}, {1, "SPAN_KIND_INTERNAL"}, {2, "SPAN_KIND_SERVER"}, {3, "SPAN_KIND_CLIENT"},
      {4, "SPAN_KIND_PRODUCER"},    {5, "SPAN_KIND_CONSUMER"}, {6, ""},                 {-1, ""},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(SpanKindStr(static_cast<ptrace::SpanKind>(n)), want) << n;
}

TEST(StatusCodeStrTest, Names) {
  const std::pair<int32_t, std::string_view> cases[] = {
      {0, "STATUS_CODE_UNSET"}, {1, "STATUS_CODE_OK"}, {2, "STATUS_CODE_ERROR"}, {3, ""}, {-1, ""},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(StatusCodeStr(static_cast<ptrace::StatusCode>(n)), want) << n;
}

}  // namespace
}  // namespace kes::traceutil
