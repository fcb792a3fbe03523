/*
 * Runs the batching worker against a sink that records the batches it receives. Each test sets the
 * schedule delay to an hour, so exports come from a full batch, a flush or a shutdown and not from
 * the timer.
 */
#include "core/internal/telemetrysdk/sdkbatch/batch.h"

#include <gtest/gtest.h>

#include <numeric>
#include "tools/testmain/status_matchers.h"

namespace kes::sdkbatch {
namespace {

// Must outlive the worker, because the export function keeps a pointer to it. The tests declare it
// first for that reason.
struct Sink {
  std::mutex mu;
  std::vector<std::vector<int>> batches;
  ExportFunc<int> Func() {
    return [this](const Context&, std::vector<int>& b) {
      // Exports may run on the worker thread while the test reads the batches.
      std::lock_guard lock(mu);
      batches.push_back(b);
      return Error();
    };
  }
  size_t Items() {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& b : batches) n += b.size();
    return n;
  }
};

TEST(BatchWorkerTest, FlushExportsInBatchesOfTheMaximalSizeInOrder) {
  Sink sink;
  Options o;
  o.max_queue_size = 10;
  o.max_export_batch_size = 4;
  o.schedule_delay = std::chrono::hours(1);
  Worker<int> w(o, sink.Func(), nullptr);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(w.Enqueue(i), i < 10);
  EXPECT_EQ(w.Dropped(), 2u);
  EXPECT_OK(w.ForceFlush(Context()));
  std::lock_guard lock(sink.mu);
  std::vector<int> all;
  for (const auto& b : sink.batches) {
    // Only the upper bound is checked, as the split into batches depends on when exports run.
    EXPECT_LE(b.size(), 4u);
    all.insert(all.end(), b.begin(), b.end());
  }
  std::vector<int> want(10);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(all, want);
}

TEST(BatchWorkerTest, ShutdownExportsTheRestAndRefusesMore) {
  Sink sink;
  Options o;
  o.schedule_delay = std::chrono::hours(1);
  Worker<int> w(o, sink.Func(), nullptr);
  w.Enqueue(1);
  w.Enqueue(2);
  EXPECT_OK(w.Shutdown(Context()));
  // Shutdown joins the thread and drains the queue before it returns, so no waiting is needed.
  EXPECT_EQ(sink.Items(), 2u);
  EXPECT_FALSE(w.Enqueue(3));
  EXPECT_OK(w.Shutdown(Context()));
}

TEST(BatchWorkerTest, ExportErrorsOfFlushAreReturned) {
  Options o;
  o.schedule_delay = std::chrono::hours(1);
  Worker<int> w(o, [](const Context&, std::vector<int>&) { return NewError("peer down"); }, nullptr);
  w.Enqueue(1);
  // A single error keeps its own message when joined, without a separator.
  EXPECT_EQ(w.ForceFlush(Context()).Message(), "peer down");
}

TEST(BatchWorkerTest, AFullBatchIsExportedByTheWorkerThread) {
  Sink sink;
  Options o;
  o.max_export_batch_size = 3;
  o.schedule_delay = std::chrono::hours(1);
  Worker<int> w(o, sink.Func(), nullptr);
  // The third item fills the batch and wakes the thread.
  for (int i = 0; i < 3; ++i) w.Enqueue(i);
  // The thread wakes for the full batch; wait for it without a time assertion.
  for (int i = 0; i < 1000 && sink.Items() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait gives up after 1000 pauses of 5 ms, about five seconds, and then this check fails.
  EXPECT_EQ(sink.Items(), 3u);
}

}  // namespace
}  // namespace kes::sdkbatch
