/*
 * Checks that pooled writers and readers carry nothing from one user to the next, first on one
 * thread and then under contention. Each test dirties an object with open nesting, settings or an
 * error, returns it, and examines what the next borrow hands out. The threaded test also sends
 * each document from a writer through a reader, so state shared between threads would show up as
 * wrong values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/pdata/internal/json/json.h"

namespace kes::pdata::json {
namespace {

TEST(Pools, ReturnedWritersAndReadersComeBackClean) {
  Stream* s = BorrowStream();
  s->WriteObjectStart();
  s->WriteObjectStart();  // left open on purpose
  s->ReportError(kes::NewError("boom"));
  ReturnStream(s);
  // The free list hands out the object returned last, so with no other thread borrowing, the first
  // round gets the stream dirtied above.
  for (int i = 0; i < 4; ++i) {
    Stream* again = BorrowStream();
    EXPECT_TRUE(again->Buffer().empty());
    EXPECT_FALSE(again->Error());
    again->WriteObjectStart();
    again->WriteObjectField("a");  // no comma: the tracker is fresh
    again->WriteInt32(1);
    again->WriteObjectEnd();
    EXPECT_EQ(again->Buffer(), R"({"a":1})");
    ReturnStream(again);
  }

  Iterator* it = BorrowIterator("x");
  it->SetDisallowUnknownFields(true);
  it->ReadObject();
  ASSERT_TRUE(it->Error());
  for (int i = 0; i < 10; ++i) it->EnterNested();
  ReturnIterator(it);
  for (int i = 0; i < 4; ++i) {
    Iterator* again = BorrowIterator(R"({"k":1})");
    EXPECT_FALSE(again->Error());
    EXPECT_FALSE(again->DisallowUnknownFields());
    EXPECT_EQ(again->Position(), 0u);
    EXPECT_EQ(again->ReadObject(), "k");
    EXPECT_EQ(again->ReadInt32(), 1);
    // The full depth must be available again; the ten levels entered above must not count against
    // it.
    for (int d = 0; d < kMaxNestingDepth; ++d) ASSERT_TRUE(again->EnterNested());
    ReturnIterator(again);
  }
  ReturnStream(nullptr);
  ReturnIterator(nullptr);
}

TEST(Pools, ConcurrentBorrowAndReturn) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRounds; ++i) {
        Stream* s = BorrowStream();
        if (!s->Buffer().empty() || s->Error()) failures++;
        s->WriteObjectStart();
        s->WriteObjectField("thread");
        s->WriteInt32(t);
        s->WriteObjectField("round");
        s->WriteInt64(i);
        s->WriteObjectEnd();
        // Copied because Buffer() refers to the stream's own string, which another thread may
        // reset and overwrite once the stream is returned.
        const std::string doc = s->Buffer();
        // Rounds 0, 7, 14 and so on return a failed writer, which the check after a later borrow
        // would catch.
        if (i % 7 == 0) s->ReportError(kes::NewError("left behind"));
        ReturnStream(s);

        Iterator* it = BorrowIterator(doc);
        if (it->Error()) failures++;
        int32_t thread = -1;
        int64_t round = -1;
        for (std::string_view key = it->ReadObject(); !key.empty(); key = it->ReadObject()) {
          if (key == "thread") {
            thread = it->ReadInt32();
          } else if (key == "round") {
            round = it->ReadInt64();
          } else {
            it->HandleUnknownField(key);
          }
        }
        if (it->Error() || thread != t || round != i) failures++;
        if (i % 5 == 0) it->ReportError("Test", "left behind");
        ReturnIterator(it);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kes::pdata::json
