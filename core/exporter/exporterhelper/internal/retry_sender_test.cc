/*
 * Tests the delay sequence, the throttle error's text and each way a retried send can end.
 * Scripted plays the next stage and returns prepared errors, while log and span observers show
 * what the sender announced. Tests that interrupt a wait run Send on a second thread, wait for the
 * retry log entry, then shut down or cancel, and read the error only after joining.
 */
#include "core/exporter/exporterhelper/internal/retry_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/consumer/consumererror/consumererror.h"
#include "core/exporter/exporterhelper/internal/experr/experr.h"
#include "core/exporter/exporterhelper/internal/queuebatch/signal_request.h"
#include "core/exporter/exporterhelper/internal/queuebatch/testutil.h"
#include "core/log/observer.h"
#include "core/telemetryapi/inmemory.h"
#include "tools/testmain/status_matchers.h"

namespace kes::exporterhelper::internal {
namespace {

using namespace std::chrono_literals;

configretry::BackOffConfig Fast(std::chrono::nanoseconds initial = 1ms) {
  configretry::BackOffConfig c = configretry::NewDefaultBackOffConfig();
  c.InitialInterval = initial;
  c.MaxInterval = 10 * initial;
  // Without randomisation the delays are exact, so a test can compare the logged interval with a
  // fixed text.
  c.RandomizationFactor = 0;
  return c;
}

// A next sender that answers from a script, then succeeds; remembers the items of each attempt.
class Scripted final : public sender::Sender {
 public:
  explicit Scripted(std::vector<Error> script) : script_(std::move(script)) {}
  Error Send(const Context&, const request::RequestPtr& req) override {
    std::lock_guard lk(mu_);
    items.push_back(req->ItemsCount());
    if (calls_ < script_.size()) return script_[calls_++];
    // Successes count too, so a script of two errors ends with calls() at 3.
    ++calls_;
    return Error();
  }
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
  size_t calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Filled under the lock but read without it, so look at it only after Send has returned.
  std::vector<int64_t> items;

 private:
  std::mutex mu_;
  std::vector<Error> script_;
  size_t calls_ = 0;
};

request::RequestPtr Logs(int n) { return queuebatch::NewLogsRequest(queuebatch::testutil::MakeFlatLogs(n)); }

TEST(BackOffTest, DelaySequence) {
  configretry::BackOffConfig c = configretry::NewDefaultBackOffConfig();
  c.RandomizationFactor = 0;
  // The 0.7 must have no effect: with factor 0 the random source is not consulted.
  BackOff b(c, [] { return 0.7; });
  std::vector<int64_t> got;
  for (int i = 0; i < 7; ++i) got.push_back(b.Next().count());
  // Each delay is 1.5 times the one before, until 25.3125s would grow to about 37.97s and is held
  // at 30s.
  EXPECT_EQ(got, (std::vector<int64_t>{5000000000, 7500000000, 11250000000, 16875000000, 25312500000, 30000000000,
                                       30000000000}));
}

TEST(BackOffTest, RandomizedAroundTheBase) {
  configretry::BackOffConfig c = configretry::NewDefaultBackOffConfig();
  struct Case {
    double u;
    std::chrono::nanoseconds want;
  };
  // The default base of 5s with factor 0.5 gives a range from 2.5s to 7.5s: a draw of 0 hits the
  // lower end and 0.5 the middle.
  for (auto tc : std::vector<Case>{{0.0, 2500ms}, {0.5, 5000ms}, {0.25, 3750ms}}) {
    BackOff b(c, [&] { return tc.u; });
    EXPECT_EQ(b.Next(), tc.want);
  }
  // The second delay is drawn around 7.5s.
  BackOff b(c, [] { return 0.0; });
  b.Next();
  // The base grows by the multiplier, not from the drawn 2.5s: 7.5s less half of itself is 3.75s.
  EXPECT_EQ(b.Next(), 3750ms);
}

TEST(ThrottleRetryTest, Text) {
  Error cause = NewError("boom");
  Error t = NewThrottleRetry(cause, 1500ms);
  EXPECT_EQ(t.Message(), "Throttle (1.5s), error: boom");
  EXPECT_EQ(NewThrottleRetry(cause, 90s).Message(), "Throttle (1m30s), error: boom");
  EXPECT_EQ(NewThrottleRetry(cause, 500ms).Message(), "Throttle (500ms), error: boom");
  // Wrapping must keep the cause reachable, since callers inspect errors through the chain.
  EXPECT_TRUE(errors::Is(t, cause));
}

TEST(RetrySenderTest, RetriesUntilSuccess) {
  auto next = std::make_shared<Scripted>(std::vector<Error>{NewError("a"), NewError("b")});
  auto c = Fast();
  // Zero switches the time budget off, so a slow machine cannot end the retries early.
  c.MaxElapsedTime = 0s;
  auto [core, logs] = log::NewObserver(log::Level::kInfo);
  RetrySender r(c, log::Logger(core), next);
  EXPECT_OK(r.Send(Context(), Logs(1)));
  EXPECT_EQ(next->calls(), 3u);
  auto retried = logs->FilterMessage("Exporting failed. Will retry the request after interval.");
  // Three attempts give two entries, because the entry is written only when a retry follows.
  ASSERT_EQ(retried.size(), 2u);
  auto fields = retried[0].ContextMap();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].first, "error");
  EXPECT_EQ(fields[1].first, "interval");
  EXPECT_EQ(fields[1].second, log::Value(std::string("1ms")));
}

TEST(RetrySenderTest, PermanentErrorReturnsAtOnce) {
  auto next = std::make_shared<Scripted>(std::vector<Error>{consumererror::NewPermanent(NewError("bad"))});
  auto [core, logs] = log::NewObserver(log::Level::kDebug);
  auto tp = std::make_shared<telemetry::InMemoryTracerProvider>();
  auto [ctx, span] = tp->Tracer("t")->Start(Context(), "parent");
  RetrySender r(Fast(), log::Logger(core), next);
  Error err = r.Send(ctx, Logs(1));
  span->End();
  EXPECT_EQ(err.Message(), "not retryable error: Permanent error: bad");
  EXPECT_TRUE(consumererror::IsPermanent(err));
  EXPECT_EQ(next->calls(), 1u);
  // A permanent error returns before the backoff, so there is neither a log entry nor a second
  // span event.
  EXPECT_EQ(logs->Len(), 0u);
  auto spans = tp->Ended();
  ASSERT_EQ(spans.size(), 1u);
  ASSERT_EQ(spans[0].events.size(), 1u);
  EXPECT_EQ(spans[0].events[0].name, "Sending request.");
  EXPECT_EQ(spans[0].events[0].attributes[0], telemetry::attribute::Int64("retry_num", 0));
}

TEST(RetrySenderTest, BudgetAndDeadlineEndRetriesWithoutWaiting) {
  {
    // The 60s pause exceeds any first draw from the default backoff and overruns the 30s budget,
    // so Send gives up without sleeping.
    auto next = std::make_shared<Scripted>(std::vector<Error>{NewThrottleRetry(NewError("slow down"), 60s)});
    auto c = configretry::NewDefaultBackOffConfig();
    c.MaxElapsedTime = 30s;
    RetrySender r(c, log::NewNop(), next);
    EXPECT_EQ(r.Send(Context(), Logs(1)).Message(), "no more retries left: Throttle (1m0s), error: slow down");
  }
  {
    auto next = std::make_shared<Scripted>(std::vector<Error>{NewError("down")});
    auto c = configretry::NewDefaultBackOffConfig();
    // Makes the first delay exactly 5s, well past the 1s deadline set below.
    c.RandomizationFactor = 0;
    auto [ctx, cancel] = WithTimeout(Context(), 1s);
    RetrySender r(c, log::NewNop(), next);
    EXPECT_EQ(r.Send(ctx, Logs(1)).Message(), "request will be cancelled before next retry: down");
    EXPECT_EQ(next->calls(), 1u);
  }
}

// Waits until the sender announced a retry, then returns the announced interval.
std::string WaitForRetryLog(const std::shared_ptr<log::ObservedLogs>& logs) {
  for (;;) {
    auto e = logs->FilterMessage("Exporting failed. Will retry the request after interval.");
    // Field 0 is the error and field 1 the interval, the order RetriesUntilSuccess checks.
    if (!e.empty()) return *e.back().ContextMap()[1].second.Get<std::string>();
    std::this_thread::sleep_for(1ms);
  }
}

TEST(RetrySenderTest, ShutdownEndsTheWaitAndThrottleStretchesIt) {
  // The default budget has to leave room for this 60s pause, otherwise Send would return before
  // logging and WaitForRetryLog would loop forever.
  auto next = std::make_shared<Scripted>(std::vector<Error>{NewThrottleRetry(NewError("slow down"), 60s)});
  auto [core, logs] = log::NewObserver(log::Level::kInfo);
  auto c = configretry::NewDefaultBackOffConfig();
  c.RandomizationFactor = 0;
  RetrySender r(c, log::Logger(core), next);
  Error err;
  std::jthread t([&] { err = r.Send(Context(), Logs(1)); });
  EXPECT_EQ(WaitForRetryLog(logs), "1m0s") << "the larger of the drawn delay and the throttle's";
  // The log entry is written just before Wait registers, so Shutdown may come first; Wait then
  // sees the stop flag and the result is the same.
  ASSERT_OK(r.Shutdown(Context()));
  t.join();
  EXPECT_TRUE(experr::IsShutdownErr(err));
  EXPECT_EQ(err.Message(), "interrupted due to shutdown: Throttle (1m0s), error: slow down");

  // After shutdown a first attempt is still made, but no retry.
  auto next2 = std::make_shared<Scripted>(std::vector<Error>{NewError("down")});
  RetrySender r2(c, log::NewNop(), next2);
  ASSERT_OK(r2.Shutdown(Context()));
  // Send does not look at the stop flag itself; Wait does, after the first failure, hence exactly
  // one call.
  EXPECT_TRUE(experr::IsShutdownErr(r2.Send(Context(), Logs(1))));
  EXPECT_EQ(next2->calls(), 1u);
}

TEST(RetrySenderTest, ContextEndsTheWait) {
  auto next = std::make_shared<Scripted>(std::vector<Error>{NewError("down")});
  auto [core, logs] = log::NewObserver(log::Level::kInfo);
  auto c = configretry::NewDefaultBackOffConfig();
  RetrySender r(c, log::Logger(core), next);
  auto [ctx, cancel] = WithCancel(Context());
  Error err;
  std::jthread t([&, c2 = ctx] { err = r.Send(c2, Logs(1)); });
  WaitForRetryLog(logs);
  // The default delay is at least 2.5s, which leaves time to cancel. A cancel that lands before
  // the sleep begins gives the same error, as Wait checks ctx afterwards.
  cancel();
  t.join();
  EXPECT_EQ(err.Message(), "request is cancelled or timed out: down");
}

TEST(RetrySenderTest, RetriesOnlyWhatWasRefused) {
  auto next = std::make_shared<Scripted>(
      std::vector<Error>{consumererror::NewLogs(NewError("partial"), queuebatch::testutil::MakeFlatLogs(3))});
  RetrySender r(Fast(), log::NewNop(), next);
  EXPECT_OK(r.Send(Context(), Logs(10)));
  // Ten records go out first, then only the three refused ones.
  EXPECT_EQ(next->items, (std::vector<int64_t>{10, 3}));
}

}  // namespace
}  // namespace kes::exporterhelper::internal
