/*
 * Exercises the batch ring: the delay before an identifier is handed out, moving and removing
 * identifiers, and draining after Stop. Most tests add an identifier to a fresh Batcher and use
 * HandOutOf to count the takes until it appears. HandOutOf discards the batches it takes, so each
 * call moves the ring on and its result counts from the ring's position at that moment.
 */
#include "collection/processor/tailsamplingprocessor/internal/idbatcher/id_batcher.h"

#include <gtest/gtest.h>

#include <map>

namespace kes::idbatcher {
namespace {

pcommon::TraceID ID(uint8_t b) {
  pcommon::TraceID id;
  id.bytes[15] = b;
  return id;
}

std::unique_ptr<Batcher> Make(uint64_t n) {
  auto b = Batcher::New(n, 4);
  EXPECT_TRUE(b.ok());
  return std::move(b).value();
}

// The number of the hand-out (1-based) that gives the identifier added before the first one.
int HandOutOf(Batcher& b, const pcommon::TraceID& id, int limit) {
  for (int i = 1; i <= limit; ++i) {
    // The returned TakenBatch is a temporary, and every identifier in it other than id is lost to
    // the test.
    if (b.CloseCurrentAndTakeFirstBatch().batch.contains(id)) return i;
  }
  return -1;
}

TEST(Batcher, ZeroBatchesFails) {
  auto b = Batcher::New(0, 10);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(), "invalid number of batches, it must be greater than zero");
}

TEST(Batcher, IdentifierIsHandedOutAfterNPlusOneTicks) {
  for (uint64_t n : {1u, 2u, 30u}) {
    auto b = Make(n);
    EXPECT_EQ(b->AddToCurrentBatch(ID(1)), n);
    // With n = 2 the identifier joins batch 2; the takes hand out batches 0, 1 and 2, so it
    // appears in the third.
    EXPECT_EQ(HandOutOf(*b, ID(1), 100), static_cast<int>(n) + 1) << n;
  }
}

TEST(Batcher, FirstHandOutsAreEmptyWithMore) {
  auto b = Make(3);
  b->AddToCurrentBatch(ID(1));
  for (int i = 0; i < 3; ++i) {
    // The ring's slots start without sets, so the first n takes have nothing to give, yet more
    // stays true because Stop was not called.
    auto t = b->CloseCurrentAndTakeFirstBatch();
    EXPECT_TRUE(t.more);
    EXPECT_TRUE(t.batch.empty());
  }
}

TEST(Batcher, MoveToEarlierBatch) {
  auto b = Make(30);
  const uint64_t at = b->AddToCurrentBatch(ID(1));
  // Not earlier: unchanged.
  EXPECT_EQ(b->MoveToEarlierBatch(ID(1), at, 30), at);
  // With take_id_ = 0, the targets 30 and 31 are not below batch 30, where the identifier already
  // is.
  EXPECT_EQ(b->MoveToEarlierBatch(ID(1), at, 31), at);
  // Five batches from now: handed out by the sixth call.
  EXPECT_EQ(b->MoveToEarlierBatch(ID(1), at, 5), 5u);
  // Takes one to five hand out batches 0 to 4, and the sixth hands out batch 5.
  EXPECT_EQ(HandOutOf(*b, ID(1), 100), 6);

  auto c = Make(30);
  const uint64_t at2 = c->AddToCurrentBatch(ID(2));
  // A distance of 0 targets the very next batch to be handed out.
  EXPECT_EQ(c->MoveToEarlierBatch(ID(2), at2, 0), 0u);
  EXPECT_EQ(HandOutOf(*c, ID(2), 100), 1);
}

TEST(Batcher, RemoveFromBatch) {
  auto b = Make(2);
  const uint64_t at = b->AddToCurrentBatch(ID(1));
  b->RemoveFromBatch(ID(1), at);
  EXPECT_EQ(HandOutOf(*b, ID(1), 5), -1);

  auto c = Make(2);
  const uint64_t at2 = c->AddToCurrentBatch(ID(2));
  // This take moves batch 2 from the filling set into slot 2 % 2 = 0, so the removal below goes
  // through the ring instead of the filling set.
  c->CloseCurrentAndTakeFirstBatch();  // now in slot at2
  c->RemoveFromBatch(ID(2), at2);
  EXPECT_EQ(HandOutOf(*c, ID(2), 5), -1);

  // A batch already handed out: nothing happens (and nothing breaks).
  auto d = Make(1);
  d->AddToCurrentBatch(ID(3));
  d->CloseCurrentAndTakeFirstBatch();
  d->CloseCurrentAndTakeFirstBatch();
  // After two takes take_id_ is 2, so batches 0 and 1 both lie below the ring's range.
  d->RemoveFromBatch(ID(3), 0);
  d->RemoveFromBatch(ID(3), 1);
}

TEST(Batcher, StopDrainsEveryIdentifier) {
  for (uint64_t n : {1u, 30u}) {
    auto b = Make(n);
    std::map<uint8_t, int> handed;  // identifier -> times handed out
    auto take = [&] {
      auto t = b->CloseCurrentAndTakeFirstBatch();
      for (const auto& id : t.batch) ++handed[id.bytes[15]];
      return t.more;
    };
    for (uint8_t i = 0; i < 10; ++i) {
      b->AddToCurrentBatch(ID(i));
      // Takes at i = 0, 3, 6 and 9 spread the identifiers over several batches. With n = 1 some
      // leave before Stop; with n = 30 they all wait for the drain.
      if (i % 3 == 0) take();
    }
    b->Stop();
    int more = 0;
    int calls = 0;
    for (;;) {
      ++calls;
      if (!take()) break;
      ++more;
    }
    // The ring accounts for n takes with more = true, and the filling set for one final take
    // without it, even when those batches are empty.
    EXPECT_EQ(more, static_cast<int>(n));
    EXPECT_EQ(calls, static_cast<int>(n) + 1);
    EXPECT_EQ(handed.size(), 10u) << n;
    for (const auto& [id, times] : handed) EXPECT_EQ(times, 1) << int(id);
    auto after = b->CloseCurrentAndTakeFirstBatch();
    EXPECT_FALSE(after.more);
    EXPECT_TRUE(after.batch.empty());
  }
}

}  // namespace
}  // namespace kes::idbatcher
