/*
 * Runs the queue and batcher together on logs requests, with a recording function in place of the
 * rest of the sender chain. Exported collects what comes out, and the tests compare it with what
 * was sent. Both sides are sorted first, as the order of exports is not part of what is checked.
 */
#include "core/exporter/exporterhelper/internal/queuebatch/queue_batch.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/client/client.h"
#include "core/exporter/exporterhelper/internal/experr/experr.h"
#include "core/exporter/exporterhelper/internal/queue/async_queue.h"
#include "core/exporter/exporterhelper/internal/queue/fake_storage.h"
#include "core/exporter/exporterhelper/internal/queue/obs_queue.h"
#include "core/exporter/exporterhelper/internal/queue/persistent_queue.h"
#include "core/exporter/exporterhelper/internal/queuebatch/signal_request.h"
#include "core/exporter/exporterhelper/internal/queuebatch/testutil.h"
#include "tools/testmain/status_matchers.h"

namespace kes::exporterhelper::queuebatch {
namespace {

const component::ID kStorageID = component::MustNewID("file_storage");

// Leaves the partitioner unset, so enabling batching on these settings gives the queue a single
// consumer.
AllSettings LogsSettings() {
  AllSettings s;
  s.ReferenceCounter = std::make_shared<LogsReferenceCounter>();
  s.Encoding = std::make_shared<LogsEncoding>();
  s.Signal = pipeline::SignalLogs;
  s.ID = component::MustNewID("otlp");
  return s;
}

// Records successful exports. The function from Func keeps a pointer to this object, so an
// Exported must be declared before the QueueBatch that uses it and outlive it.
struct Exported {
  std::mutex mu;
  std::vector<std::string> items;
  std::vector<int64_t> sizes;
  std::vector<std::string> tenants;
  sender::SendFunc Func(std::function<Error(const std::vector<std::string>&)> outcome = nullptr) {
    return [this, outcome](const Context& ctx, const request::RequestPtr& req) {
      auto flat = testutil::Flatten(static_cast<const LogsRequest&>(*req).data());
      if (outcome) {
        // A failed export returns before anything is recorded, so items holds delivered data only.
        if (Error e = outcome(flat)) return e;
      }
      // The batcher's workers may export at the same time, so the three lists are changed under
      // one lock.
      std::lock_guard lk(mu);
      items.insert(items.end(), flat.begin(), flat.end());
      sizes.push_back(req->ItemsCount());
      auto t = client::FromContext(ctx).Metadata.Get("tenant");
      // Adds one entry per export, empty if there is no tenant, which keeps tenants in step with
      // sizes.
      tenants.push_back(t.empty() ? "" : t[0]);
      return Error();
    };
  }
};

// Unwraps the observing queue to reach the asynchronous one below it. Neither cast is checked, so
// this works only for queues layered that way.
int ConsumersOf(const QueueBatch& qb) {
  auto obs = std::dynamic_pointer_cast<queue::ObsQueue>(qb.queue());
  auto async = std::dynamic_pointer_cast<queue::AsyncQueue>(obs->delegate());
  return async->num_consumers();
}

TEST(QueueBatchTest, BatchingWithoutPartitionsUsesOneConsumer) {
  Exported out;
  Config cfg = NewDefaultConfig();
  // The temporary result lives until the end of the full expression, so the reference passed to
  // ConsumersOf stays valid during the call.
  EXPECT_EQ(ConsumersOf(**QueueBatch::New(LogsSettings(), cfg, out.Func())), 10);
  cfg.Batch.GetOrInsertDefault();
  EXPECT_EQ(ConsumersOf(**QueueBatch::New(LogsSettings(), cfg, out.Func())), 1);
  AllSettings partitioned = LogsSettings();
  partitioned.Partitioner = NewMetadataKeysPartitioner({"tenant"});
  EXPECT_EQ(ConsumersOf(**QueueBatch::New(partitioned, cfg, out.Func())), 10);
}

// Shutdown directly follows the last Send, so requests may still sit in the queue or in a batch
// below the minimum of 20. All of them must come out, and no export may exceed 25 items.
TEST(QueueBatchTest, QueuesBatchesAndDrainsAtShutdown) {
  Exported out;
  Config cfg = NewDefaultConfig();
  cfg.Sizer = request::SizerTypeItems;
  cfg.QueueSize = 10000;
  BatchConfig* b = cfg.Batch.GetOrInsertDefault();
  b->MinSize = 20;
  b->MaxSize = 25;
  auto qb = QueueBatch::New(LogsSettings(), cfg, out.Func());
  ASSERT_OK(qb);
  ASSERT_OK((*qb)->Start(Context(), nullptr));
  std::vector<std::string> want;
  for (int i = 0; i < 30; ++i) {
    auto ld = testutil::MakeFlatLogs(3, 10, "r" + std::to_string(i));
    auto f = testutil::Flatten(ld);
    want.insert(want.end(), f.begin(), f.end());
    ASSERT_OK((*qb)->Send(Context(), NewLogsRequest(ld)));
  }
  ASSERT_OK((*qb)->Shutdown(Context()));
  std::sort(want.begin(), want.end());
  std::sort(out.items.begin(), out.items.end());
  EXPECT_EQ(out.items, want);
  for (int64_t s : out.sizes) EXPECT_LE(s, 25);
}

// The host offers no storage, so the batcher starts and the queue then fails. Stopping the batcher
// adds no text to the error, and a later Shutdown must still succeed although the batcher was
// already stopped.
TEST(QueueBatchTest, QueueThatCannotStartStopsTheBatcher) {
  Exported out;
  Config cfg = NewDefaultConfig();
  cfg.StorageID = kStorageID;
  cfg.Batch.GetOrInsertDefault();
  auto qb = QueueBatch::New(LogsSettings(), cfg, out.Func());
  ASSERT_OK(qb);
  Error err = (*qb)->Start(Context(), std::make_shared<queue::testutil::FakeHost>());
  EXPECT_EQ(err.Message(), "no storage client extension found");
  EXPECT_OK((*qb)->Shutdown(Context()));
}

// Requests interrupted by shutdown, and requests never read, are exported after a restart with
// their data and client metadata.
TEST(QueueBatchTest, PersistentQueueRecoversAcrossRestart) {
  // This state outlives both queue batches and stands for the storage that survives the restart.
  auto st = std::make_shared<queue::testutil::StorageState>();
  auto host = queue::testutil::HostWithStorage(kStorageID, st);
  Config cfg = NewDefaultConfig();
  cfg.StorageID = kStorageID;
  cfg.NumConsumers = 1;
  std::vector<std::string> want;
  Exported first;
  {
    // The exporter is shutting down: every export is interrupted.
    auto qb = QueueBatch::New(LogsSettings(), cfg, first.Func([](const std::vector<std::string>&) {
      // The shutdown error marks the export as interrupted rather than failed for good, so the
      // request stays in storage for the second run.
      return experr::NewShutdownErr(NewError("retry interrupted"));
    }));
    ASSERT_OK(qb);
    ASSERT_OK((*qb)->Start(Context(), host));
    for (int i = 0; i < 5; ++i) {
      client::Info info;
      info.Metadata = client::NewMetadata({{"tenant", {"t" + std::to_string(i)}}});
      auto ld = testutil::MakeFlatLogs(2, 10, "r" + std::to_string(i));
      auto f = testutil::Flatten(ld);
      want.insert(want.end(), f.begin(), f.end());
      ASSERT_OK((*qb)->Send(client::NewContext(Context(), info), NewLogsRequest(ld)));
    }
    ASSERT_OK((*qb)->Shutdown(Context()));
  }
  EXPECT_TRUE(first.items.empty());
  Exported second;
  auto qb = QueueBatch::New(LogsSettings(), cfg, second.Func());
  ASSERT_OK(qb);
  ASSERT_OK((*qb)->Start(Context(), host));
  while ((*qb)->queue()->Size() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_OK((*qb)->Shutdown(Context()));
  std::sort(want.begin(), want.end());
  std::sort(second.items.begin(), second.items.end());
  EXPECT_EQ(second.items, want);
  std::sort(second.tenants.begin(), second.tenants.end());
  // Five entries, one per request, show that none was exported twice and that each kept its own
  // metadata.
  EXPECT_EQ(second.tenants, (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4"}));
}

}  // namespace
}  // namespace kes::exporterhelper::queuebatch
