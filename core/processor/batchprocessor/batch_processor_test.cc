/*
 * Checks the batch processor from outside: containers go in through the consumer interface, and a
 * recording sink in the place of the next consumer shows what comes out, in which pieces and with
 * which client metadata. Exports happen on the processor's own threads, so a test first waits on
 * the sink's condition variable and then reads what was recorded. Counters, histograms and log
 * entries are written after the sink has already answered or recorded, so tests that assert on
 * sends there shut the processor down first. A timeout of one hour keeps the timer out of cases
 * about size, and a large batch size keeps size out of cases about the timer or the final flush.
 */
#include "core/processor/batchprocessor/batch_processor.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/client/client.h"
#include "core/consumer/consumererror/consumererror.h"
#include "core/internal/componenttelemetry/refusing_meter.h"
#include "core/log/observer.h"
#include "core/telemetryapi/inmemory.h"
#include "core/processor/batchprocessor/factory.h"
#include "core/processor/batchprocessor/internal/metadata/telemetry.h"
#include "core/processor/batchprocessor/shard_pool.h"
#include "core/processor/batchprocessor/split_test_util.h"
#include "tools/testmain/status_matchers.h"

namespace kes::batchprocessor {
namespace {

using namespace std::chrono_literals;
using testing::BuildLogs;
using testing::BuildTraces;

// One export the next consumer received.
struct Received {
  // Taken from the container's own count, so it is also filled for metrics, whose exports leave
  // names empty.
  int64_t items = 0;
  std::map<std::string, std::vector<std::string>> metadata;  // the export context's client metadata
  std::vector<std::string> names;                              // span names or log bodies, in order
};

// The next consumer: records every export; answers err.
class Sink final : public consumer::Traces, public consumer::Metrics, public consumer::Logs {
 public:
  consumer::Capabilities Capabilities() const override { return {}; }
  // The names are copied out as strings during the call, so nothing recorded refers to the batch
  // after the export returns.
  Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override {
    Received r = Start(ctx, td.SpanCount());
    for (const std::string& n : testing::Items(testing::Describe(td))) r.names.push_back(n);
    return Took(std::move(r));
  }
  Error ConsumeMetrics(const Context& ctx, const pmetric::Metrics& md) override {
    return Took(Start(ctx, md.DataPointCount()));
  }
  Error ConsumeLogs(const Context& ctx, const plog::Logs& ld) override {
    Received r = Start(ctx, ld.LogRecordCount());
    for (const std::string& n : testing::Items(testing::Describe(ld))) r.names.push_back(n);
    return Took(std::move(r));
  }

  // Returns a copy made under the lock, so a caller can walk the exports while workers are still
  // adding more.
  std::vector<Received> All() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  // One entry per export in order of arrival, which lets a test compare how a batch was cut and
  // not just how much arrived.
  std::vector<int64_t> Counts() const {
    std::vector<int64_t> out;
    for (const Received& r : All()) out.push_back(r.items);
    return out;
  }
  int64_t Total() const {
    int64_t n = 0;
    for (const Received& r : All()) n += r.items;
    return n;
  }
  // Waits (bounded) until pred holds for the received exports.
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& pred) const {
    // The deadline is fixed once, so wakeups by exports that do not satisfy pred do not prolong
    // the wait. At the deadline the result is whatever pred says then.
    const auto until = std::chrono::steady_clock::now() + 20s;
    std::unique_lock lock(mu_);
    // pred runs with mu_ held, so it has to work on the vector it is given; calling All(),
    // Counts() or Total() from it would lock mu_ a second time.
    return cv_.wait_until(lock, until, [&] { return pred(got_); });
  }
  // Satisfied by n or more items, so a test that cares about the exact amount compares Counts() or
  // Total() afterwards.
  bool WaitForTotal(int64_t n) const {
    return WaitFor([n](const std::vector<Received>& v) {
      int64_t t = 0;
      for (const Received& r : v) t += r.items;
      return t >= n;
    });
  }

  // Returned after the export was recorded, so a failing export still shows up in Total(). Like
  // hook, it is read without the lock on worker threads and therefore has to be set before data is
  // handed in.
  Error err;
  // Runs inside every export before it is recorded (to hold exports back).
  std::function<void()> hook;

 private:
  static Received Start(const Context& ctx, int64_t items) {
    Received r;
    r.items = items;
    const client::Info info = client::FromContext(ctx);
    for (const std::string& k : info.Metadata.Keys()) r.metadata[k] = info.Metadata.Get(k);
    return r;
  }
  // The hook runs before mu_ is taken, so a hook that blocks does not keep the test from reading
  // earlier exports. The export becomes visible to waiters before this call returns, which is why
  // a waiting test can be ahead of the processor's own bookkeeping.
  Error Took(Received r) {
    if (hook) hook();
    {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(r));
    }
    cv_.notify_all();
    return err;
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Received> got_;
};

// Builds the kind of context from which the processor picks a shard; a context without client info
// yields no values for the configured keys.
Context WithMetadata(client::MetadataMap md) {
  client::Info info;
  info.Metadata = client::NewMetadata(std::move(md));
  return client::NewContext(Context::Background(), std::move(info));
}

// Adds up the points of one integer instrument. An instrument that was not collected gives 0, so
// an expected 0 means that nothing was counted, whether or not the instrument appears.
int64_t SumOf(const telemetry::CollectedMetrics& m, std::string_view name) {
  const telemetry::MetricData* d = m.Find(metadata::kScopeName, name);
  if (d == nullptr) return 0;
  int64_t n = 0;
  for (const auto& p : d->int_points) n += p.value;
  return n;
}

// Gives one sum per histogram point, not one per export. The result is empty when the instrument
// was not collected.
std::vector<double> HistogramSums(const telemetry::CollectedMetrics& m, std::string_view name) {
  std::vector<double> out;
  const telemetry::MetricData* d = m.Find(metadata::kScopeName, name);
  if (d == nullptr) return out;
  for (const auto& p : d->histogram_points) out.push_back(p.sum);
  return out;
}

// A processor of one signal over a Sink, with in-memory telemetry and an observed logger.
class BatchTest : public ::testing::Test {
 protected:
  // Each call installs a new log observer in logs_, so logs_ belongs to the settings made last,
  // while meters_ is shared by the settings made from the same fixture state.
  processor::Settings Settings() {
    processor::Settings set;
    set.ID = component::MustNewIDWithName("batch", "t");
    auto [core, logs] = log::NewObserver(log::Level::kDebug);
    logs_ = logs;
    set.Logger = log::Logger(core);
    set.MeterProvider = meters_;
    return set;
  }

  // Keeps a second reference in traces_ so that TearDown can shut the processor down even when an
  // assertion ends the test early. It reads sink_ and meters_ at the time of the call, so
  // replacements must be in place before it.
  std::shared_ptr<processor::Traces> Traces(const Config& cfg) {
    auto p = NewTracesBatchProcessor(Settings(), sink_, cfg);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    traces_ = std::move(p).value();
    EXPECT_OK(traces_->Start(Context(), nullptr));
    return traces_;
  }

  // A second Shutdown returns at once because the processor remembers that it stopped, so a test
  // may shut down itself and leave traces_ set. Resetting traces_ skips this step; the test's own
  // pointer still keeps the processor alive until the test ends.
  void TearDown() override {
    if (traces_) {
      EXPECT_OK(traces_->Shutdown(Context()));
    }
  }

  telemetry::CollectedMetrics Collect() { return meters_->Collect(); }

  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<telemetry::InMemoryMeterProvider> meters_ = std::make_shared<telemetry::InMemoryMeterProvider>();
  std::shared_ptr<log::ObservedLogs> logs_;
  std::shared_ptr<processor::Traces> traces_;
};

// Three containers bring the batch to 90, below 100; the fourth makes it 120, which is due.
// Without a maximum the whole 120 leaves as one export, not as 100 and 20.
TEST_F(BatchTest, SendsWhenSizeIsReached) {
  auto p = Traces(Config{.Timeout = 1h, .SendBatchSize = 100});
  for (int i = 0; i < 4; ++i) ASSERT_OK(p->ConsumeTraces(Context(), BuildTraces({{30}})));
  ASSERT_TRUE(sink_->WaitForTotal(120));
  EXPECT_EQ(sink_->Counts(), std::vector<int64_t>{120});
  // Measurements follow the export; shutting down waits for them.
  ASSERT_OK(p->Shutdown(Context()));
  auto m = Collect();
  EXPECT_EQ(SumOf(m, "kescol_processor_batch_batch_size_trigger_send"), 1);
  EXPECT_EQ(SumOf(m, "kescol_processor_batch_timeout_trigger_send"), 0);
  EXPECT_EQ(HistogramSums(m, "kescol_processor_batch_batch_send_size"), std::vector<double>{120});
  const auto bytes = HistogramSums(m, "kescol_processor_batch_batch_send_size_bytes");
  ASSERT_EQ(bytes.size(), 1u);
  EXPECT_GT(bytes[0], 0);
  // The attribute of every measurement is the component ID.
  const auto* d = m.Find(metadata::kScopeName, "kescol_processor_batch_batch_size_trigger_send");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->int_points.size(), 1u);
  EXPECT_EQ(d->int_points[0].attributes, telemetry::attribute::NewSet({telemetry::attribute::String("processor", "batch/t")}));
}

// The threshold is inclusive: 5 pending items with a batch size of 5 are due. The input is one
// resource with scopes of 2 and 3 spans, and a name gives the resource, scope and span positions.
TEST_F(BatchTest, ExactSizeIsSentAtOnceAndItemsKeepTheirOrder) {
  auto p = Traces(Config{.Timeout = 1h, .SendBatchSize = 5});
  ASSERT_OK(p->ConsumeTraces(Context(), BuildTraces({{2, 3}})));
  ASSERT_TRUE(sink_->WaitForTotal(5));
  auto got = sink_->All();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].names, (std::vector<std::string>{"0.0.0", "0.0.1", "0.1.0", "0.1.1", "0.1.2"}));
}

// With a batch size of 1000 neither container can trigger a send by itself. The second is handed
// in after the first was exported, so the two cannot share a batch. Expiries that find nothing
// pending are not counted, which leaves exactly two timeout sends however often the timer fires.
TEST_F(BatchTest, SendsOnTimeout) {
  auto p = Traces(Config{.Timeout = 20ms, .SendBatchSize = 1000});
  ASSERT_OK(p->ConsumeTraces(Context(), BuildTraces({{7}})));
  ASSERT_TRUE(sink_->WaitForTotal(7));
  EXPECT_EQ(sink_->Counts(), std::vector<int64_t>{7});
  // Later data goes out with a later expiry of the same shard.
  ASSERT_OK(p->ConsumeTraces(Context(), BuildTraces({{3}})));
  ASSERT_TRUE(sink_->WaitForTotal(10));
  EXPECT_EQ(sink_->Counts(), (std::vector<int64_t>{7, 3}));
  ASSERT_OK(p->Shutdown(Context()));
  auto m = Collect();
  EXPECT_EQ(SumOf(m, "kescol_processor_batch_timeout_trigger_send"), 2);
  EXPECT_EQ(SumOf(m, "kescol_processor_batch_batch_size_trigger_send"), 0);
}

// 25000 pending items are over 8192, so 10000 go out; the remaining 15000 are still over it and
// another 10000 go. The last 5000 are below the batch size and wait for the final flush, which is
// counted as a timeout send.
TEST_F(BatchTest, SplitsAtMaxSizeAndFlushesTheRestAtShutdown) {
  auto p = Traces(Config{.Timeout = 1h, .SendBatchSize = 8192, .SendBatchMaxSize = 10000});
  ASSERT_OK(p->ConsumeTraces(Context(), BuildTraces({{25000}})));
  ASSERT_TRUE(sink_->WaitForTotal(20000));
  EXPECT_EQ(sink_->Counts(), (std::vector<int64_t>{10000, 10000}));
  ASSERT_OK(p->Shutdown(Context()));
  traces_.reset();
  EXPECT_EQ(sink_->Counts(), (std::vector<int64_t>{10000, 10000, 5000}));
  auto m = Collect();
  EXPECT_EQ(SumOf(m, "kescol_processor_batch_batch_size_trigger_send"), 2);
  EXPECT_EQ(SumOf(m, "kescol_processor_batch_timeout_trigger_send"), 1);
}

// With SendBatchMaxSize left unset the batch size is just a trigger and not a cap, so 20000 items
// are sent in one piece although 8192 would have been enough.
TEST_F(BatchTest, WithoutMaxABigContainerGoesOutWhole) {
  auto p = Traces(Config{.Timeout = 1h, .SendBatchSize = 8192});
  ASSERT_OK(p->ConsumeTraces(Context(), BuildTraces({{20000}})));
  ASSERT_TRUE(sink_->WaitForTotal(20000));
  EXPECT_EQ(sink_->Counts(), std::vector<int64_t>{20000});
}

// Either a zero timeout or a zero batch size leaves the shard without a timer, and then any
// pending item is due at once. Ten items with a maximum of 4 go out as 4, 4 and 2; even the last
// short piece counts as a size send, hence 3.
TEST_F(BatchTest, WithoutTimerEveryContainerIsSentInPieces) {
  const Config cases[] = {
      Config{.Timeout = 0ns, .SendBatchSize = 100, .SendBatchMaxSize = 4},
      Config{.Timeout = 1h, .SendBatchSize = 0, .SendBatchMaxSize = 4},
  };
  for (const Config& cfg : cases) {
    // A new sink and meter provider for each case keep the first case's counts out of the second
    // one's.
    sink_ = std::make_shared<Sink>();
    meters_ = std::make_shared<telemetry::InMemoryMeterProvider>();
    auto p = Traces(cfg);
    ASSERT_OK(p->ConsumeTraces(Context(), BuildTraces({{10}})));
    ASSERT_TRUE(sink_->WaitForTotal(10));
    EXPECT_EQ(sink_->Counts(), (std::vector<int64_t>{4, 4, 2}));
    ASSERT_OK(p->Shutdown(Context()));
    EXPECT_EQ(SumOf(Collect(), "kescol_processor_batch_batch_size_trigger_send"), 3);
    traces_.reset();
  }
}

// A container with no items adds nothing to the batch, and an empty batch is not due even without
// a timer. The second container serves as a marker: a shard handles its data in order, so an
// export caused by the empty one would have been recorded before it.
TEST_F(BatchTest, EmptyContainerIsAcceptedAndDropped) {
  auto p = Traces(Config{.Timeout = 0ns, .SendBatchSize = 1});
  ASSERT_OK(p->ConsumeTraces(Context(), BuildTraces({{0, 0}, {}})));
  ASSERT_OK(p->ConsumeTraces(Context(), BuildTraces({{1}})));
  ASSERT_TRUE(sink_->WaitForTotal(1));
  auto got = sink_->All();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].names, std::vector<std::string>{"0.0.0"});
}

TEST_F(BatchTest, ShutdownProcessesQueuedContainersAndSendsThePendingBatch) {
  // Exports are held back so that containers pile up in the shard's queue.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  sink_->hook = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  };
  auto p = Traces(Config{.Timeout = 1h, .SendBatchSize = 3});
  ASSERT_OK(p->ConsumeTraces(Context(), BuildTraces({{3}})));  // sent at once, held in the sink
  // The worker is held in the sink and keeps its claim on the shard, so these containers go to the
  // queue instead of into the batch.
  for (int i = 0; i < 3; ++i) ASSERT_OK(p->ConsumeTraces(Context(), BuildTraces({{1}})));
  // The sink is opened from another thread because Shutdown joins the worker that is held there,
  // and Consume waits when the queue is full.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  });
  ASSERT_OK(p->ConsumeTraces(Context(), BuildTraces({{1}})));
  ASSERT_OK(p->Shutdown(Context()));
  releaser.join();
  traces_.reset();
  EXPECT_EQ(sink_->Total(), 7);
  // The first container goes out alone, the next three fill a batch of 3, and the seventh item is
  // left for the final flush.
  EXPECT_EQ(sink_->Counts(), (std::vector<int64_t>{3, 3, 1}));
  auto m = Collect();
  EXPECT_EQ(SumOf(m, "kescol_processor_batch_batch_size_trigger_send"), 2);
  EXPECT_EQ(SumOf(m, "kescol_processor_batch_timeout_trigger_send"), 1);
}

// The final flush closes the shard even when it has nothing to send, and a closed shard answers
// ErrShutdown instead of queueing.
TEST_F(BatchTest, DataAfterShutdownIsRefused) {
  auto p = Traces(Config{.Timeout = 1h, .SendBatchSize = 3});
  ASSERT_OK(p->Shutdown(Context()));
  Error err = p->ConsumeTraces(Context(), BuildTraces({{1}}));
  EXPECT_TRUE(errors::Is(err, ErrShutdown()));
  traces_.reset();
}

// The consume call still succeeds, since the failure happens later on a worker. The send returns
// right after logging, before the counters and histograms are touched.
TEST_F(BatchTest, FailedExportIsLoggedAndNotCounted) {
  sink_->err = NewError("downstream broke");
  auto p = Traces(Config{.Timeout = 1h, .SendBatchSize = 2});
  ASSERT_OK(p->ConsumeTraces(Context(), BuildTraces({{2}})));
  ASSERT_TRUE(sink_->WaitForTotal(2));
  ASSERT_OK(p->Shutdown(Context()));
  traces_.reset();
  auto entries = logs_->FilterMessage("Sender failed");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].entry.level, log::Level::kWarn);
  EXPECT_EQ(entries[0].ContextMap(), (log::Value::Map{{"error", "downstream broke"}}));
  auto m = Collect();
  EXPECT_EQ(SumOf(m, "kescol_processor_batch_batch_size_trigger_send"), 0);
  EXPECT_TRUE(HistogramSums(m, "kescol_processor_batch_batch_send_size").empty());
}

// The five containers fall into three shards: tenant a with region eu twice, tenant b once, and no
// values twice. Key names match in any case because both spellings are lower-cased.
TEST_F(BatchTest, MetadataShardsCarryTheirMetadata) {
  auto p = Traces(Config{.Timeout = 1h, .SendBatchSize = 2, .MetadataKeys = {"Tenant", "region"},
                         .MetadataCardinalityLimit = 10});
  ASSERT_OK(p->ConsumeTraces(WithMetadata({{"tenant", {"a"}}, {"region", {"eu"}}}), BuildTraces({{1}})));
  ASSERT_OK(p->ConsumeTraces(WithMetadata({{"TENANT", {"b"}}}), BuildTraces({{1}})));
  ASSERT_OK(p->ConsumeTraces(WithMetadata({{"tenant", {"a"}}, {"Region", {"eu"}}}), BuildTraces({{1}})));
  // No client information and a key with no values fall together.
  ASSERT_OK(p->ConsumeTraces(Context(), BuildTraces({{1}})));
  ASSERT_OK(p->ConsumeTraces(WithMetadata({{"tenant", {}}}), BuildTraces({{1}})));
  // Two shards reach the batch size of 2 and send 4 items; tenant b's single item stays pending
  // until Shutdown.
  ASSERT_TRUE(sink_->WaitForTotal(4));
  EXPECT_EQ(dynamic_cast<Inspectable&>(*p).CurrentMetadataCardinality(), 3);
  ASSERT_OK(p->Shutdown(Context()));
  traces_.reset();

  std::map<std::string, int64_t> items_by_tenant;
  for (const Received& r : sink_->All()) {
    // A shard's metadata has an entry for each configured key, with an empty list where the caller
    // sent nothing, so both keys are expected even for tenant b.
    ASSERT_EQ(r.metadata.size(), 2u);
    const auto& t = r.metadata.at("tenant");
    items_by_tenant[t.empty() ? "-" : t[0]] += r.items;
    if (!t.empty() && t[0] == "a") {
      EXPECT_EQ(r.metadata.at("region"), std::vector<std::string>{"eu"});
    }
    if (t.empty()) {
      EXPECT_TRUE(r.metadata.at("region").empty());
    }
  }
  EXPECT_EQ(items_by_tenant, (std::map<std::string, int64_t>{{"-", 2}, {"a", 2}, {"b", 1}}));
  auto m = Collect();
  const auto* card = m.Find(metadata::kScopeName, "kescol_processor_batch_metadata_cardinality");
  ASSERT_NE(card, nullptr);
  ASSERT_EQ(card->int_points.size(), 1u);
  // The gauge can still be read after Shutdown because its callback holds the shard count itself,
  // not the processor.
  EXPECT_EQ(card->int_points[0].value, 3);
}

// The shard keys are S1:1:v, L2:1:v1:v and S1:1:V, so a repeated value and a different letter case
// each get a shard of their own, and the fourth container joins the first. A limit of 0 means no
// limit.
TEST_F(BatchTest, OneValueAndARepeatedValueAreDifferentShards) {
  auto p = Traces(Config{.Timeout = 1h, .SendBatchSize = 100, .MetadataKeys = {"k"}, .MetadataCardinalityLimit = 0});
  ASSERT_OK(p->ConsumeTraces(WithMetadata({{"k", {"v"}}}), BuildTraces({{1}})));
  ASSERT_OK(p->ConsumeTraces(WithMetadata({{"k", {"v", "v"}}}), BuildTraces({{1}})));
  ASSERT_OK(p->ConsumeTraces(WithMetadata({{"k", {"V"}}}), BuildTraces({{1}})));
  ASSERT_OK(p->ConsumeTraces(WithMetadata({{"k", {"v"}}}), BuildTraces({{1}})));
  EXPECT_EQ(dynamic_cast<Inspectable&>(*p).CurrentMetadataCardinality(), 3);
}

// The limit is checked only when a shard has to be made. Tenant c is refused because two shards
// exist, while a and b are found in the map before the limit is looked at.
TEST_F(BatchTest, CardinalityLimitRefusesNewCombinations) {
  auto p = Traces(Config{.Timeout = 1h, .SendBatchSize = 1, .MetadataKeys = {"tenant"},
                         .MetadataCardinalityLimit = 2});
  ASSERT_OK(p->ConsumeTraces(WithMetadata({{"tenant", {"a"}}}), BuildTraces({{1}})));
  ASSERT_OK(p->ConsumeTraces(WithMetadata({{"tenant", {"b"}}}), BuildTraces({{1}})));
  Error err = p->ConsumeTraces(WithMetadata({{"tenant", {"c"}}}), BuildTraces({{1}}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(consumererror::IsPermanent(err));
  EXPECT_TRUE(errors::Is(err, ErrTooManyBatchers()));
  EXPECT_EQ(err.Message(), "Permanent error: too many batcher metadata-value combinations");
  // The first two keep flowing.
  ASSERT_OK(p->ConsumeTraces(WithMetadata({{"tenant", {"a"}}}), BuildTraces({{1}})));
  ASSERT_OK(p->ConsumeTraces(WithMetadata({{"tenant", {"b"}}}), BuildTraces({{1}})));
  ASSERT_TRUE(sink_->WaitForTotal(4));
  auto m = Collect();
  const auto* card = m.Find(metadata::kScopeName, "kescol_processor_batch_metadata_cardinality");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->int_points.at(0).value, 2);
}

// Linux lists one directory entry per thread of the process here; the names starting with a dot
// are the directory itself and its parent. Returns 0 when the directory cannot be opened.
size_t ThreadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

TEST_F(BatchTest, ManyShardsKeepTheThreadCountBounded) {
  // Taken before the processor exists, so that threads the process already has are not charged to
  // it.
  const size_t before = ThreadCount();
  auto p = Traces(Config{.Timeout = 5ms, .SendBatchSize = 1000, .MetadataKeys = {"tenant"},
                         .MetadataCardinalityLimit = 0});
  constexpr int kShards = 600;
  for (int i = 0; i < kShards; ++i) {
    ASSERT_OK(p->ConsumeTraces(WithMetadata({{"tenant", {"t" + std::to_string(i)}}}), BuildTraces({{1}})));
  }
  ASSERT_TRUE(sink_->WaitForTotal(kShards));
  auto& insp = dynamic_cast<Inspectable&>(*p);
  EXPECT_EQ(insp.CurrentMetadataCardinality(), kShards);
  EXPECT_LE(insp.WorkerCount(), kMaxShardWorkers);
  // Workers plus the one timer thread, however many shards.
  EXPECT_LE(ThreadCount(), before + kMaxShardWorkers + 1);
  ASSERT_OK(p->Shutdown(Context()));
  traces_.reset();
  EXPECT_LE(ThreadCount(), before);  // every thread of the processor was joined
  EXPECT_EQ(sink_->Total(), kShards);
}

// A caller that finds the shard idle adds its container itself: containers that only grow the
// batch wake no thread, and the one that fills it hands the send to a worker.
TEST_F(BatchTest, ContainersThatOnlyGrowTheBatchWakeNoWorker) {
  auto p = Traces(Config{.Timeout = 1h, .SendBatchSize = 1000});
  auto& insp = dynamic_cast<Inspectable&>(*p);
  // 99 containers of 10 items leave 990 pending, just below 1000, and the hour-long timer does not
  // expire meanwhile. The hundredth container below makes the batch due.
  for (int i = 0; i < 99; ++i) ASSERT_OK(p->ConsumeTraces(Context(), BuildTraces({{10}})));
  // Still 0 although the processor was started: a worker thread appears when a shard is first
  // scheduled, not at Start.
  EXPECT_EQ(insp.WorkerCount(), 0u);
  EXPECT_EQ(sink_->Total(), 0);
  ASSERT_OK(p->ConsumeTraces(Context(), BuildTraces({{10}})));
  ASSERT_TRUE(sink_->WaitForTotal(1000));
  EXPECT_EQ(sink_->Counts(), std::vector<int64_t>{1000});
  EXPECT_EQ(insp.WorkerCount(), 1u);
}

TEST_F(BatchTest, ASlowShardDoesNotHoldUpTheOthers) {
  // The pool has at most one worker per CPU, and with a single worker a's blocked export would
  // hold up b as well.
  if (AvailableCPUs() < 2) GTEST_SKIP() << "one worker only";
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> a_entered{false};
  // Tenant a's export blocks until the test lets it go.
  class Gate final : public consumer::Traces {
   public:
    Gate(std::shared_ptr<Sink> s, std::mutex& mu, std::condition_variable& cv, bool& open, std::atomic<bool>& entered)
        : s_(std::move(s)), mu_(mu), cv_(cv), open_(open), entered_(entered) {}
    consumer::Capabilities Capabilities() const override { return {}; }
    Error ConsumeTraces(const Context& ctx, const ptrace::Traces& td) override {
      // The tenant is read from the export's context, which carries the metadata of the shard that
      // sends. The lock ends with this block, so the export is forwarded to the sink without
      // holding the gate's mutex.
      if (client::FromContext(ctx).Metadata.Get("tenant") == std::vector<std::string>{"a"}) {
        entered_ = true;
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return open_; });
      }
      return s_->ConsumeTraces(ctx, td);
    }

   private:
    std::shared_ptr<Sink> s_;
    std::mutex& mu_;
    std::condition_variable& cv_;
    bool& open_;
    std::atomic<bool>& entered_;
  };
  auto gate = std::make_shared<Gate>(sink_, mu, cv, open, a_entered);
  // Built directly because the next consumer is the gate and not sink_; storing the result in
  // traces_ leaves the shutdown to TearDown.
  auto created = NewTracesBatchProcessor(Settings(), gate,
                                         Config{.Timeout = 1h, .SendBatchSize = 1, .MetadataKeys = {"tenant"}});
  ASSERT_OK(created);
  traces_ = *created;
  ASSERT_OK(traces_->Start(Context(), nullptr));
  ASSERT_OK(traces_->ConsumeTraces(WithMetadata({{"tenant", {"a"}}}), BuildTraces({{1}})));
  // Waits up to 20000 rounds of 1 ms until a's export is really blocked. Without this, b could get
  // through before a occupied a worker and the test would show nothing.
  for (int i = 0; i < 20000 && !a_entered.load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(a_entered.load());
  ASSERT_OK(traces_->ConsumeTraces(WithMetadata({{"tenant", {"b"}}}), BuildTraces({{2}})));
  // An EXPECT lets the test go on to open the gate after a failure; returning here would leave
  // TearDown's Shutdown waiting for the blocked export.
  EXPECT_TRUE(sink_->WaitForTotal(2));  // b went out while a's export is still blocked
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  EXPECT_TRUE(sink_->WaitForTotal(3));
}

// Each of the 10 tenants gets 5 containers of 2 items, so 10 items are pending per shard, far
// below 1000. Shutdown then sends one batch per shard, 10 exports with 100 items, counted as
// timeout sends.
TEST_F(BatchTest, ShutdownFlushesEveryShard) {
  auto p = Traces(Config{.Timeout = 1h, .SendBatchSize = 1000, .MetadataKeys = {"tenant"},
                         .MetadataCardinalityLimit = 0});
  for (int i = 0; i < 50; ++i) {
    ASSERT_OK(p->ConsumeTraces(WithMetadata({{"tenant", {"t" + std::to_string(i % 10)}}}), BuildTraces({{2}})));
  }
  ASSERT_OK(p->Shutdown(Context()));
  traces_.reset();
  EXPECT_EQ(sink_->Total(), 100);
  EXPECT_EQ(sink_->All().size(), 10u);
  EXPECT_EQ(SumOf(Collect(), "kescol_processor_batch_timeout_trigger_send"), 10);
}

// The short timeout mixes timer sends with size sends while callers are adding. Containers hold 1
// to 3 items, so a batch that is not yet due has at most 6 and grows to 9 at the most, which is
// also the configured maximum.
TEST_F(BatchTest, ConcurrentCallersKeepPerShardOrder) {
  auto p = Traces(Config{.Timeout = 2ms, .SendBatchSize = 7, .SendBatchMaxSize = 9, .MetadataKeys = {"tenant"},
                         .MetadataCardinalityLimit = 0});
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread is its own tenant; its containers are numbered in the resource id.
      for (int i = 0; i < kPerThread; ++i) {
        auto td = BuildTraces({{1 + i % 3}});
        // The container's number becomes the name of its first span. The other spans keep dotted
        // names such as 0.0.1, which is how the check below tells them apart.
        td.ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(0).SetName(std::to_string(i));
        EXPECT_OK(p->ConsumeTraces(WithMetadata({{"tenant", {std::to_string(t)}}}), td));
      }
    });
  }
  // The callers are joined before Shutdown, since a call arriving after it would be refused and
  // fail its expectation.
  for (auto& th : threads) th.join();
  ASSERT_OK(p->Shutdown(Context()));
  traces_.reset();
  // One caller sends 66 rounds of 1 + 2 + 3 items and then 1 + 2, which makes 399, or 3192 for the
  // 8 callers.
  int64_t want = 0;
  for (int i = 0; i < kPerThread; ++i) want += 1 + i % 3;
  EXPECT_EQ(sink_->Total(), want * kThreads);
  std::map<std::string, int> last;
  for (const Received& r : sink_->All()) {
    EXPECT_LE(r.items, 9);
    const std::string tenant = r.metadata.at("tenant").at(0);
    for (const std::string& n : r.names) {
      if (n.find('.') != std::string::npos) continue;
      const int i = std::stoi(n);
      auto [it, fresh] = last.emplace(tenant, i);
      if (!fresh) {
        // Strictly greater, so a container delivered twice fails as well as one out of order. Gaps
        // are not noticed here; the total above covers lost items.
        EXPECT_GT(i, it->second) << tenant;
        it->second = i;
      }
    }
  }
  EXPECT_EQ(last.size(), static_cast<size_t>(kThreads));
}

TEST_F(BatchTest, FactoryMakesEverySignal) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "batch");
  EXPECT_EQ(f->TracesStability(), component::StabilityLevelBeta);
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevelBeta);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevelBeta);
  auto cfg = f->CreateDefaultConfig();
  // Without a timer the data is exported on arrival, whatever batch size the default configuration
  // has.
  confmap::ConfigAs<Config>(*cfg).Timeout = 0ns;

  auto tp = f->CreateTraces(Context(), Settings(), cfg, sink_);
  ASSERT_OK(tp) << tp.error().Message();
  EXPECT_TRUE((*tp)->Capabilities().MutatesData);

  auto mp = f->CreateMetrics(Context(), Settings(), cfg, sink_);
  ASSERT_OK(mp) << mp.error().Message();
  ASSERT_OK((*mp)->Start(Context(), nullptr));
  pmetric::Metrics md = pmetric::NewMetrics();
  auto g = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty().SetEmptyGauge();
  g.DataPoints().AppendEmpty().SetIntValue(1);
  g.DataPoints().AppendEmpty().SetIntValue(2);
  ASSERT_OK((*mp)->ConsumeMetrics(Context(), md));
  ASSERT_TRUE(sink_->WaitForTotal(2));
  ASSERT_OK((*mp)->Shutdown(Context()));

  auto lp = f->CreateLogs(Context(), Settings(), cfg, sink_);
  ASSERT_OK(lp) << lp.error().Message();
  ASSERT_OK((*lp)->Start(Context(), nullptr));
  ASSERT_OK((*lp)->ConsumeLogs(Context(), BuildLogs({{3}})));
  // The sink is shared with the metrics processor, so the expected total is its 2 data points plus
  // these 3 log records.
  ASSERT_TRUE(sink_->WaitForTotal(5));
  ASSERT_OK((*lp)->Shutdown(Context()));
  EXPECT_EQ(sink_->All().back().names, (std::vector<std::string>{"0.0.0", "0.0.1", "0.0.2"}));
}

using componenttelemetry::RefusingMeterProvider;

// A meter provider that refuses instruments makes the constructor return an error instead of a
// processor. Only the beginning of the message is compared, because more lines follow the first
// refused instrument.
TEST_F(BatchTest, TelemetryFailureFailsCreation) {
  processor::Settings set = Settings();
  set.MeterProvider = std::make_shared<RefusingMeterProvider>();
  auto p = NewTracesBatchProcessor(set, sink_, Config{.Timeout = 1s, .SendBatchSize = 1});
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Message().starts_with(
      "error creating batch processor telemetry: refused kescol_processor_batch_batch_send_size\n"))
      << p.error().Message();
}

}  // namespace
}  // namespace kes::batchprocessor
