/*
 * Checks both emitters through a consumer that records the size, thread and deadline of each
 * hand-over. The batching tests run on a fake clock where a tick must be forced or ruled out,
 * which leaves three possible triggers to tell apart: a full batch, a flush tick and Stop. A
 * recorded thread equal to the test's own means a hand-over inside Process or ProcessBatch, and a
 * different one means the flusher. Each test declares its sink before the emitter, so the emitter
 * is destroyed first and cannot call into a dead sink.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "collection/pkg/tramlet/operator/helper/emitter.h"
#include "collection/pkg/tramlet/operator/helper/testing_operators.h"
#include "tools/testmain/status_matchers.h"

namespace kes::tramlet::helper {
namespace {

using testing::NewObservedSettings;

// Collects what the emitter hands over, with the thread and the context's deadline of each call.
struct Sink {
  struct Call {
    size_t n;
    std::thread::id thread;
    bool has_deadline;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  std::vector<entry::Entry*> entries;
  ConsumerFunc Func() {
    // The function captures this, so the sink must stay in place and outlive the emitter that
    // holds it. It may run on the flusher and on producers at once, hence the lock around both
    // vectors.
    return [this](const Context& ctx, std::vector<entry::Entry*> es) {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back({es.size(), std::this_thread::get_id(), ctx.Deadline().has_value()});
      entries.insert(entries.end(), es.begin(), es.end());
      cv.notify_all();
    };
  }
  bool WaitCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= n; });
  }
  // Gives up after ten seconds and returns false, so a lost entry fails the test instead of
  // hanging it.
  bool WaitEntries(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return entries.size() >= n; });
  }
  size_t Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls.size();
  }
  // The consumer owns what it receives, so the sink gives the entries back to the entry pool here.
  // Tests may therefore read them until the end of their scope.
  ~Sink() {
    for (entry::Entry* e : entries) entry::Put(e);
  }
};

TEST(BatchingLogEmitter, FullBatchesOnTheCallersThread) {
  auto obs = NewObservedSettings();
  Sink sink;
  auto clock = std::make_shared<FakeClock>();
  auto em = NewBatchingLogEmitter(obs.set, sink.Func(), {WithEmitterClock(clock)});
  EXPECT_EQ(em->ID(), "batching_log_emitter");
  EXPECT_FALSE(em->CanOutput());
  EXPECT_EQ(em->SetOutputs({}).Message(), "Operator can not output, but is attempting to set an output.");
  ASSERT_OK(em->Start(nullptr));
  // 99 entries stay one below the default batch size of 100, and the clock is never advanced, so
  // nothing may leave yet. The next entry fills the batch and goes out within its own Process
  // call.
  for (int i = 0; i < 99; ++i) ASSERT_OK(em->Process(Context(), entry::New()));
  EXPECT_EQ(sink.Calls(), 0u);
  ASSERT_OK(em->Process(Context(), entry::New()));
  ASSERT_EQ(sink.Calls(), 1u);
  // Reading calls without the lock works here because no tick occurs, so the consumer has run on
  // this thread only.
  EXPECT_EQ(sink.calls[0].n, 100u);
  EXPECT_EQ(sink.calls[0].thread, std::this_thread::get_id());
  // A list is never split: 30 waiting plus 250 give one call of 280.
  for (int i = 0; i < 30; ++i) ASSERT_OK(em->Process(Context(), entry::New()));
  std::vector<entry::Entry*> many;
  for (int i = 0; i < 250; ++i) many.push_back(entry::New());
  ASSERT_OK(em->ProcessBatch(Context(), many));
  ASSERT_EQ(sink.Calls(), 2u);
  EXPECT_EQ(sink.calls[1].n, 280u);
  ASSERT_OK(em->Stop());
}

TEST(BatchingLogEmitter, FlushTicksOnTheInjectedClock) {
  auto obs = NewObservedSettings();
  Sink sink;
  auto clock = std::make_shared<FakeClock>();
  auto em = NewBatchingLogEmitter(obs.set, sink.Func(), {WithEmitterClock(clock), WithFlushInterval(std::chrono::milliseconds(100))});
  ASSERT_OK(em->Start(nullptr));
  while (clock->TickerCount() == 0) std::this_thread::yield();
  // The wait above ensures that the flusher's ticker is registered before the clock moves, since a
  // tick needs a ticker to fire on.
  clock->Advance(std::chrono::milliseconds(100));  // an empty batch: no call
  for (int i = 0; i < 3; ++i) ASSERT_OK(em->Process(Context(), entry::New()));
  // Taken before the second advance, so the loop further down can wait for at least one more tick
  // to be consumed before new entries are added.
  const int64_t taken = clock->TicksTaken();
  clock->Advance(std::chrono::milliseconds(100));
  // The three leave on the flusher's thread, by this tick or by the first one if the flusher took
  // that only after they had arrived.
  ASSERT_TRUE(sink.WaitEntries(3));
  {
    std::lock_guard<std::mutex> lock(sink.mu);
    // Two advances give at most two ticks, and three entries never fill a batch. If the flusher
    // takes the first tick while the three are still arriving, they may be split over both calls.
    EXPECT_LE(sink.calls.size(), 2u);
    for (const auto& c : sink.calls) EXPECT_NE(c.thread, std::this_thread::get_id());
  }
  // Polls for up to 1000 times 5 ms, about five seconds, and leaves the verdict to the check
  // below.
  for (int i = 0; i < 1000 && clock->TicksTaken() <= taken; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(clock->TicksTaken(), taken);
  for (int i = 0; i < 7; ++i) ASSERT_OK(em->Process(Context(), entry::New()));
  ASSERT_OK(em->Stop());
  std::lock_guard<std::mutex> lock(sink.mu);
  EXPECT_EQ(sink.entries.size(), 10u);  // the 7 by a later tick or by Stop: all of them, once
}

// With seven entries, no full batch and no tick, the single recorded call can only come from Stop.
// Its context must carry a deadline.
TEST(BatchingLogEmitter, StopHandsOverOnADeadline) {
  auto obs = NewObservedSettings();
  Sink sink;
  auto clock = std::make_shared<FakeClock>();  // never advanced: no tick
  auto em = NewBatchingLogEmitter(obs.set, sink.Func(), {WithEmitterClock(clock)});
  ASSERT_OK(em->Start(nullptr));
  for (int i = 0; i < 7; ++i) ASSERT_OK(em->Process(Context(), entry::New()));
  ASSERT_OK(em->Stop());  // returns after the final call
  ASSERT_EQ(sink.Calls(), 1u);
  EXPECT_EQ(sink.calls[0].n, 7u);
  EXPECT_TRUE(sink.calls[0].has_deadline);
  ASSERT_OK(em->Stop());  // a second Stop returns at once
  EXPECT_EQ(sink.Calls(), 1u);
}

// Lets full batches, real 1 ms ticks and the final flush compete for the same batch. The 16000
// entries are no multiple of 37 (432 batches hold 15984), so at least one hand-over has another
// size.
TEST(BatchingLogEmitter, EightProducers) {
  auto obs = NewObservedSettings();
  Sink sink;
  auto em = NewBatchingLogEmitter(obs.set, sink.Func(), {WithFlushInterval(std::chrono::milliseconds(1)),
                                                         WithMaxBatchSize(37)});
  ASSERT_OK(em->Start(nullptr));
  constexpr int kPerThread = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < 8; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        entry::Entry* e = entry::New();
        // Gives each entry a distinct number from 0 to 15999: producer 1 at step 5 writes 2005.
        e->Body = entry::Value::Int64(t * kPerThread + i);
        // Every tenth entry takes the list path, so both entry points contend for the batch.
        if (i % 10 == 0) {
          ASSERT_OK(em->ProcessBatch(Context(), {e}));
        } else {
          ASSERT_OK(em->Process(Context(), e));
        }
      }
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_OK(em->Stop());
  // Every entry handed over exactly once.
  std::lock_guard<std::mutex> lock(sink.mu);
  ASSERT_EQ(sink.entries.size(), 8u * kPerThread);
  // The count alone would miss one entry lost and another delivered twice; the set of distinct
  // bodies rules that out.
  std::set<int64_t> seen;
  for (const entry::Entry* e : sink.entries) seen.insert(e->Body.AsInt64());
  EXPECT_EQ(seen.size(), 8u * kPerThread);
}

TEST(SynchronousLogEmitter, HandsOverAtOnce) {
  auto obs = NewObservedSettings();
  Sink sink;
  auto em = NewSynchronousLogEmitter(obs.set, sink.Func());
  EXPECT_EQ(em->ID(), "synchronous_log_emitter");
  ASSERT_OK(em->Start(nullptr));
  ASSERT_OK(em->Process(Context(), entry::New()));
  ASSERT_EQ(sink.Calls(), 1u);
  EXPECT_EQ(sink.calls[0].n, 1u);
  EXPECT_EQ(sink.calls[0].thread, std::this_thread::get_id());
  ASSERT_OK(em->ProcessBatch(Context(), {entry::New(), entry::New()}));
  EXPECT_EQ(sink.calls[1].n, 2u);
  EXPECT_EQ(em->SetOutputs({}).Message(), "Operator can not output, but is attempting to set an output.");
  ASSERT_OK(em->Stop());
}

TEST(BatchingLogEmitter, StopWithoutStart) {
  auto obs = NewObservedSettings();
  Sink sink;
  auto em = NewBatchingLogEmitter(obs.set, sink.Func());
  ASSERT_OK(em->Process(Context(), entry::New()));
  ASSERT_OK(em->Stop());
  EXPECT_EQ(sink.Calls(), 0u);  // nothing flushes; the destructor gives the entry back
}

}  // namespace
}  // namespace kes::tramlet::helper
