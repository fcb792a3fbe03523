#include "core/base/trace_context.h"

#include <gtest/gtest.h>

namespace kes::trace {
namespace {

TEST(TraceState, ParseAndFormat) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"", true, ""},
      {"a=1,b=2", true, "a=1,b=2"},
      {" a=1 , b=2 ", true, "a=1,b=2"},
      {"tenant@sys=v", true, "tenant@sys=v"},
      {"A=1", false, ""},
      {"a", false, ""},
      {"a=1,a=2", false, ""},
      {"a=x=y", false, ""},
  };
  for (const auto& c : cases) {
    auto ts = TraceState::Parse(c.in);
    EXPECT_EQ(ts.ok(), c.ok) << c.in;
    if (ts.ok()) {
      EXPECT_EQ(ts->String(), c.out);
    }
  }
  std::string many;
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + std::string("k") + std::to_string(i) + "=v";
  EXPECT_FALSE(TraceState::Parse(many).ok());
}

TEST(SpanContext, CarriedInContext) {
  Context bg;
  EXPECT_FALSE(SpanContextFromContext(bg).IsValid());
  SpanContext sc;
  sc.trace_id[0] = 1;
  sc.span_id[7] = 2;
  sc.trace_flags = 1;
  sc.remote = true;
  sc.trace_state = *TraceState::Parse("a=1,b=2");
  Context ctx = ContextWithSpanContext(bg, sc);
  EXPECT_EQ(SpanContextFromContext(ctx), sc);
  EXPECT_TRUE(SpanContextFromContext(ctx).IsSampled());
}

}  // namespace
}  // namespace kes::trace
