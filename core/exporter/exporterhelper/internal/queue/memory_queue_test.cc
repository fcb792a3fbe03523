/*
 * Exercises the in-memory store alone first, then as the store beneath an AsyncQueue. In the store
 * tests the test itself plays consumer: it calls Read, then OnDone on the handle it got, and
 * checks Size between the steps. In the AsyncQueue tests consumer threads do the reading, and the
 * callback must finish the request or keep its handle for later. Tests that block use extra
 * threads and join them, or let Shutdown wait for the consumers, before they look at shared
 * results.
 */
#include "core/exporter/exporterhelper/internal/queue/memory_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <random>
#include <set>
#include <thread>

#include "core/client/client.h"
#include "core/exporter/exporterhelper/internal/queue/async_queue.h"
#include "core/exporter/exporterhelper/internal/queue/testutil.h"
#include "tools/testmain/status_matchers.h"

namespace kes::exporterhelper::queue {
namespace {

using testutil::FakeRequest;
using testutil::Items;

Settings MemSettings(request::SizerType sizer, int64_t cap) {
  Settings s;
  s.SizerType = sizer;
  s.Capacity = cap;
  s.NumConsumers = 1;
  return s;
}

// MemoryQueue derives from enable_shared_from_this, so it has to be owned by a shared_ptr before
// shared_from_this can work; a queue on the stack would not do.
std::shared_ptr<MemoryQueue> NewMem(const Settings& s) { return std::make_shared<MemoryQueue>(s); }

TEST(MemoryQueueTest, FullQueueRefusesUntilRoomIsFreed) {
  auto q = NewMem(MemSettings(request::SizerTypeRequests, 10));
  for (int i = 0; i < 10; ++i) ASSERT_OK(q->Offer(Context(), Items(1)));
  EXPECT_EQ(q->Offer(Context(), Items(1)), ErrQueueIsFull());
  EXPECT_EQ(ErrQueueIsFull().Message(), "sending queue is full");
  EXPECT_EQ(q->Size(), 10);
  // Reading takes the request out of the FIFO but leaves its size in the count, so the store is
  // still at 10 of 10 until OnDone brings it to 9.
  ReadResult r = q->Read(Context());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(q->Offer(Context(), Items(1)), ErrQueueIsFull()) << "read but not finished still counts";
  r.done->OnDone(Error());
  EXPECT_EQ(q->Size(), 9);
  EXPECT_OK(q->Offer(Context(), Items(1)));
}

TEST(MemoryQueueTest, SizesOutsideTheBounds) {
  auto q = NewMem(MemSettings(request::SizerTypeItems, 100));
  // 101 items can never fit into 100, so the answer differs from a full queue even though the
  // store is empty; waiting for room would not help.
  EXPECT_EQ(q->Offer(Context(), Items(101)), ErrSizeTooLarge());
  EXPECT_EQ(ErrSizeTooLarge().Message(), "element size too large");
  EXPECT_EQ(q->Offer(Context(), Items(-1)), ErrInvalidSize());
  EXPECT_EQ(ErrInvalidSize().Message(), "invalid element size");
  EXPECT_OK(q->Offer(Context(), Items(0)));
  EXPECT_EQ(q->Size(), 0);
  // Shutdown comes first so that Read on the empty store ends with ok false instead of waiting for
  // a request.
  ASSERT_OK(q->Shutdown(Context()));
  EXPECT_FALSE(q->Read(Context()).ok) << "a request of size 0 is never stored";
}

TEST(MemoryQueueTest, BlockOnOverflowWaitsForRoom) {
  Settings s = MemSettings(request::SizerTypeItems, 10);
  s.BlockOnOverflow = true;
  auto q = NewMem(s);
  ASSERT_OK(q->Offer(Context(), Items(8)));
  std::atomic<bool> offered{false};
  std::jthread t([&] {
    // With 8 of 10 taken, 8 + 5 = 13 does not fit, so this offer blocks its thread until the first
    // request is finished.
    EXPECT_OK(q->Offer(Context(), Items(5)));
    offered = true;
  });
  ReadResult r = q->Read(Context());
  ASSERT_TRUE(r.ok);
  // This holds whether or not the thread has reached Offer yet: the 8 items that were read still
  // count, so the offer cannot have succeeded.
  EXPECT_FALSE(offered.load());
  r.done->OnDone(Error());
  // Joining first makes the two checks below certain, since the offer has then returned and its 5
  // items are the only ones counted.
  t.join();
  EXPECT_TRUE(offered.load());
  EXPECT_EQ(q->Size(), 5);
}

TEST(MemoryQueueTest, BlockOnOverflowEndsWithTheContext) {
  Settings s = MemSettings(request::SizerTypeItems, 10);
  s.BlockOnOverflow = true;
  auto q = NewMem(s);
  ASSERT_OK(q->Offer(Context(), Items(8)));
  auto [ctx, cancel] = WithCancel(Context());
  // The cancel may run before Offer is called or while it waits; both orders must give the same
  // error, so the test needs no synchronisation.
  std::jthread t([&, c = cancel] { c(); });
  EXPECT_EQ(q->Offer(ctx, Items(5)), ErrCanceled());
  EXPECT_EQ(q->Size(), 8);
  // No consumer frees room here, so only the deadline can end the wait. A given-up offer must
  // leave the size at 8, with no part of its 5 items counted.
  auto [dctx, dcancel] = WithTimeout(Context(), std::chrono::milliseconds(1));
  EXPECT_EQ(q->Offer(dctx, Items(5)), ErrDeadlineExceeded());
  EXPECT_EQ(q->Size(), 8);
}

TEST(MemoryQueueTest, WaitForResultReturnsTheOutcome) {
  Settings s = MemSettings(request::SizerTypeRequests, 10);
  s.WaitForResult = true;
  auto q = NewMem(s);
  Error boom = NewError("boom");
  // Offer now blocks until OnDone is called, so reading has to happen on another thread; on a
  // single thread the first Offer would never return.
  std::jthread consumer([&] {
    for (Error e : {boom, Error()}) {
      ReadResult r = q->Read(Context());
      ASSERT_TRUE(r.ok);
      r.done->OnDone(e);
    }
  });
  // The second request is offered only after the first has its outcome, so boom belongs to the
  // first offer and the empty Error to the second.
  EXPECT_EQ(q->Offer(Context(), Items(1)), boom);
  EXPECT_OK(q->Offer(Context(), Items(1)));
  consumer.join();
  EXPECT_EQ(q->Size(), 0);
}

TEST(MemoryQueueTest, WaitForResultEndsWithTheContextButTheRequestStays) {
  Settings s = MemSettings(request::SizerTypeRequests, 10);
  s.WaitForResult = true;
  auto q = NewMem(s);
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(1));
  // Nobody reads yet, so the deadline is what ends the wait. It ends only the caller's wait: the
  // request stays stored and counted until it is read and finished.
  EXPECT_EQ(q->Offer(ctx, Items(1)), ErrDeadlineExceeded());
  ReadResult r = q->Read(Context());
  ASSERT_TRUE(r.ok) << "the request is still processed";
  EXPECT_TRUE(r.ctx.Done()) << "with wait-for-result the caller's context travels with the request";
  r.done->OnDone(Error());
  EXPECT_EQ(q->Size(), 0);
}

TEST(MemoryQueueTest, WithoutWaitForResultTheStoredContextNeverEnds) {
  auto q = NewMem(MemSettings(request::SizerTypeRequests, 10));
  client::Info info;
  info.Metadata = client::NewMetadata({{"tenant", {"t1"}}});
  auto [ctx, cancel] = WithCancel(client::NewContext(Context(), info));
  ASSERT_OK(q->Offer(ctx, Items(1)));
  // The cancel falls between offer and read, so a stored context still tied to the caller's would
  // show up as done below. Values such as the client metadata must survive while cancellation and
  // deadline do not.
  cancel();
  ReadResult r = q->Read(Context());
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.ctx.Done());
  EXPECT_FALSE(r.ctx.Deadline().has_value());
  EXPECT_EQ(client::FromContext(r.ctx).Metadata.Get("tenant"), std::vector<std::string>{"t1"});
  r.done->OnDone(Error());
}

TEST(MemoryQueueTest, OfferAfterShutdownIsRefused) {
  Settings s = MemSettings(request::SizerTypeItems, 10);
  s.BlockOnOverflow = true;
  auto q = NewMem(s);
  ASSERT_OK(q->Offer(Context(), Items(8)));
  std::jthread blocked([&] { EXPECT_EQ(q->Offer(Context(), Items(5)), ErrQueueShutdown()); });
  // Whether the blocked offer is already waiting or not, shutdown refuses it.
  ASSERT_OK(q->Shutdown(Context()));
  blocked.join();
  // One item would fit beside the 8 stored ones, so this refusal comes from the shutdown and not
  // from a lack of room.
  EXPECT_EQ(q->Offer(Context(), Items(1)), ErrQueueShutdown());
  EXPECT_EQ(ErrQueueShutdown().Message(), "sending queue is shut down");
  ReadResult r = q->Read(Context());
  ASSERT_TRUE(r.ok) << "what was stored before is still handed out";
  r.done->OnDone(Error());
  // The one stored request has been handed out, so the stopped store has nothing left and Read
  // ends rather than waits.
  EXPECT_FALSE(q->Read(Context()).ok);
}

TEST(MemoryQueueTest, RefusedOffersReleaseTheirReference) {
  auto rc = std::make_shared<testutil::CountingRefs>();
  Settings s = MemSettings(request::SizerTypeRequests, 1);
  s.ReferenceCounter = rc;
  auto q = NewMem(s);
  auto a = Items(1);
  auto b = Items(1);
  ASSERT_OK(q->Offer(Context(), a));
  // Capacity is one request and a holds it, so b is refused. Its reference must not outlive the
  // refusal, or the request's memory could never be given back.
  EXPECT_EQ(q->Offer(Context(), b), ErrQueueIsFull());
  EXPECT_EQ(rc->Held(*a), 1);
  EXPECT_EQ(rc->Held(*b), 0);
  // The second queue shares the counter with the first, so a reference taken for the zero-size
  // request would raise the same total. The expected 2 is one for a and one for b, the latter
  // already released.
  Settings si = MemSettings(request::SizerTypeItems, 1);
  si.ReferenceCounter = rc;
  EXPECT_OK(NewMem(si)->Offer(Context(), Items(0, "zero")));
  EXPECT_EQ(rc->refs.load(), 2) << "a request of size 0 is not referenced";
}

// A reference model of the store: FIFO order, size accounting and refusals.
TEST(MemoryQueueTest, BehavesLikeTheModel) {
  // The fixed seed repeats the same sequence of operations on each run, so a mismatch can be
  // reproduced.
  std::mt19937 rng(3);
  for (int round = 0; round < 50; ++round) {
    const int64_t cap = static_cast<int64_t>(rng() % 30 + 1);
    auto q = NewMem(MemSettings(request::SizerTypeItems, cap));
    // The model splits requests into those waiting in FIFO order and those read but unfinished.
    // size covers both groups, as Size of the store does.
    std::deque<std::pair<std::string, int64_t>> stored;
    std::vector<std::pair<DonePtr, int64_t>> handed;
    int64_t size = 0;
    for (int op = 0; op < 200; ++op) {
      const int what = static_cast<int>(rng() % 3);
      if (what == 0) {
        // Sizes run from 0 to 11 and capacities from 1 to 30, so small capacities also produce
        // requests that are too large.
        const int64_t n = static_cast<int64_t>(rng() % 12);
        std::string id = std::to_string(op);
        Error err = q->Offer(Context(), Items(n, id));
        // The order of these cases mirrors the store's answers. With capacity 5 and size 3, an
        // offer of 0 succeeds without being stored, 6 is too large, 4 finds the queue full because
        // 7 exceeds 5, and 2 just fits.
        if (n == 0) {
          EXPECT_OK(err);
        } else if (n > cap) {
          EXPECT_EQ(err, ErrSizeTooLarge());
        } else if (size + n > cap) {
          EXPECT_EQ(err, ErrQueueIsFull());
        } else {
          ASSERT_OK(err);
          stored.emplace_back(id, n);
          size += n;
        }
      } else if (what == 1 && !stored.empty()) {
        // Reading only when the model holds a waiting request keeps this single-threaded test from
        // blocking in Read.
        ReadResult r = q->Read(Context());
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(static_cast<FakeRequest&>(*r.req).id, stored.front().first);
        handed.emplace_back(r.done, stored.front().second);
        stored.pop_front();
      } else if (what == 2 && !handed.empty()) {
        // A random handle is finished, so room is freed in a different order from the one in which
        // requests were read. The size drops here and not at the read.
        size_t i = rng() % handed.size();
        handed[i].first->OnDone(Error());
        size -= handed[i].second;
        handed.erase(handed.begin() + static_cast<long>(i));
      }
      ASSERT_EQ(q->Size(), size);
    }
  }
}

TEST(AsyncQueueTest, ShutdownDrainsInOrderFirst) {
  std::mutex mu;
  std::vector<std::string> got;
  auto store = NewMem(MemSettings(request::SizerTypeRequests, 100));
  // A single consumer makes the order of callbacks comparable with the order of offers; with
  // several, the entries in got could interleave.
  auto q = std::make_unique<AsyncQueue>(store, 1, nullptr,
                                        [&](const Context&, const request::RequestPtr& r, const DonePtr& d) {
                                          {
                                            std::lock_guard lk(mu);
                                            got.push_back(static_cast<FakeRequest&>(*r).id);
                                          }
                                          d->OnDone(Error());
                                        });
  // The offers come before Start, so all 20 requests are waiting when the consumer begins and
  // Shutdown has a real backlog to drain.
  for (int i = 0; i < 20; ++i) ASSERT_OK(q->Offer(Context(), Items(1, std::to_string(i))));
  ASSERT_OK(q->Start(Context(), nullptr));
  ASSERT_OK(q->Shutdown(Context()));
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) want.push_back(std::to_string(i));
  // got is read without the lock because Shutdown returned only after the consumer had handled the
  // backlog.
  EXPECT_EQ(got, want);
  EXPECT_EQ(q->Size(), 0);
}

TEST(AsyncQueueTest, AllConsumersRunAtOnce) {
  constexpr int kConsumers = 10;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  auto store = NewMem(MemSettings(request::SizerTypeRequests, 100));
  // The callback is a meeting point: inside reaches 10 only if ten callbacks run at the same time.
  // With fewer consumer threads the test would hang instead of failing a check.
  AsyncQueue q(store, kConsumers, nullptr, [&](const Context&, const request::RequestPtr&, const DonePtr& d) {
    std::unique_lock lk(mu);
    ++inside;
    cv.notify_all();
    // Each consumer holds its request until all of them hold one.
    cv.wait(lk, [&] { return inside >= kConsumers; });
    d->OnDone(Error());
  });
  ASSERT_OK(q.Start(Context(), nullptr));
  for (int i = 0; i < kConsumers; ++i) ASSERT_OK(q.Offer(Context(), Items(1)));
  ASSERT_OK(q.Shutdown(Context()));
  EXPECT_EQ(inside, kConsumers);
}

TEST(AsyncQueueTest, ReferenceIsReleasedWhenTheRequestIsDone) {
  auto rc = std::make_shared<testutil::CountingRefs>();
  Settings s = MemSettings(request::SizerTypeRequests, 10);
  s.ReferenceCounter = rc;
  auto store = NewMem(s);
  std::mutex mu;
  std::vector<DonePtr> kept;
  // Store and queue get the same counter, so Held reflects what both of them take and release for
  // the request.
  AsyncQueue q(store, 1, rc, [&](const Context&, const request::RequestPtr&, const DonePtr& d) {
    std::lock_guard lk(mu);
    kept.push_back(d);  // kept beyond the call, as a batcher does
  });
  ASSERT_OK(q.Start(Context(), nullptr));
  auto r = Items(1);
  ASSERT_OK(q.Offer(Context(), r));
  // Shutdown waits for the callback to return, not for the kept handle to be finished, so it
  // succeeds while the request is still referenced.
  ASSERT_OK(q.Shutdown(Context()));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(rc->Held(*r), 1) << "still referenced while the consumer holds it";
  kept[0]->OnDone(Error());
  EXPECT_EQ(rc->Held(*r), 0);
}

TEST(AsyncQueueTest, ShutdownIsBoundedByItsContext) {
  Settings s = MemSettings(request::SizerTypeRequests, 10);
  s.WaitForResult = true;
  auto store = NewMem(s);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool entered = false;
  auto q = std::make_unique<AsyncQueue>(store, 1, nullptr,
                                        [&](const Context&, const request::RequestPtr&, const DonePtr& d) {
                                          std::unique_lock lk(mu);
                                          entered = true;
                                          cv.notify_all();
                                          // Holds the only consumer inside the callback, so the
                                          // second request stays in the store and Shutdown cannot
                                          // finish in time.
                                          cv.wait(lk, [&] { return release; });
                                          d->OnDone(Error());
                                        });
  ASSERT_OK(q->Start(Context(), nullptr));
  Error first, second;
  std::jthread o1([&] { first = q->Offer(Context(), Items(1, "held")); });
  {
    std::unique_lock lk(mu);
    // Waiting for entered makes sure the consumer holds the first request before the second is
    // offered; otherwise the two could swap roles.
    cv.wait(lk, [&] { return entered; });
  }
  std::jthread o2([&] { second = q->Offer(Context(), Items(1, "waiting")); });
  while (store->Size() < 2) std::this_thread::yield();
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(20));
  // The first request was handed out, so its offer keeps waiting for OnDone; the second was not,
  // so giving up completes it with the deadline error and frees its producer.
  Error err = q->Shutdown(ctx);
  EXPECT_TRUE(errors::Is(err, ErrDeadlineExceeded())) << err.Message();
  o2.join();
  EXPECT_TRUE(errors::Is(second, ErrDeadlineExceeded())) << "the request never handed out is completed";
  {
    std::lock_guard lk(mu);
    release = true;
  }
  // Only now can the callback finish the held request, which lets the first offer return without
  // an error even though Shutdown had already failed.
  cv.notify_all();
  o1.join();
  EXPECT_OK(first);
  q.reset();  // joins the consumer
  // The test keeps its own pointer to the store, so the size can still be checked once the queue
  // around it is gone.
  EXPECT_EQ(store->Size(), 0);
}

TEST(AsyncQueueTest, ManyProducersAndConsumersDeliverEverythingOnce) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 500;
  Settings s = MemSettings(request::SizerTypeItems, 50);
  s.BlockOnOverflow = true;
  auto store = NewMem(s);
  std::mutex mu;
  // A multiset keeps duplicates, so a request delivered twice shows up as a count of 2 instead of
  // vanishing.
  std::multiset<std::string> got;
  AsyncQueue q(store, 4, nullptr, [&](const Context&, const request::RequestPtr& r, const DonePtr& d) {
    {
      std::lock_guard lk(mu);
      got.insert(static_cast<FakeRequest&>(*r).id);
    }
    d->OnDone(Error());
  });
  ASSERT_OK(q.Start(Context(), nullptr));
  {
    // Leaving this scope destroys the jthreads and so joins the producers. Shutdown must come
    // after that, or offers still running would be refused.
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          // Sizes cycle from 1 to 5 against a capacity of 50, so producers can have to wait for
          // room. Producer and loop number together make each id unique, which the 4000 expected
          // deliveries rely on.
          ASSERT_OK(q.Offer(Context(), Items(i % 5 + 1, std::to_string(p) + "/" + std::to_string(i))));
        }
      });
    }
  }
  ASSERT_OK(q.Shutdown(Context()));
  EXPECT_EQ(got.size(), static_cast<size_t>(kProducers * kPerProducer));
  for (const auto& id : got) EXPECT_EQ(got.count(id), 1u);
  EXPECT_EQ(q.Size(), 0);
}

}  // namespace
}  // namespace kes::exporterhelper::queue
