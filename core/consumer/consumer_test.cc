/*
 * Checks that function-based consumers pass data, errors and capabilities through unchanged, that
 * an empty function is refused, and that a bound consume call can be wrapped again. The no-op
 * consumer is checked for accepting data without claiming to change it.
 */
#include "core/consumer/consumer.h"

#include <gtest/gtest.h>

#include "core/consumer/consumertest/nop.h"
#include "core/consumer/xconsumer.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/ptrace/traces.h"
#include "tools/testmain/status_matchers.h"

namespace kes::consumer {
namespace {

TEST(NewLogsTest, FunctionAndCapabilities) {
  // A default-made ConsumeLogsFunc holds no function, so construction fails before any consumer
  // exists.
  EXPECT_EQ(NewLogs(ConsumeLogsFunc()).error(), ErrNilFunc());
  EXPECT_EQ(NewLogs(ConsumeLogsFunc()).error().Message(), "nil consumer func");
  EXPECT_EQ(xconsumer::NewProfiles(xconsumer::ConsumeProfilesFunc()).error().Message(), "nil consumer func");

  int calls = 0;
  Error boom = NewError("boom");
  const plog::Logs* seen = nullptr;
  auto fn = [&](const Context&, const plog::Logs& ld) {
    ++calls;
    seen = &ld;
    return boom;
  };
  auto plain = NewLogs(fn).value();
  EXPECT_FALSE(plain->Capabilities().MutatesData);
  plog::Logs ld = plog::NewLogs();
  EXPECT_EQ(plain->ConsumeLogs(Context(), ld), boom);
  // Comparing addresses shows that the function got the caller's own object, not a copy.
  EXPECT_EQ(seen, &ld);
  EXPECT_EQ(calls, 1);

  EXPECT_TRUE(NewLogs(fn, {WithCapabilities({true})}).value()->Capabilities().MutatesData);
  // Options apply in order, so the second one wins.
  EXPECT_FALSE(NewLogs(fn, {WithCapabilities({true}), WithCapabilities({false})}).value()->Capabilities().MutatesData);
}

TEST(NewTracesTest, BoundConsumeCall) {
  int calls = 0;
  auto c = NewTraces([&](const Context&, const ptrace::Traces&) {
             ++calls;
             return Error();
           }).value();
  ConsumeTracesFunc bound = BindTraces(c);
  // The call passes through two consumers, again and then c, but the counting lambda runs once.
  auto again = NewTraces(bound).value();
  EXPECT_OK(again->ConsumeTraces(Context(), ptrace::NewTraces()));
  EXPECT_EQ(calls, 1);
}

TEST(NopTest, AcceptsEverySignal) {
  auto nop = consumertest::NewNop();
  EXPECT_FALSE(nop->Capabilities().MutatesData);
  ptrace::Traces td = ptrace::NewTraces();
  EXPECT_OK(nop->ConsumeTraces(Context(), td));
  EXPECT_OK(nop->ConsumeLogs(Context(), plog::NewLogs()));
  // Consuming must not have marked the caller's data read-only.
  EXPECT_FALSE(td.IsReadOnly());
  std::shared_ptr<Metrics> m = nop;
  EXPECT_FALSE(m->Capabilities().MutatesData);
}

}  // namespace
}  // namespace kes::consumer
