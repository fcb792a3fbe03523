/*
 * Drives the batcher through Consume and checks what reaches the send function and what each
 * completion callback receives. The sink at the end of the path records the sends, while the
 * recorders note how often and with which error a request completed. Completions can arrive on
 * worker threads, so results are read after waiting on a recorder or the sink, or after Shutdown,
 * which flushes whatever is still held.
 */
#include "core/exporter/exporterhelper/internal/queuebatch/batcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/client/client.h"
#include "core/exporter/exporterhelper/internal/queuebatch/signal_request.h"
#include "core/exporter/exporterhelper/internal/queuebatch/testutil.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::exporterhelper::queuebatch {
namespace {

using namespace std::chrono_literals;

// Records every send; can be made to fail or to hold sends until released.
class Sink {
 public:
  struct Sent {
    Context ctx;
    int64_t items;
    std::vector<std::string> flat;
  };

  // The returned function captures this, so the sink must outlive the batcher; the tests declare
  // it first. A failed send is recorded too.
  sender::SendFunc Func() {
    return [this](const Context& ctx, const request::RequestPtr& req) {
      std::unique_lock lk(mu_);
      ++in_flight_;
      cv_.notify_all();
      // Waiting releases the mutex, so several sends can be held here at once while the tests
      // still call the other methods.
      cv_.wait(lk, [&] { return !hold_; });
      --in_flight_;
      sent_.push_back(Sent{ctx, req->ItemsCount(), testutil::Flatten(static_cast<const LogsRequest&>(*req).data())});
      cv_.notify_all();
      return err_;
    };
  }
  // Affects held sends as well as later ones, because a send reads the error as its last step.
  void Fail(Error e) {
    std::lock_guard lk(mu_);
    err_ = std::move(e);
  }
  void Hold(bool h) {
    {
      std::lock_guard lk(mu_);
      hold_ = h;
    }
    cv_.notify_all();
  }
  // Works only while sends are held: otherwise a send raises and lowers the count under one lock,
  // and a waiter never sees it above zero.
  void WaitInFlight(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return in_flight_ >= n; });
  }
  void WaitSent(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return sent_.size() >= n; });
  }
  std::vector<Sent> Sents() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::vector<int64_t> Sizes() {
    std::lock_guard lk(mu_);
    std::vector<int64_t> out;
    for (const auto& s : sent_) out.push_back(s.items);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  Error err_;
  bool hold_ = false;
  int in_flight_ = 0;
};

// A Done that remembers its calls.
class DoneRecorder final : public queue::Done {
 public:
  void OnDone(const Error& err) override {
    std::lock_guard lk(mu_);
    errs_.push_back(err);
    cv_.notify_all();
  }
  int Calls() {
    std::lock_guard lk(mu_);
    return static_cast<int>(errs_.size());
  }
  // Before the first call this returns the same empty error as a success does, so wait or check
  // Calls first.
  Error Last() {
    std::lock_guard lk(mu_);
    return errs_.empty() ? Error() : errs_.back();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !errs_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Error> errs_;
};

// The one-hour default keeps the timer out of a test, leaving size, eviction or Shutdown as the
// reason a batch is sent.
configoptional::Optional<BatchConfig> Batch(int64_t min, int64_t max, std::chrono::nanoseconds timeout = 1h,
                                            request::SizerType sizer = request::SizerTypeItems) {
  BatchConfig b;
  b.MinSize = min;
  b.MaxSize = max;
  b.FlushTimeout = timeout;
  b.Sizer = sizer;
  return configoptional::Some(b);
}

std::shared_ptr<Batcher> MakeBatcher(const configoptional::Optional<BatchConfig>& cfg, Sink& sink, int workers = 2,
                                     std::shared_ptr<const Partitioner> partitioner = nullptr,
                                     MergeCtxFunc merge = nullptr, log::Logger logger = log::NewNop()) {
  BatcherSettings set;
  set.Partitioner = std::move(partitioner);
  set.MergeCtx = std::move(merge);
  set.Next = sink.Func();
  set.MaxWorkers = workers;
  set.Logger = std::move(logger);
  auto b = NewBatcher(cfg, std::move(set));
  EXPECT_OK(b);
  EXPECT_OK((*b)->Start(Context(), nullptr));
  return *b;
}

request::RequestPtr Logs(int n, const std::string& tag = "L") {
  return NewLogsRequest(testutil::MakeFlatLogs(n, 10, tag));
}

// The calls are counted without waiting, which holds only if the send has finished by the time
// Consume returns.
TEST(BatcherTest, WithoutBatchSectionSendsAtOnce) {
  Sink sink;
  sink.Fail(NewError("down"));
  auto b = MakeBatcher(configoptional::None<BatchConfig>(), sink);
  auto d = std::make_shared<DoneRecorder>();
  b->Consume(Context(), Logs(3), d);
  EXPECT_EQ(d->Calls(), 1) << "sent on the caller's thread";
  EXPECT_EQ(d->Last().Message(), "down");
  EXPECT_EQ(sink.Sizes(), std::vector<int64_t>{3});
  EXPECT_OK(b->Shutdown(Context()));
}

// Ten items with a maximum of 4 become 4, 4 and 2. Two workers may finish them in any order, hence
// the sort before comparing.
TEST(BatcherTest, MinSizeZeroSendsEveryPiece) {
  Sink sink;
  auto b = MakeBatcher(Batch(0, 4), sink);
  auto d = std::make_shared<DoneRecorder>();
  b->Consume(Context(), Logs(10), d);
  sink.WaitSent(3);
  d->Wait();
  EXPECT_EQ(d->Calls(), 1) << "one completion after all pieces";
  EXPECT_EQ(PartitionCount(*b), 1u);
  EXPECT_OK(b->Shutdown(Context()));
  std::vector<int64_t> sizes = sink.Sizes();
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int64_t>{2, 4, 4}));
}

// The batch grows 3, 6, 9, 12 and passes 10 with the fourth request. The tags r0 and r3 at the
// ends show that arrival order is kept.
TEST(BatcherTest, NoMaximumMergesUntilMinSize) {
  Sink sink;
  auto b = MakeBatcher(Batch(10, 0), sink);
  std::vector<std::shared_ptr<DoneRecorder>> dones;
  for (int i = 0; i < 4; ++i) {
    dones.push_back(std::make_shared<DoneRecorder>());
    b->Consume(Context(), Logs(3, "r" + std::to_string(i)), dones.back());
  }
  sink.WaitSent(1);
  for (auto& d : dones) d->Wait();
  EXPECT_EQ(sink.Sizes(), std::vector<int64_t>{12}) << "sent whole once it reached min_size";
  auto flat = sink.Sents()[0].flat;
  EXPECT_EQ(flat.front().substr(0, 2), "r0");
  EXPECT_EQ(flat.back().substr(0, 2), "r3");
  EXPECT_OK(b->Shutdown(Context()));
}

// 60 is below the minimum of 100, but 60 + 60 = 120 lies between minimum and maximum, so one send
// completes both.
TEST(BatcherTest, SixtyPlusSixty) {
  Sink sink;
  auto b = MakeBatcher(Batch(100, 150), sink);
  auto d1 = std::make_shared<DoneRecorder>();
  auto d2 = std::make_shared<DoneRecorder>();
  b->Consume(Context(), Logs(60), d1);
  EXPECT_EQ(d1->Calls(), 0) << "kept as the current batch";
  b->Consume(Context(), Logs(60), d2);
  d1->Wait();
  d2->Wait();
  EXPECT_EQ(sink.Sizes(), std::vector<int64_t>{120});
  EXPECT_OK(b->Shutdown(Context()));
  EXPECT_EQ(sink.Sizes(), std::vector<int64_t>{120}) << "no batch remained";
}

// 60 + 200 = 260 is cut at 150, and the remaining 110 still meets the minimum of 100, so it is
// sent instead of held. The second request has items in both sends and therefore completes after
// both, with their errors joined.
TEST(BatcherTest, SixtyPlusTwoHundred) {
  Sink sink;
  auto b = MakeBatcher(Batch(100, 150), sink);
  auto d1 = std::make_shared<DoneRecorder>();
  auto d2 = std::make_shared<DoneRecorder>();
  b->Consume(Context(), Logs(60), d1);
  sink.Fail(NewError("second fails"));
  b->Consume(Context(), Logs(200), d2);
  d1->Wait();
  d2->Wait();
  EXPECT_EQ(d2->Calls(), 1);
  std::vector<int64_t> sizes = sink.Sizes();
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int64_t>{110, 150}));
  EXPECT_EQ(d2->Last().Message(), "second fails; second fails") << "both sends' errors, once";
  EXPECT_OK(b->Shutdown(Context()));
}

TEST(BatcherTest, TimerFlushesASmallBatch) {
  Sink sink;
  auto b = MakeBatcher(Batch(1000, 0, 5ms), sink);
  auto d = std::make_shared<DoneRecorder>();
  b->Consume(Context(), Logs(3), d);
  d->Wait();
  EXPECT_EQ(sink.Sizes(), std::vector<int64_t>{3});
  EXPECT_OK(b->Shutdown(Context()));
}

// Sizes are in bytes here. A single record above the maximum of 100 cannot be split further, so it
// is dropped and its request fails.
TEST(BatcherTest, ItemTooLargeReachesDone) {
  Sink sink;
  auto [core, logs] = log::NewObserver(log::Level::kDebug);
  auto b = MakeBatcher(Batch(0, 100, 1h, request::SizerTypeBytes), sink, 2, nullptr, nullptr, log::Logger(core));
  auto d = std::make_shared<DoneRecorder>();
  b->Consume(Context(), NewLogsRequest(testutil::MakeLogs({{{400}}})), d);
  d->Wait();
  EXPECT_EQ(d->Last().Message(), "one log record size is greater than max size, dropping items: 1");
  EXPECT_TRUE(sink.Sizes().empty());
  ASSERT_EQ(logs->FilterMessage("Failed to split request.").size(), 1u);

  // The items that fit are still sent, and the request completes once with the split error.
  auto d2 = std::make_shared<DoneRecorder>();
  b->Consume(Context(), NewLogsRequest(testutil::MakeLogs({{{400, 20, 20}}})), d2);
  d2->Wait();
  EXPECT_EQ(d2->Calls(), 1);
  EXPECT_EQ(d2->Last().Message(), "one log record size is greater than max size, dropping items: 1");
  EXPECT_EQ(sink.Sizes(), std::vector<int64_t>{2});
  EXPECT_OK(b->Shutdown(Context()));
}

// Five items are below the minimum and the timer is an hour away, so only Shutdown can flush them.
// No wait is needed, because Shutdown returns after that send has completed.
TEST(BatcherTest, ShutdownFlushesAndWaitsForTheLastSend) {
  Sink sink;
  auto b = MakeBatcher(Batch(1000, 0), sink);
  auto d = std::make_shared<DoneRecorder>();
  b->Consume(Context(), Logs(5), d);
  EXPECT_EQ(d->Calls(), 0);
  EXPECT_OK(b->Shutdown(Context()));
  EXPECT_EQ(d->Calls(), 1) << "the held batch was flushed and completed before Shutdown returned";
  // After shutdown requests are still sent, on the caller's thread.
  auto d2 = std::make_shared<DoneRecorder>();
  b->Consume(Context(), Logs(2), d2);
  EXPECT_EQ(d2->Calls(), 1);
}

Context WithMetadata(std::initializer_list<std::pair<const std::string, std::vector<std::string>>> md,
                     Context parent = Context()) {
  client::Info info;
  info.Metadata = client::NewMetadata(client::MetadataMap(md));
  return client::NewContext(parent, info);
}

// The key decides which requests may share a batch, so different values must give different keys.
// Requests with none of the configured keys share the empty key.
TEST(PartitionerTest, MetadataKeys) {
  auto p = NewMetadataKeysPartitioner({"Tenant", "zone"});
  auto r = Logs(1);
  const std::string a = p->GetKey(WithMetadata({{"tenant", {"a"}}}), *r);
  EXPECT_EQ(p->GetKey(WithMetadata({{"TENANT", {"a"}}}), *r), a) << "lookups ignore case";
  EXPECT_NE(p->GetKey(WithMetadata({{"tenant", {"b"}}}), *r), a);
  EXPECT_EQ(p->GetKey(Context(), *r), "");
  EXPECT_EQ(p->GetKey(WithMetadata({{"other", {"x"}}}), *r), "") << "none of the keys: the empty key";
  // Values are length-prefixed: no value can pass for a separator.
  EXPECT_NE(p->GetKey(WithMetadata({{"tenant", {std::string("a\0b", 3)}}}), *r),
            p->GetKey(WithMetadata({{"tenant", {"a", "b"}}}), *r));
  // The explicit length of 8 keeps the NUL bytes, at which a C string would end: a, NUL, zone,
  // NUL, b. Joining values with NUL could confuse this with two separate keys.
  EXPECT_NE(p->GetKey(WithMetadata({{"tenant", {std::string("a\0zone\0b", 8)}}}), *r),
            p->GetKey(WithMetadata({{"tenant", {"a"}}, {"zone", {"b"}}}), *r));
  EXPECT_EQ(NewMetadataKeysPartitioner({}), nullptr);
  EXPECT_EQ(NewMetadataKeysMergeCtx({}), nullptr);
}

trace::SpanContext Span(uint8_t id) {
  trace::SpanContext sc;
  sc.trace_id[0] = id;
  sc.span_id[0] = id;
  return sc;
}

// Three requests of 3 items reach the minimum of 9 together and give one send. The second has no
// span, so the links are spans 1 and 3, in arrival order. Only the configured tenant key survives
// the merge; secret does not.
TEST(BatcherTest, MergedContextKeepsLinksAndConfiguredKeys) {
  Sink sink;
  std::vector<std::string> keys = {"tenant"};
  auto b = MakeBatcher(Batch(9, 0), sink, 2, NewMetadataKeysPartitioner(keys), NewMetadataKeysMergeCtx(keys));
  auto ctx = [](uint8_t span, const std::string& tenant) {
    Context c = WithMetadata({{"tenant", {tenant}}, {"secret", {"s"}}});
    return span ? trace::ContextWithSpanContext(c, Span(span)) : c;
  };
  std::vector<std::shared_ptr<DoneRecorder>> dones;
  for (auto [span, tenant] : std::vector<std::pair<uint8_t, std::string>>{{1, "Acme"}, {0, "Acme"}, {3, "Acme"}}) {
    dones.push_back(std::make_shared<DoneRecorder>());
    b->Consume(ctx(span, tenant), Logs(3), dones.back());
  }
  sink.WaitSent(1);
  auto sent = sink.Sents();
  ASSERT_EQ(sent.size(), 1u);
  auto links = LinksFromContext(sent[0].ctx);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0], Span(1));
  EXPECT_EQ(links[1], Span(3));
  client::Info info = client::FromContext(sent[0].ctx);
  EXPECT_EQ(info.Metadata.Get("tenant"), std::vector<std::string>{"Acme"});
  EXPECT_TRUE(info.Metadata.Get("secret").empty());
  EXPECT_FALSE(trace::SpanContextFromContext(sent[0].ctx).IsValid());
  EXPECT_TRUE(LinksFromContext(Context()).empty());
  EXPECT_OK(b->Shutdown(Context()));
}

// Tenant a and the requests without a tenant reach 4 items each and are sent, while b stays at 2
// until Shutdown. The empty context and the one with only another key share a partition, making
// three for five requests.
TEST(BatcherTest, PartitionsBatchSeparately) {
  Sink sink;
  auto b = MakeBatcher(Batch(4, 0), sink, 2, NewMetadataKeysPartitioner({"tenant"}));
  auto d = std::make_shared<DoneRecorder>();
  b->Consume(WithMetadata({{"tenant", {"a"}}}), Logs(2, "a"), d);
  b->Consume(WithMetadata({{"tenant", {"b"}}}), Logs(2, "b"), d);
  b->Consume(WithMetadata({{"Tenant", {"a"}}}), Logs(2, "a"), d);
  b->Consume(Context(), Logs(2, "none"), d);
  b->Consume(WithMetadata({{"other", {"x"}}}), Logs(2, "none"), d);
  sink.WaitSent(2);
  EXPECT_EQ(PartitionCount(*b), 3u);
  for (const auto& s : sink.Sents()) {
    ASSERT_EQ(s.items, 4);
    EXPECT_EQ(s.flat.front().substr(0, 2), s.flat.back().substr(0, 2)) << "never batched across partitions";
  }
  EXPECT_OK(b->Shutdown(Context()));
  EXPECT_EQ(sink.Sents().size(), 3u) << "the b partition's batch was flushed at shutdown";
}

// The single item meets the minimum and is sent at once, then the empty partition goes away after
// a timeout. The test polls for that, so it hangs if the partition is never removed.
TEST(BatcherTest, IdlePartitionIsRemovedAndComesBack) {
  Sink sink;
  auto b = MakeBatcher(Batch(1, 0, 1ms), sink, 2, NewMetadataKeysPartitioner({"tenant"}));
  auto d = std::make_shared<DoneRecorder>();
  b->Consume(WithMetadata({{"tenant", {"a"}}}), Logs(1), d);
  d->Wait();
  while (PartitionCount(*b) != 0) std::this_thread::sleep_for(1ms);
  auto d2 = std::make_shared<DoneRecorder>();
  b->Consume(WithMetadata({{"tenant", {"a"}}}), Logs(1), d2);
  d2->Wait();
  EXPECT_OK(b->Shutdown(Context()));
  EXPECT_EQ(sink.Sizes(), (std::vector<int64_t>{1, 1}));
}

// Partitions by the request's own tag.
class TagPartitioner final : public Partitioner {
 public:
  // The flattened text starts with the record's tag, and the tests using this class make tags of 8
  // characters, so the key is the whole tag. A request without records would make front undefined.
  std::string GetKey(const Context&, const request::Request& req) const override {
    return testutil::Flatten(static_cast<const LogsRequest&>(req).data()).front().substr(0, 8);
  }
};

// With one worker, evicting a partition must flush its batch without waiting for a second worker.
TEST(BatcherTest, EvictionWithOneWorkerDoesNotDeadlock) {
  Sink sink;
  auto b = MakeBatcher(Batch(100, 0), sink, 1, std::make_shared<TagPartitioner>());
  // One item per partition never reaches the minimum of 100. At most 10000 partitions are kept, so
  // 10003 tags push out the first three, and the fourth stays held until Shutdown.
  constexpr int kPartitions = 10003;
  std::vector<std::shared_ptr<DoneRecorder>> dones;
  dones.reserve(kPartitions);
  for (int i = 0; i < kPartitions; ++i) {
    dones.push_back(std::make_shared<DoneRecorder>());
    char tag[16];
    std::snprintf(tag, sizeof(tag), "p%07d", i);
    b->Consume(Context(), Logs(1, tag), dones.back());
  }
  EXPECT_EQ(PartitionCount(*b), 10000u);
  for (int i = 0; i < 3; ++i) {
    dones[static_cast<size_t>(i)]->Wait();  // the three least recently used were evicted and flushed
  }
  EXPECT_EQ(dones[3]->Calls(), 0);
  EXPECT_OK(b->Shutdown(Context()));
  for (auto& d : dones) EXPECT_EQ(d->Calls(), 1);
  EXPECT_EQ(sink.Sents().size(), static_cast<size_t>(kPartitions));
}

// Idle removal racing with shutdown, with one worker and slow sends: everything completes.
TEST(BatcherTest, ShutdownWhileIdleRemovalRuns) {
  for (int round = 0; round < 20; ++round) {
    Sink sink;
    auto b = MakeBatcher(Batch(2, 0, 1ms), sink, 1, std::make_shared<TagPartitioner>());
    std::vector<std::shared_ptr<DoneRecorder>> dones;
    // Fifty requests over seven tags give the first tag eight and the others seven. Seven items
    // cannot all leave in pairs, so some wait for the timer or Shutdown.
    for (int i = 0; i < 50; ++i) {
      dones.push_back(std::make_shared<DoneRecorder>());
      b->Consume(Context(), Logs(1, "p" + std::to_string(1000000 + i % 7)), dones.back());
    }
    // Delays of 0 to 4 ms around the 1 ms timeout let Shutdown start before, during or after idle
    // removal.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    EXPECT_OK(b->Shutdown(Context()));
    for (auto& d : dones) EXPECT_EQ(d->Calls(), 1);
  }
}

// Each thread sends sizes 1 to 13 in turn: 200 requests are 15 rounds of 91 plus 1 + 2 + 3 + 4 +
// 5, or 1380 items, and 5520 for four threads. None may be lost or sent twice.
TEST(BatcherTest, ConcurrentConsumersConserveItems) {
  Sink sink;
  auto b = MakeBatcher(Batch(50, 80, 2ms), sink, 4, NewMetadataKeysPartitioner({"tenant"}),
                       NewMetadataKeysMergeCtx({"tenant"}));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::atomic<int> completed{0};
  class CountDone final : public queue::Done {
   public:
    explicit CountDone(std::atomic<int>* c) : c_(c) {}
    void OnDone(const Error&) override { c_->fetch_add(1); }

   private:
    std::atomic<int>* c_;
  };
  {
    // The threads join at the end of this block, so every Consume has returned before Shutdown
    // starts.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          Context ctx = WithMetadata({{"tenant", {std::to_string((t + i) % 3)}}});
          b->Consume(ctx, Logs(i % 13 + 1), std::make_shared<CountDone>(&completed));
        }
      });
    }
  }
  EXPECT_OK(b->Shutdown(Context()));
  EXPECT_EQ(completed.load(), kThreads * kPerThread);
  int64_t want = 0;
  for (int i = 0; i < kPerThread; ++i) want += (i % 13 + 1) * kThreads;
  int64_t got = 0;
  for (const auto& s : sink.Sents()) {
    EXPECT_LE(s.items, 80);
    got += s.items;
  }
  EXPECT_EQ(got, want);
}

// With minimum and maximum both 0 each request is sent at once, and the sink keeps the first one
// in flight.
TEST(BatcherTest, FlushBlocksWhenEveryWorkerIsBusy) {
  Sink sink;
  sink.Hold(true);
  auto b = MakeBatcher(Batch(0, 0), sink, 1);
  auto d1 = std::make_shared<DoneRecorder>();
  b->Consume(Context(), Logs(1), d1);  // takes the only worker
  sink.WaitInFlight(1);
  std::atomic<bool> returned{false};
  std::jthread t([&] {
    b->Consume(Context(), Logs(1), std::make_shared<DoneRecorder>());
    returned = true;
  });
  // Gives a wrong early return time to show. A slow thread start cannot fail the test, since the
  // flag is false then too.
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(returned.load()) << "the second flush waits for the worker";
  // Must come before join, or the blocked Consume would never return.
  sink.Hold(false);
  t.join();
  EXPECT_OK(b->Shutdown(Context()));
  EXPECT_EQ(sink.Sents().size(), 2u);
}

// The inner callback runs on the third call only. The success in the middle counts towards the
// three but adds nothing to the message.
TEST(RefCountDoneTest, CombinesErrorsOnce) {
  auto inner = std::make_shared<DoneRecorder>();
  RefCountDone d(inner, 3);
  d.OnDone(NewError("a"));
  d.OnDone(Error());
  EXPECT_EQ(inner->Calls(), 0);
  d.OnDone(NewError("b"));
  EXPECT_EQ(inner->Calls(), 1);
  EXPECT_EQ(inner->Last().Message(), "a; b");
}

}  // namespace
}  // namespace kes::exporterhelper::queuebatch
