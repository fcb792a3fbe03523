/*
 * Drives exporters built through the public constructors against recording push functions and
 * checks results, log lines and call order. A typical test builds an exporter with options, starts
 * it, consumes a few batches and shuts it down. The callbacks that Push hands out hold a pointer
 * to it, so a Push is declared before the exporter and outlives it. With a queue the push runs on
 * another thread, so those tests wait on a condition variable or for Shutdown before they read
 * what was recorded.
 */
#include "core/exporter/exporterhelper/exporterhelper.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/consumer/consumererror/consumererror.h"
#include "core/exporter/exporterhelper/internal/exportertest.h"
#include "core/exporter/exporterhelper/internal/queue/fake_storage.h"
#include "core/exporter/exporterhelper/internal/queuebatch/testutil.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::exporterhelper {
namespace {

using namespace std::chrono_literals;

using exportertest::Cfg;
using exportertest::Fixture;

// The intervals of 1ms and 2ms keep the back-off short, so that a test with retries ends quickly.
configretry::BackOffConfig Retry(bool enabled) {
  auto c = configretry::NewDefaultBackOffConfig();
  c.Enabled = enabled;
  c.InitialInterval = 1ms;
  c.MaxInterval = 2ms;
  return c;
}

// Records what the push function saw; fails with the queued errors first.
struct Push {
  // Guards the fields below while queue consumers or several test threads push at once.
  std::mutex mu;
  std::condition_variable cv;
  // Errors still to be returned, front first; each call uses up one until the list is empty.
  std::vector<Error> fail;
  // Counts attempts, failed ones included, whereas items grows only on success. The gap between
  // the two shows retries.
  int calls = 0;
  int64_t items = 0;
  // One entry for each call, in call order: whether its context carried a deadline.
  std::vector<bool> deadlines;
  // Address of the data behind the latest batch. It is only compared, to tell the caller's own
  // batch from a copy.
  const void* last_tree = nullptr;

  template <class D>
  Error Record(const Context& ctx, const D& d, int64_t n) {
    std::lock_guard lk(mu);
    ++calls;
    deadlines.push_back(ctx.Deadline().has_value());
    last_tree = d.orig();
    // Notified before items is updated, but the lock is still held, so a waiter cannot check its
    // condition until this call has returned and the new total is in place.
    cv.notify_all();
    if (!fail.empty()) {
      // Taken as a copy, since the erase on the next line removes the element that front() refers
      // to.
      Error e = fail.front();
      fail.erase(fail.begin());
      return e;
    }
    items += n;
    return Error();
  }
  consumer::ConsumeLogsFunc Logs() {
    return [this](const Context& ctx, const plog::Logs& ld) { return Record(ctx, ld, ld.LogRecordCount()); };
  }
  consumer::ConsumeTracesFunc Traces() {
    return [this](const Context& ctx, const ptrace::Traces& td) { return Record(ctx, td, td.SpanCount()); };
  }
  consumer::ConsumeMetricsFunc Metrics() {
    return [this](const Context& ctx, const pmetric::Metrics& md) { return Record(ctx, md, md.DataPointCount()); };
  }
  // Blocks until n items in all have been pushed with success. There is no time limit, so n must
  // not exceed what the test really sends.
  void WaitItems(int64_t n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return items >= n; });
  }
};

// Builds a single gauge whose data points carry the values 0 to points - 1, so MakeMetrics(5)
// counts as 5 items in Push.
pmetric::Metrics MakeMetrics(int points) {
  pmetric::Metrics md = pmetric::NewMetrics();
  auto m = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty();
  m.SetName("m");
  auto g = m.SetEmptyGauge();
  for (int i = 0; i < points; ++i) g.DataPoints().AppendEmpty().SetIntValue(i);
  return md;
}

TEST(ExporterHelperTest, MissingArguments) {
  Fixture f;
  Push push;
  // A valid queue option, shared by the three constructors, so that only a missing argument can
  // make them fail.
  const std::vector<Option> queue_opt = {WithQueue(configoptional::Some(NewDefaultQueueConfig()))};
  struct Case {
    std::string name;
    // Returns the constructor's error; with_push false passes a null push function.
    std::function<Error(const exporter::Settings&, const component::ConfigPtr&, bool with_push)> make;
    std::string missing_push;
  };
  std::vector<Case> cases = {
      {"traces",
       [&](const exporter::Settings& s, const component::ConfigPtr& c, bool p) {
         return NewTraces(Context(), s, c, p ? push.Traces() : nullptr, queue_opt).error();
       },
       "nil PushTraces"},
      {"metrics",
       [&](const exporter::Settings& s, const component::ConfigPtr& c, bool p) {
         return NewMetrics(Context(), s, c, p ? push.Metrics() : nullptr, queue_opt).error();
       },
       "nil PushMetrics"},
      {"logs",
       [&](const exporter::Settings& s, const component::ConfigPtr& c, bool p) {
         return NewLogs(Context(), s, c, p ? push.Logs() : nullptr, queue_opt).error();
       },
       "nil PushLogs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both arguments are missing here, so the message also fixes the order of the two checks.
    EXPECT_EQ(c.make(f.set, nullptr, false).Message(), "nil config");
    EXPECT_EQ(c.make(f.set, Cfg(), false).Message(), c.missing_push);
    // With both arguments given the error is empty, which converts to false.
    EXPECT_FALSE(c.make(f.set, Cfg(), true));
  }
}

TEST(ExporterHelperTest, OptionsInOrderFirstErrorWins) {
  Fixture f;
  Push push;
  auto fail = [](std::string msg) -> Option {
    return [msg](internal::BaseExporter&) { return NewError(msg); };
  };
  // Had the second option still run and replaced the error, the message would be "second".
  auto exp = NewLogs(Context(), f.set, Cfg(), push.Logs(), {fail("first"), fail("second")});
  EXPECT_EQ(exp.error().Message(), "first");
  // A WithQueue of a caller that replaced the settings with ones lacking an encoding.
  auto bad = NewLogs(Context(), f.set, Cfg(), push.Logs(),
                     {WithQueueBatchSettings({}), WithQueue(configoptional::Some(NewDefaultQueueConfig()))});
  EXPECT_EQ(bad.error().Message(),
            "WithQueue option is not available for the new request exporters, use WithQueueBatch instead");
}

TEST(ExporterHelperTest, ConsumeWithoutQueueRunsOnCallerThread) {
  Fixture f;
  Push push;
  // The queue option stands before the retry option, and the log text expected below has their
  // hints in the same order.
  auto exp = NewTraces(Context(), f.set, Cfg(), push.Traces(),
                       {WithQueue(configoptional::None<QueueBatchConfig>()), WithRetry(Retry(false))});
  ASSERT_OK(exp) << exp.error().Message();
  ASSERT_OK((*exp)->Start(Context(), nullptr));
  ptrace::Traces td = queuebatch::testutil::MakeFlatTraces(3);
  EXPECT_OK((*exp)->ConsumeTraces(Context(), td));
  // Read without the lock: with no queue, the push has finished on this thread by the time
  // ConsumeTraces returns.
  EXPECT_EQ(push.items, 3);
  EXPECT_EQ(push.last_tree, td.orig()) << "the batch itself reaches the push function";

  // One stored error and retries switched off: the single attempt fails and its error reaches the
  // caller unchanged.
  push.fail = {NewError("down")};
  EXPECT_EQ((*exp)->ConsumeTraces(Context(), td).Message(), "down");
  auto entries = f.logs->All();
  // Only the failed call logs; the successful one before it left no entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].entry.message,
            "Exporting failed. Rejecting data. Try enabling sending_queue to survive temporary failures. Try enabling "
            "retry_on_failure config option to retry on retryable errors.");
  auto fields = entries[0].ContextMap();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].first, "error");
  // The count is the 3 spans of the batch, not the number of requests.
  EXPECT_EQ(fields[1], (std::pair<std::string, log::Value>{"rejected_items", log::Value(int64_t{3})}));
  ASSERT_OK((*exp)->Shutdown(Context()));
}

TEST(ExporterHelperTest, ConsumeThroughQueue) {
  Fixture f;
  Push push;
  auto exp = NewMetrics(Context(), f.set, Cfg(), push.Metrics(),
                        {WithQueue(configoptional::Some(NewDefaultQueueConfig()))});
  ASSERT_OK(exp) << exp.error().Message();
  ASSERT_OK((*exp)->Start(Context(), nullptr));
  // Four batches of 5 points make the 20 items awaited next. Each call may return once its batch
  // is queued, so the total cannot be checked straight away.
  for (int i = 0; i < 4; ++i) EXPECT_OK((*exp)->ConsumeMetrics(Context(), MakeMetrics(5)));
  push.WaitItems(20);
  ASSERT_OK((*exp)->Shutdown(Context()));
  EXPECT_EQ(push.items, 20);
  EXPECT_TRUE(f.logs->All().empty());
}

TEST(ExporterHelperTest, FullQueueRefuses) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  // Read and written under mu only, like started.
  bool release = false;
  int started = 0;
  auto blocking = [&](const Context&, const plog::Logs&) {
    std::unique_lock lk(mu);
    ++started;
    cv.notify_all();
    // The wait gives up mu while it sleeps, which lets the test thread read started and later set
    // release.
    cv.wait(lk, [&] { return release; });
    return Error();
  };
  QueueBatchConfig q = NewDefaultQueueConfig();
  // One place and one consumer: the request being pushed still takes up the only place, so a
  // second one is refused although the consumer has already picked up the first.
  q.QueueSize = 1;
  q.NumConsumers = 1;
  auto exp = NewLogs(Context(), f.set, Cfg(), blocking, {WithQueue(configoptional::Some(q))});
  ASSERT_OK(exp) << exp.error().Message();
  ASSERT_OK((*exp)->Start(Context(), nullptr));
  ASSERT_OK((*exp)->ConsumeLogs(Context(), queuebatch::testutil::MakeFlatLogs(1)));
  {
    std::unique_lock lk(mu);
    // Offering the second request only after the push has begun tests the refusal against a
    // request in progress, not one still waiting.
    cv.wait(lk, [&] { return started == 1; });
  }
  Error err = (*exp)->ConsumeLogs(Context(), queuebatch::testutil::MakeFlatLogs(2));
  EXPECT_EQ(err, ErrQueueIsFull());
  EXPECT_EQ(err.Message(), "sending queue is full");
  {
    std::lock_guard lk(mu);
    // The push must be let go before Shutdown, which has to wait for the request in progress.
    release = true;
  }
  cv.notify_all();
  ASSERT_OK((*exp)->Shutdown(Context()));
  auto entries = f.logs->All();
  ASSERT_EQ(entries.size(), 1u);
  // No hint follows the text: the queue is configured, and WithRetry was not among the options.
  // The single entry is the refusal, since the first request succeeded.
  EXPECT_EQ(entries[0].entry.message, "Exporting failed. Rejecting data.");
}

TEST(ExporterHelperTest, RetriesUntilSuccessButNotPermanentErrors) {
  Fixture f;
  Push push;
  // Without a queue, consuming works here without a call to Start.
  auto exp = NewLogs(Context(), f.set, Cfg(), push.Logs(), {WithRetry(Retry(true))});
  ASSERT_OK(exp);
  // Attempts one and two fail with these errors and the third succeeds, so one batch of 2 records
  // gives 3 calls but only 2 items.
  push.fail = {NewError("a"), NewThrottleRetry(NewError("b"), 1ms)};
  EXPECT_OK((*exp)->ConsumeLogs(Context(), queuebatch::testutil::MakeFlatLogs(2)));
  EXPECT_EQ(push.calls, 3);
  EXPECT_EQ(push.items, 2);

  // A permanent error ends the retries after one attempt, which takes calls from 3 to just 4.
  push.fail = {consumererror::NewPermanent(NewError("bad data"))};
  Error err = (*exp)->ConsumeLogs(Context(), queuebatch::testutil::MakeFlatLogs(1));
  EXPECT_EQ(err.Message(), "not retryable error: Permanent error: bad data");
  EXPECT_TRUE(consumererror::IsPermanent(err));
  EXPECT_EQ(push.calls, 4);
  ASSERT_OK((*exp)->Shutdown(Context()));
}

TEST(ExporterHelperTest, ThrottleRetryText) {
  Error cause = NewError("overloaded");
  // The delay is printed in seconds, 1500ms as 1.5s, while delay() gives back the exact value.
  Error t = NewThrottleRetry(cause, 1500ms);
  EXPECT_EQ(t.Message(), "Throttle (1.5s), error: overloaded");
  EXPECT_TRUE(errors::Is(t, cause));
  ASSERT_NE(errors::As<internal::ThrottleRetry>(t), nullptr);
  EXPECT_EQ(errors::As<internal::ThrottleRetry>(t)->delay(), 1500ms);
}

TEST(ExporterHelperTest, TimeoutSetsDeadlineUnlessZero) {
  Fixture f;
  Push push;
  // Without options the default timeout applies, while a timeout of zero in the next exporter
  // keeps the timeout sender out of the chain.
  auto def = NewLogs(Context(), f.set, Cfg(), push.Logs());
  auto none = NewLogs(Context(), f.set, Cfg(), push.Logs(), {WithTimeout(TimeoutConfig{0s})});
  ASSERT_TRUE(def.ok() && none.ok());
  EXPECT_OK((*def)->ConsumeLogs(Context(), queuebatch::testutil::MakeFlatLogs(1)));
  EXPECT_OK((*none)->ConsumeLogs(Context(), queuebatch::testutil::MakeFlatLogs(1)));
  // Both exporters share one Push, so the entries follow the calls: the default exporter first,
  // then the one without a timeout.
  EXPECT_EQ(push.deadlines, (std::vector<bool>{true, false}));
  EXPECT_EQ(NewDefaultTimeoutConfig().Timeout, 5s);
}

TEST(ExporterHelperTest, Capabilities) {
  Fixture f;
  Push push;
  QueueBatchConfig batched = NewDefaultQueueConfig();
  // Creating the batch section with its defaults is enough to switch batching on, as
  // NewBaseExporter only asks whether the section has a value.
  batched.Batch.GetOrInsertDefault();
  struct Case {
    std::string name;
    std::vector<Option> opts;
    bool mutates;
  };
  // The last two cases put a false WithCapabilities on either side of WithQueue. Both end up true,
  // because the batching capability is added after all options have run.
  std::vector<Case> cases = {
      {"default", {}, false},
      {"declared", {WithCapabilities({.MutatesData = true})}, true},
      {"queue without batching", {WithQueue(configoptional::Some(NewDefaultQueueConfig()))}, false},
      {"batching overrides", {WithCapabilities({.MutatesData = false}), WithQueue(configoptional::Some(batched))}, true},
      {"batching overrides a later option",
       {WithQueue(configoptional::Some(batched)), WithCapabilities({.MutatesData = false})},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same options are applied to three exporters in turn, so an option must not be used up by
    // its first use.
    auto t = NewTraces(Context(), f.set, Cfg(), push.Traces(), c.opts);
    auto m = NewMetrics(Context(), f.set, Cfg(), push.Metrics(), c.opts);
    auto l = NewLogs(Context(), f.set, Cfg(), push.Logs(), c.opts);
    ASSERT_TRUE(t.ok() && m.ok() && l.ok());
    EXPECT_EQ((*t)->Capabilities().MutatesData, c.mutates);
    EXPECT_EQ((*m)->Capabilities().MutatesData, c.mutates);
    EXPECT_EQ((*l)->Capabilities().MutatesData, c.mutates);
  }
}

TEST(ExporterHelperTest, StartAndShutdownOrder) {
  const component::ID storage = component::MustNewID("file_storage");
  QueueBatchConfig persistent = NewDefaultQueueConfig();
  // Makes the queue depend on a storage that the host below cannot supply.
  persistent.StorageID = storage;
  auto host = std::make_shared<queue::testutil::FakeHost>();  // no storage extension: the queue cannot start

  Fixture f;
  Push push;
  std::vector<std::string> order;
  // Captured by reference in the start function, so the test can change its outcome between two
  // Start calls.
  Error own_start;
  auto exp = NewLogs(Context(), f.set, Cfg(), push.Logs(),
                     {WithStart([&](const Context&, const std::shared_ptr<component::Host>&) {
                        order.push_back("start");
                        return own_start;
                      }),
                      WithShutdown([&](const Context&) {
                        order.push_back("shutdown");
                        return NewError("own shutdown failed");
                      }),
                      WithQueue(configoptional::Some(persistent))});
  // The missing storage does not stop construction; it shows only when the queue is started.
  ASSERT_OK(exp) << exp.error().Message();

  // A failing start function leaves the queue alone: its error is the result.
  own_start = NewError("cannot start");
  EXPECT_EQ((*exp)->Start(Context(), host).Message(), "cannot start");
  // Then the queue starts after it, and its failure is the result.
  own_start = Error();
  Error qerr = (*exp)->Start(Context(), host);
  EXPECT_TRUE(qerr);
  EXPECT_NE(qerr.Message(), "cannot start");
  // Shutdown runs every step, the own shutdown last.
  EXPECT_EQ((*exp)->Shutdown(Context()).Message(), "own shutdown failed");
  // Both Start calls ran the start function, the failed one too, and the own shutdown function ran
  // once.
  EXPECT_EQ(order, (std::vector<std::string>{"start", "start", "shutdown"}));
}

TEST(ExporterHelperTest, QueueDrainsBeforeOwnShutdown) {
  Fixture f;
  // Needed because the push may run on a queue consumer while the shutdown function runs on the
  // thread that calls Shutdown.
  std::mutex mu;
  std::vector<std::string> order;
  auto push = [&](const Context&, const plog::Logs&) {
    std::lock_guard lk(mu);
    order.push_back("push");
    return Error();
  };
  auto exp = NewLogs(Context(), f.set, Cfg(), push,
                     {WithQueue(configoptional::Some(NewDefaultQueueConfig())), WithShutdown([&](const Context&) {
                        std::lock_guard lk(mu);
                        order.push_back("shutdown");
                        return Error();
                      })});
  ASSERT_OK(exp);
  ASSERT_OK((*exp)->Start(Context(), nullptr));
  ASSERT_OK((*exp)->ConsumeLogs(Context(), queuebatch::testutil::MakeFlatLogs(1)));
  // There is no wait before this call, so the batch may still be queued. The order checked next
  // holds only if Shutdown delivers it before it runs the own shutdown function.
  ASSERT_OK((*exp)->Shutdown(Context()));
  EXPECT_EQ(order, (std::vector<std::string>{"push", "shutdown"}));
}

TEST(ExporterHelperTest, ConcurrentConsumers) {
  Fixture f;
  Push push;
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "with queue" : "without queue");
    std::vector<Option> opts;
    if (queued) opts.push_back(WithQueue(configoptional::Some(NewDefaultQueueConfig())));
    auto exp = NewLogs(Context(), f.set, Cfg(), push.Logs(), opts);
    ASSERT_OK(exp);
    ASSERT_OK((*exp)->Start(Context(), nullptr));
    // Push is shared by both rounds, so the second starts from the 320 items of the first and only
    // the difference is compared.
    const int64_t before = push.items;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        // Eight threads with 20 calls each send 160 requests, well under the default queue size of
        // 1000 requests, so no call is refused for a full queue.
        for (int i = 0; i < 20; ++i) EXPECT_OK((*exp)->ConsumeLogs(Context(), queuebatch::testutil::MakeFlatLogs(2)));
      });
    }
    for (auto& t : threads) t.join();
    // Once this returns the queue has been drained, so items is final and can be read without the
    // lock in both rounds.
    ASSERT_OK((*exp)->Shutdown(Context()));
    EXPECT_EQ(push.items - before, 8 * 20 * 2);
  }
}

TEST(ExporterHelperTest, SignalSettingsCarryEncodingAndCounter) {
  for (const auto& s : {NewTracesQueueBatchSettings(), NewMetricsQueueBatchSettings(), NewLogsQueueBatchSettings()}) {
    EXPECT_TRUE(s.Encoding);
    EXPECT_TRUE(s.ReferenceCounter);
    // With these two left empty, WithQueueBatch accepts metadata_keys; it refuses them when either
    // is already set.
    EXPECT_FALSE(s.Partitioner);
    EXPECT_FALSE(s.MergeCtx);
  }
  EXPECT_EQ(RequestSizerTypeRequests.String(), "requests");
  EXPECT_EQ(RequestSizerTypeItems.String(), "items");
  EXPECT_EQ(RequestSizerTypeBytes.String(), "bytes");
}

}  // namespace
}  // namespace kes::exporterhelper
