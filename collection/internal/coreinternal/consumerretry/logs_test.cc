#include "collection/internal/coreinternal/consumerretry/logs.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <thread>

#include "core/consumer/consumererror/consumererror.h"
#include "core/log/observer.h"
#include "core/telemetryapi/inmemory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::consumerretry {
namespace {

using namespace std::chrono_literals;

// Answers each call with the next scripted result (the last one repeats) and records the batch
// sizes it was offered.
class Scripted final : public consumer::Logs {
 public:
  explicit Scripted(std::vector<std::function<Error(const plog::Logs&)>> script) : script_(std::move(script)) {}
  consumer::Capabilities Capabilities() const override { return {.MutatesData = true}; }
  Error ConsumeLogs(const Context&, const plog::Logs& ld) override {
    std::lock_guard lock(mu_);
    sizes.push_back(ld.LogRecordCount());
    // The old count picks the entry, clamped to the last: with two entries, calls 0, 1, 2 use
    // entries 0, 1, 1. The script must hold at least one entry, or size() - 1 wraps around.
    auto& f = script_[std::min(calls_++, script_.size() - 1)];
    return f(ld);
  }
  // Read by the tests without the lock, which holds because they look only after ConsumeLogs has
  // returned.
  std::vector<int64_t> sizes;

 private:
  std::mutex mu_;
  std::vector<std::function<Error(const plog::Logs&)>> script_;
  size_t calls_ = 0;
};

plog::Logs Batch(int n) {
  auto ld = plog::NewLogs();
  auto sl = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty();
  for (int i = 0; i < n; ++i) sl.LogRecords().AppendEmpty();
  return ld;
}

Error Ok(const plog::Logs&) { return Error(); }
Error Retryable(const plog::Logs&) { return NewError("try again"); }
Error Permanent(const plog::Logs&) { return consumererror::NewPermanent(NewError("bad data")); }

// The intervals run 2 ms, 3 ms, then 4 ms (4.5 ms capped), so with the random spread no requested
// wait exceeds 6 ms. A max_elapsed of zero means no time budget.
Config Fast(std::chrono::nanoseconds max_elapsed) {
  return Config{true, 2ms, 4ms, max_elapsed};
}

TEST(LogsTest, RetryOffLogsOnceAndPassesTheFailureBack) {
  auto [core, logs] = log::NewObserver();
  auto next = std::make_shared<Scripted>(std::vector<std::function<Error(const plog::Logs&)>>{Retryable});
  // The default configuration has retry off, so this takes the single-attempt branch.
  auto c = NewLogs(NewDefaultConfig(), log::Logger(core), next);
  EXPECT_TRUE(c->Capabilities().MutatesData);
  Error err = c->ConsumeLogs(Context(), Batch(2));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "try again");
  ASSERT_EQ(logs->Len(), 1u);
  EXPECT_EQ(logs->All()[0].entry.message,
            "ConsumeLogs() failed. Enable retry_on_failure to slow down reading logs and avoid dropping.");
  EXPECT_EQ(next->sizes.size(), 1u);
}

TEST(LogsTest, RetriesUntilAccepted) {
  auto next = std::make_shared<Scripted>(std::vector<std::function<Error(const plog::Logs&)>>{Retryable, Retryable, Ok});
  auto c = NewLogs(Fast(1min), log::Logger(), next);
  EXPECT_OK(c->ConsumeLogs(Context(), Batch(1)));
  EXPECT_EQ(next->sizes.size(), 3u);
}

TEST(LogsTest, SpanEventsPerAttempt) {
  telemetry::InMemoryTracerProvider tp;
  auto [ctx, span] = tp.Tracer("test")->Start(Context(), "receive");
  auto next = std::make_shared<Scripted>(std::vector<std::function<Error(const plog::Logs&)>>{Retryable, Ok});
  auto c = NewLogs(Fast(1min), log::Logger(), next);
  EXPECT_OK(c->ConsumeLogs(ctx, Batch(1)));
  // The span has to be ended before the provider is asked for its ended spans.
  span->End();
  auto ended = tp.Ended();
  ASSERT_EQ(ended.size(), 1u);
  const auto& ev = ended[0].events;
  // Two attempts give three events: the first send, the planned retry and the second send. Success
  // adds none.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].name, "Sending logs.");
  EXPECT_EQ(ev[0].attributes.at(0).Key, "retry_num");
  EXPECT_EQ(ev[0].attributes.at(0).Value.AsInt64(), 0);
  EXPECT_EQ(ev[1].name, "ConsumeLogs() failed. Will retry the request after interval.");
  EXPECT_EQ(ev[1].attributes.at(0).Key, "interval");
  EXPECT_EQ(ev[1].attributes.at(1).Value.AsString(), "try again");
  EXPECT_EQ(ev[2].name, "Sending logs.");
  EXPECT_EQ(ev[2].attributes.at(0).Value.AsInt64(), 1);
}

TEST(LogsTest, PermanentFailureIsNotRetried) {
  auto [core, logs] = log::NewObserver();
  auto next = std::make_shared<Scripted>(std::vector<std::function<Error(const plog::Logs&)>>{Permanent});
  // With no time budget, only recognising the error as permanent can end this call.
  auto c = NewLogs(Fast(0ns), log::Logger(core), next);
  Error err = c->ConsumeLogs(Context(), Batch(4));
  ASSERT_TRUE(consumererror::IsPermanent(err));
  EXPECT_EQ(next->sizes.size(), 1u);
  auto e = logs->FilterMessage("ConsumeLogs() failed. The error is not retryable. Dropping data.");
  ASSERT_EQ(e.size(), 1u);
  // Index 0 is the error field, so the count sits at index 1.
  EXPECT_EQ(*e[0].ContextMap().at(1).second.Get<int64_t>(), 4);  // dropped_items
}

TEST(LogsTest, PartialRetryAndGiveUp) {
  auto [core, logs] = log::NewObserver();
  // Whatever it is offered, this result reports three records as still to be sent, so the
  // ten-record batch shrinks to three for the second call.
  auto partial = [](const plog::Logs&) { return consumererror::NewLogs(NewError("partly refused"), Batch(3)); };
  auto next = std::make_shared<Scripted>(std::vector<std::function<Error(const plog::Logs&)>>{partial, Retryable});
  // The first wait is at most 3 ms, which leaves room in the 30 ms budget for a retry before
  // giving up.
  auto c = NewLogs(Fast(30ms), log::Logger(core), next);
  Error err = c->ConsumeLogs(Context(), Batch(10));
  ASSERT_TRUE(err);
  ASSERT_GE(next->sizes.size(), 2u);
  EXPECT_EQ(next->sizes[0], 10);
  // The later failures carry no partial data, so the batch stays at three records instead of going
  // back to ten.
  for (size_t i = 1; i < next->sizes.size(); ++i) EXPECT_EQ(next->sizes[i], 3);
  auto e = logs->FilterMessage("Max elapsed time expired. Dropping data.");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(*e[0].ContextMap().at(1).second.Get<int64_t>(), 3);
  EXPECT_FALSE(logs->FilterMessage("ConsumeLogs() failed. Will retry the request after interval.").empty());
}

TEST(LogsTest, NoBudgetEndsOnlyWithTheContext) {
  auto next = std::make_shared<Scripted>(std::vector<std::function<Error(const plog::Logs&)>>{Retryable});
  auto c = NewLogs(Fast(0ns), log::Logger(), next);
  auto [ctx, cancel] = WithTimeout(Context(), 50ms);
  Error err = c->ConsumeLogs(ctx, Batch(1));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "context is cancelled or timed out try again");
  // The first three waits ask for at most 3, 4.5 and 6 ms, 13.5 ms together, so a fourth call fits
  // well within the 50 ms timeout.
  EXPECT_GT(next->sizes.size(), 3u);
  cancel();
}

TEST(LogsTest, CancelDuringAWaitEndsAtOnce) {
  auto next = std::make_shared<Scripted>(std::vector<std::function<Error(const plog::Logs&)>>{Retryable});
  // A 10 s interval spreads to between 5 s and 15 s, so a return in under 5 s can only come from
  // the cancellation, not from the wait running out.
  auto c = NewLogs(Config{true, 10s, 10s, 0ns}, log::Logger(), next);
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Error err = c->ConsumeLogs(ctx, Batch(1));
  // Joined ahead of the assertions, because ASSERT_TRUE can leave the test early and destroying a
  // joinable std::thread terminates the program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(err);
  // One call shows that the cancelled wait did not lead to another attempt.
  EXPECT_EQ(next->sizes.size(), 1u);
}

TEST(ConfigTest, Defaults) {
  const Config c = NewDefaultConfig();
  EXPECT_FALSE(c.Enabled);
  EXPECT_EQ(c.InitialInterval, 1s);
  EXPECT_EQ(c.MaxInterval, 30s);
  EXPECT_EQ(c.MaxElapsedTime, 5min);
}

}  // namespace
}  // namespace kes::consumerretry
