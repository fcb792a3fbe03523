/*
 * Builds log, trace and metric exporters through the helper's constructors and checks what reaches
 * the push function, what the caller gets back and what is logged. A converter turns the incoming
 * data into a request, the sender chain carries it, and Push records the items of each successful
 * attempt, while the fixture's observed logger keeps the messages. Tests with a queue start the
 * exporter first, wait until the push function has seen enough work, then shut down. Only after
 * that do they read the recorded items directly. The restart tests share one storage state between
 * two exporters, so the second finds what the first left.
 */
#include "core/exporter/exporterhelper/internal/base_exporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/consumer/consumererror/consumererror.h"
#include "core/exporter/exporterhelper/internal/experr/experr.h"
#include "core/exporter/exporterhelper/internal/exportertest.h"
#include "core/exporter/exporterhelper/internal/queue/fake_storage.h"
#include "core/exporter/exporterhelper/internal/queuebatch/signal_request.h"
#include "core/exporter/exporterhelper/internal/queuebatch/testutil.h"
#include "core/exporter/exporterhelper/internal/signal_exporters.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::exporterhelper::internal {
namespace {

using namespace std::chrono_literals;

// The queue configuration and the test host must name the same id, or the queue would not find its
// storage at start.
const component::ID kStorageID = component::MustNewID("file_storage");

// Hides the shared fixture of the same name, so a plain Fixture gets the id otlp instead of the
// default test.
struct Fixture : exportertest::Fixture {
  Fixture() : exportertest::Fixture("otlp") {}
};

// The encoding is what a persistent queue needs to store requests. Partitioner and merge function
// stay unset, which leaves a batch configuration free to use metadata keys.
queuebatch::Settings LogsQueueSettings() {
  queuebatch::Settings s;
  s.ReferenceCounter = std::make_shared<queuebatch::LogsReferenceCounter>();
  s.Encoding = std::make_shared<queuebatch::LogsEncoding>();
  return s;
}

// The conversion step of a log exporter. Push relies on the request type made here.
RequestFromLogsFunc Converter() {
  return [](const Context&, const plog::Logs& ld) -> Result<request::RequestPtr> {
    return queuebatch::NewLogsRequest(ld);
  };
}

// The push function of the tests: records what it exported; fails while fail is set.
struct Push {
  // Guards items and fail, because several queue consumers can push at the same time.
  std::mutex mu;
  // Tests read this without the lock only after Shutdown has returned.
  std::vector<std::string> items;
  // Unset means every push succeeds. A set function may also return an empty error, and the push
  // then goes on to record its items.
  std::function<Error(const Context&)> fail;
  // The returned function holds a pointer to this object, so Push has to outlive the exporter; the
  // tests declare it before the exporter for that reason.
  RequestConsumeFunc Func() {
    return [this](const Context& ctx, const request::RequestPtr& req) {
      std::function<Error(const Context&)> f;
      {
        // Only the copy is made under the lock. The function itself may block until a timeout, and
        // holding the lock meanwhile would stall Count and the other consumers.
        std::lock_guard lk(mu);
        f = fail;
      }
      if (f) {
        // A failed attempt records nothing, so a request that is retried three times still appears
        // once in items.
        if (Error e = f(ctx)) return e;
      }
      // The cast is unchecked and holds only for log requests, such as those Converter makes.
      auto flat = queuebatch::testutil::Flatten(static_cast<const queuebatch::LogsRequest&>(*req).data());
      std::lock_guard lk(mu);
      items.insert(items.end(), flat.begin(), flat.end());
      return Error();
    };
  }
  // Takes the lock so that a test can poll it while consumers are still pushing.
  size_t Count() {
    std::lock_guard lk(mu);
    return items.size();
  }
};

// Handing a disabled configuration to WithRetry adds the hint to enable retries, where leaving the
// option out would add none.
configretry::BackOffConfig NoRetry() {
  auto c = configretry::NewDefaultBackOffConfig();
  c.Enabled = false;
  return c;
}

// Both options are switched off, so each appends its hint, and the message shows them in the order
// the options were given.
TEST(BaseExporterTest, FailureHintsInOptionOrder) {
  Fixture f;
  Push push;
  push.fail = [](const Context&) { return NewError("down"); };
  auto exp = NewLogsRequest(
      Context(), f.set, Converter(), push.Func(),
      {WithQueueBatch(configoptional::None<queuebatch::Config>(), LogsQueueSettings()), WithRetry(NoRetry())});
  ASSERT_OK(exp) << exp.error().Message();
  // The caller gets the push function's error without added text; the hints go to the log only.
  EXPECT_EQ((*exp)->ConsumeLogs(Context(), queuebatch::testutil::MakeFlatLogs(4)).Message(), "down");
  auto e = f.logs->All();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].entry.message,
            "Exporting failed. Rejecting data. Try enabling sending_queue to survive temporary failures. Try enabling "
            "retry_on_failure config option to retry on retryable errors.");
  auto fields = e[0].ContextMap();
  ASSERT_EQ(fields.size(), 2u);
  // Without a queue the caller still holds the data, so the count is logged as rejected, not
  // dropped.
  EXPECT_EQ(fields[1].first, "rejected_items");
  EXPECT_EQ(fields[1].second, log::Value(int64_t{4}));
}

// A zero timeout leaves the context without a deadline, and a positive one ends the attempt with
// the deadline error.
TEST(BaseExporterTest, TimeoutPerAttempt) {
  Fixture f;
  Push push;
  std::vector<bool> had_deadline;
  push.fail = [&](const Context& ctx) {
    had_deadline.push_back(ctx.Deadline().has_value());
    // Returns before Wait, which would have no deadline to end it.
    if (!had_deadline.back()) return Error();
    ctx.Wait();  // blocks until the attempt's timeout
    return ctx.Err();
  };
  auto none = NewLogsRequest(Context(), f.set, Converter(), push.Func(), {WithTimeout(TimeoutConfig{0s})});
  ASSERT_OK(none);
  EXPECT_OK((*none)->ConsumeLogs(Context(), queuebatch::testutil::MakeFlatLogs(1)));
  auto timed = NewLogsRequest(Context(), f.set, Converter(), push.Func(), {WithTimeout(TimeoutConfig{5ms})});
  ASSERT_OK(timed);
  EXPECT_EQ((*timed)->ConsumeLogs(Context(), queuebatch::testutil::MakeFlatLogs(1)), ErrDeadlineExceeded());
  // One entry for each exporter also shows that each call made a single attempt.
  EXPECT_EQ(had_deadline, (std::vector<bool>{false, true}));
  EXPECT_EQ(TimeoutConfig{-1s}.Validate().Message(), "'timeout' must be non-negative");
}

// Enabled batching overrides even an explicit MutatesData of false.
TEST(BaseExporterTest, BatchingMakesTheExporterMutate) {
  Fixture f;
  Push push;
  auto cfg = NewDefaultQueueConfig();
  // The default configuration only prepares batching; this call turns it on.
  cfg.Batch.GetOrInsertDefault();
  auto exp = NewLogsRequest(
      Context(), f.set, Converter(), push.Func(),
      {WithCapabilities({.MutatesData = false}), WithQueueBatch(configoptional::Some(cfg), LogsQueueSettings())});
  ASSERT_OK(exp);
  EXPECT_TRUE((*exp)->Capabilities().MutatesData);
  // The same defaults with batching left off keep the exporter non-mutating.
  auto plain = NewLogsRequest(Context(), f.set, Converter(), push.Func(),
                              {WithQueueBatch(configoptional::Some(NewDefaultQueueConfig()), LogsQueueSettings())});
  ASSERT_OK(plain);
  EXPECT_FALSE((*plain)->Capabilities().MutatesData);
}

// Conflicting settings are refused at construction, before anything is started.
TEST(BaseExporterTest, QueueSettingsChecks) {
  Fixture f;
  Push push;
  auto persistent = NewDefaultQueueConfig();
  persistent.StorageID = kStorageID;
  auto no_encoding = LogsQueueSettings();
  // Everything else in this configuration is valid, so the storage id without an encoding is the
  // sole reason for the refusal.
  no_encoding.Encoding = nullptr;
  auto r = NewLogsRequest(Context(), f.set, Converter(), push.Func(),
                          {WithQueueBatch(configoptional::Some(persistent), no_encoding)});
  EXPECT_EQ(r.error().Message(), "`Settings.Encoding` must not be nil when persistent queue is enabled");

  auto keyed = NewDefaultQueueConfig();
  // Metadata keys bring their own partitioner and merge function, so a custom one of either kind
  // conflicts with them.
  keyed.Batch.GetOrInsertDefault()->Partition.MetadataKeys = {"tenant"};
  auto with_partitioner = LogsQueueSettings();
  with_partitioner.Partitioner = queuebatch::NewMetadataKeysPartitioner({"x"});
  r = NewLogsRequest(Context(), f.set, Converter(), push.Func(),
                     {WithQueueBatch(configoptional::Some(keyed), with_partitioner)});
  EXPECT_EQ(r.error().Message(), "cannot use metadata_keys when a custom partitioner is already configured");
  auto with_merge = LogsQueueSettings();
  with_merge.MergeCtx = queuebatch::NewMetadataKeysMergeCtx({"x"});
  r = NewLogsRequest(Context(), f.set, Converter(), push.Func(),
                     {WithQueueBatch(configoptional::Some(keyed), with_merge)});
  EXPECT_EQ(r.error().Message(), "cannot use metadata_keys when a custom merge function is already configured");
  // The same keyed configuration passes once neither custom function is set, which pins the two
  // refusals above on the conflict.
  EXPECT_OK(NewLogsRequest(Context(), f.set, Converter(), push.Func(),
                             {WithQueueBatch(configoptional::Some(keyed), LogsQueueSettings())})
                  );

  // Missing functions are refused too, and the message for the converter names the signal it
  // belongs to.
  EXPECT_EQ(NewLogsRequest(Context(), f.set, nullptr, push.Func()).error().Message(), "nil RequestFromLogsFunc");
  EXPECT_EQ(NewLogsRequest(Context(), f.set, Converter(), nullptr).error().Message(), "nil RequestConsumeFunc");
  EXPECT_EQ(NewTracesRequest(Context(), f.set, nullptr, push.Func()).error().Message(), "nil RequestFromTracesFunc");
  EXPECT_EQ(NewMetricsRequest(Context(), f.set, nullptr, push.Func()).error().Message(), "nil RequestFromMetricsFunc");
}

// Converting the same data again would fail again, so the error is marked permanent and callers
// know not to retry.
TEST(BaseExporterTest, ConversionFailureIsPermanent) {
  Fixture f;
  Push push;
  auto exp = NewLogsRequest(
      Context(), f.set,
      [](const Context&, const plog::Logs&) -> Result<request::RequestPtr> { return NewError("bad data"); },
      push.Func());
  ASSERT_OK(exp);
  Error err = (*exp)->ConsumeLogs(Context(), queuebatch::testutil::MakeFlatLogs(6));
  EXPECT_TRUE(consumererror::IsPermanent(err));
  auto e = f.logs->FilterMessage("Failed to convert logs. Dropping data.");
  ASSERT_EQ(e.size(), 1u);
  auto fields = e[0].ContextMap();
  EXPECT_EQ(fields[0].first, "dropped_log_records");
  // The count comes from the incoming logs, since no request exists after a failed conversion.
  EXPECT_EQ(fields[0].second, log::Value(int64_t{6}));
}

// Items are spans for traces and data points for metrics.
TEST(BaseExporterTest, SignalsCountTheirOwnItems) {
  Fixture f;
  std::vector<int64_t> pushed;
  auto push = [&](const Context&, const request::RequestPtr& req) {
    pushed.push_back(req->ItemsCount());
    return Error();
  };
  auto traces = NewTracesRequest(
      Context(), f.set,
      [](const Context&, const ptrace::Traces& td) -> Result<request::RequestPtr> {
        return queuebatch::NewTracesRequest(td);
      },
      push);
  ASSERT_OK(traces);
  EXPECT_OK((*traces)->ConsumeTraces(Context(), queuebatch::testutil::MakeFlatTraces(3)));
  auto metrics = NewMetricsRequest(
      Context(), f.set,
      [](const Context&, const pmetric::Metrics&) -> Result<request::RequestPtr> { return NewError("unsupported"); },
      push);
  ASSERT_OK(metrics);
  pmetric::Metrics md = pmetric::NewMetrics();
  // One gauge with two data points: counting metrics would give 1, counting data points gives the
  // 2 expected below.
  auto g = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty().SetEmptyGauge();
  g.DataPoints().AppendEmpty();
  g.DataPoints().AppendEmpty();
  EXPECT_TRUE(consumererror::IsPermanent((*metrics)->ConsumeMetrics(Context(), md)));
  auto e = f.logs->FilterMessage("Failed to convert metrics. Dropping data.");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].ContextMap()[0].second, log::Value(int64_t{2}));
  // Only the three spans arrived; the metrics failed in conversion and never reached the push
  // function.
  EXPECT_EQ(pushed, std::vector<int64_t>{3});
}

// The first request takes four attempts, three failing and one succeeding, and the other four
// requests pass at once.
TEST(BaseExporterTest, QueuedExporterRetriesAndDelivers) {
  Fixture f;
  Push push;
  int failures = 3;
  push.fail = [&](const Context&) -> Error {
    // The values 3, 2 and 1 fail; from 0 downwards every push succeeds.
    if (failures-- > 0) return NewError("transient");
    return Error();
  };
  auto retry = configretry::NewDefaultBackOffConfig();
  // Millisecond intervals keep the three waits short.
  retry.InitialInterval = 1ms;
  retry.MaxInterval = 2ms;
  auto cfg = NewDefaultQueueConfig();
  // A single consumer pushes one request at a time, which the unguarded failures counter depends
  // on.
  cfg.NumConsumers = 1;
  auto exp = NewLogsRequest(Context(), f.set, Converter(), push.Func(),
                            {WithRetry(retry), WithQueueBatch(configoptional::Some(cfg), LogsQueueSettings())});
  ASSERT_OK(exp);
  ASSERT_OK((*exp)->Start(Context(), nullptr));
  for (int i = 0; i < 5; ++i) {
    // Succeeds although the first pushes fail: the call reports that the request was queued, not
    // that it was delivered.
    ASSERT_OK((*exp)->ConsumeLogs(Context(), queuebatch::testutil::MakeFlatLogs(2, 10, "r" + std::to_string(i))));
  }
  // Shutdown would stop the retries: wait until everything got through.
  while (push.Count() < 10) std::this_thread::sleep_for(1ms);
  ASSERT_OK((*exp)->Shutdown(Context()));
  EXPECT_EQ(push.Count(), 10u);
  // One message for each failed attempt that is retried, so 3 and not 5.
  EXPECT_EQ(f.logs->FilterMessage("Exporting failed. Will retry the request after interval.").size(), 3u);
}

// Retries interrupted by shutdown leave the requests in the persistent queue for the next start.
TEST(BaseExporterTest, InterruptedRetriesSurviveInThePersistentQueue) {
  // Plays the part of the disk: it outlives the first exporter and is handed to the second through
  // the same host.
  auto st = std::make_shared<queue::testutil::StorageState>();
  auto host = queue::testutil::HostWithStorage(kStorageID, st);
  auto cfg = NewDefaultQueueConfig();
  cfg.StorageID = kStorageID;
  cfg.NumConsumers = 2;
  {
    // This scope ends the first exporter before the second one opens the storage.
    Fixture f;
    Push push;
    // Atomic because both consumers count here while the test thread polls.
    std::atomic<int> attempts{0};
    push.fail = [&](const Context&) {
      ++attempts;
      return NewError("backend down");
    };
    auto exp = NewLogsRequest(Context(), f.set, Converter(), push.Func(),
                              {WithRetry(configretry::NewDefaultBackOffConfig()),
                               WithQueueBatch(configoptional::Some(cfg), LogsQueueSettings())});
    ASSERT_OK(exp);
    ASSERT_OK((*exp)->Start(Context(), host));
    for (int i = 0; i < 3; ++i) {
      ASSERT_OK((*exp)->ConsumeLogs(Context(), queuebatch::testutil::MakeFlatLogs(1, 10, "r" + std::to_string(i))));
    }
    while (attempts.load() < 2) std::this_thread::sleep_for(1ms);  // both consumers wait to retry
    ASSERT_OK((*exp)->Shutdown(Context()));
    // The message appears for the interrupted requests even though the persistent queue still
    // holds them.
    EXPECT_FALSE(f.logs->FilterMessage("Exporting failed. Dropping data.").empty());
  }
  Fixture f;
  Push push;
  // No retry and no failure this time, so each stored request needs just one push.
  auto exp = NewLogsRequest(Context(), f.set, Converter(), push.Func(),
                            {WithQueueBatch(configoptional::Some(cfg), LogsQueueSettings())});
  ASSERT_OK(exp);
  ASSERT_OK((*exp)->Start(Context(), host));
  while (push.Count() < 3) std::this_thread::sleep_for(1ms);
  ASSERT_OK((*exp)->Shutdown(Context()));
  // Two consumers may deliver in either order, so the items are sorted before the comparison.
  std::sort(push.items.begin(), push.items.end());
  EXPECT_EQ(push.items,
            (std::vector<std::string>{"r00/scope0/r0.0.0.0", "r10/scope0/r1.0.0.0", "r20/scope0/r2.0.0.0"}));
}

// A restart over a queue storage whose metadata is corrupt or cut short and whose last request
// was cut short: the exporter starts, says so in its log, delivers every request that still reads
// and leaves the one that does not where it was.
TEST(BaseExporterTest, RestartOverDamagedQueueStorageDeliversEveryReadableRequest) {
  struct Case {
    std::string name;
    // Changes the stored metadata value in place.
    std::function<void(std::string&)> damage_metadata;
  };
  const std::vector<Case> cases = {
      {"corrupt metadata", [](std::string& m) { m = "\x0f\xff\xff corrupt"; }},
      {"half-written metadata", [](std::string& m) { m.resize(m.size() / 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh storage for each case, so damage from one does not carry over to the next.
    auto st = std::make_shared<queue::testutil::StorageState>();
    auto host = queue::testutil::HostWithStorage(kStorageID, st);
    auto cfg = NewDefaultQueueConfig();
    cfg.StorageID = kStorageID;
    cfg.NumConsumers = 1;
    {
      Fixture f;
      Push push;
      std::atomic<int> attempts{0};
      // Nothing is ever delivered in this phase, so all four requests remain stored for the
      // restart.
      push.fail = [&](const Context&) {
        ++attempts;
        return NewError("backend down");
      };
      auto exp = NewLogsRequest(Context(), f.set, Converter(), push.Func(),
                                {WithRetry(configretry::NewDefaultBackOffConfig()),
                                 WithQueueBatch(configoptional::Some(cfg), LogsQueueSettings())});
      ASSERT_OK(exp);
      ASSERT_OK((*exp)->Start(Context(), host));
      for (int i = 0; i < 4; ++i) {
        ASSERT_OK((*exp)->ConsumeLogs(Context(), queuebatch::testutil::MakeFlatLogs(1, 10, "r" + std::to_string(i))));
      }
      while (attempts.load() < 1) std::this_thread::sleep_for(1ms);
      ASSERT_OK((*exp)->Shutdown(Context()));
    }
    {
      std::lock_guard lk(st->mu);
      // Requests are stored under keys counting from 0, so the fourth is "3". The check comes
      // first because operator[] would quietly create a missing entry.
      ASSERT_EQ(st->data.count("3"), 1u);
      c.damage_metadata(st->data["qmv0"]);
      st->data["3"].resize(st->data["3"].size() / 2);  // the last request, half-written
    }
    // Taken after the damage, to prove later that the restart left this entry byte for byte as it
    // was.
    const std::string half_written = st->Snapshot().at("3");

    Fixture f;
    Push push;
    auto exp = NewLogsRequest(Context(), f.set, Converter(), push.Func(),
                              {WithQueueBatch(configoptional::Some(cfg), LogsQueueSettings())});
    ASSERT_OK(exp);
    ASSERT_OK((*exp)->Start(Context(), host)) << "the exporter starts";
    EXPECT_EQ(f.logs->FilterMessage(
                        "Queue metadata is unreadable; it is kept for inspection and the stored requests are recovered")
                  .size(),
              1u);
    // Bounds the wait, so a recovery that loses requests fails in the comparison below instead of
    // hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (push.Count() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_OK((*exp)->Shutdown(Context()));
    std::sort(push.items.begin(), push.items.end());
    // Requests r0 to r2 arrive; r3 is the one cut in half and must not show up, not even in part.
    EXPECT_EQ(push.items,
              (std::vector<std::string>{"r00/scope0/r0.0.0.0", "r10/scope0/r1.0.0.0", "r20/scope0/r2.0.0.0"}));
    auto left = st->Snapshot();
    EXPECT_EQ(left.at("3"), half_written) << "kept for an operator";
    // The damaged metadata is set aside under a key of its own.
    EXPECT_EQ(left.count("qmv0.unreadable.0"), 1u);
    EXPECT_TRUE(host->Statuses().empty()) << "no error status: the storage itself answers";
  }
}

// A storage that fails to close must not keep the exporter's own shutdown from running; both
// errors are reported, the queue's first.
TEST(BaseExporterTest, ShutdownJoinsFailures) {
  auto st = std::make_shared<queue::testutil::StorageState>();
  st->close_error = NewError("close failed");
  auto cfg = NewDefaultQueueConfig();
  cfg.StorageID = kStorageID;
  Fixture f;
  Push push;
  auto exp = NewLogsRequest(Context(), f.set, Converter(), push.Func(),
                            {WithShutdown([](const Context&) { return NewError("own shutdown failed"); }),
                             WithQueueBatch(configoptional::Some(cfg), LogsQueueSettings())});
  ASSERT_OK(exp);
  ASSERT_OK((*exp)->Start(Context(), queue::testutil::HostWithStorage(kStorageID, st)));
  EXPECT_EQ((*exp)->Shutdown(Context()).Message(), "close failed; own shutdown failed");
}

// A failing own start is returned to the caller unchanged.
TEST(BaseExporterTest, StartRunsOwnStartFirst) {
  Fixture f;
  Push push;
  std::vector<std::string> order;
  auto exp = NewLogsRequest(Context(), f.set, Converter(), push.Func(),
                            {WithStart([&](const Context&, const std::shared_ptr<component::Host>&) {
                              order.push_back("start");
                              return NewError("cannot start");
                            })});
  ASSERT_OK(exp);
  EXPECT_EQ((*exp)->Start(Context(), nullptr).Message(), "cannot start");
  EXPECT_EQ(order, std::vector<std::string>{"start"});
  // Shutdown after a failed start still succeeds.
  EXPECT_OK((*exp)->Shutdown(Context()));
}

}  // namespace
}  // namespace kes::exporterhelper::internal
