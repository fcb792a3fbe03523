/*
 * Drives the signal requests, their queue encoding and their reference counter through small trees
 * built by testutil. The request tests are written once and run for logs and for traces, each
 * signal supplying an adapter that builds requests and turns them into flat lists of item strings.
 * Such a test takes the flat list first, then calls MergeSplit, then compares what the resulting
 * pieces hold, because merging and splitting move items out of the requests they work on. The two
 * property tests repeat this over seeded random shapes. The remaining tests cover OnError, the
 * encoding and the reference counts directly.
 */
#include "core/exporter/exporterhelper/internal/queuebatch/signal_request.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/client/client.h"
#include "core/consumer/consumererror/consumererror.h"
#include "core/exporter/exporterhelper/internal/queuebatch/testutil.h"
#include "tools/testmain/status_matchers.h"

namespace kes::exporterhelper::queuebatch {
namespace {

using request::RequestPtr;
using request::SizerTypeBytes;
using request::SizerTypeItems;
using Shape = std::vector<std::vector<std::vector<int>>>;

// Adapts the typed tests to one signal.
struct LogsSignal {
  using Req = LogsRequest;
  // The nesting of shape is the tree itself: the outer vector has one entry per resource, the next
  // one per scope, and each int is the length given to one item.
  static RequestPtr Make(const Shape& shape, const std::string& tag = "A") {
    return NewLogsRequest(testutil::MakeLogs(shape, tag));
  }
  static std::vector<std::string> Flat(const RequestPtr& r) {
    // The cast is unchecked, so r must be a request of this signal; a request of the other signal
    // would be undefined behaviour here.
    return testutil::Flatten(static_cast<const Req&>(*r).data());
  }
  // The message is spelled out instead of being read from the traits, so a change to the traits'
  // wording makes the tests fail.
  static std::string TooLarge(int64_t n) {
    return "one log record size is greater than max size, dropping items: " + std::to_string(n);
  }
  static int64_t ResourceCount(const RequestPtr& r) { return static_cast<const Req&>(*r).data().ResourceLogs().Len(); }
};

// Has the same member names as LogsSignal, which is what lets one typed test body compile for both
// signals.
struct TracesSignal {
  using Req = TracesRequest;
  static RequestPtr Make(const Shape& shape, const std::string& tag = "A") {
    return NewTracesRequest(testutil::MakeTraces(shape, tag));
  }
  static std::vector<std::string> Flat(const RequestPtr& r) {
    return testutil::Flatten(static_cast<const Req&>(*r).data());
  }
  static std::string TooLarge(int64_t n) {
    return "one span size is greater than max size, dropping items: " + std::to_string(n);
  }
  static int64_t ResourceCount(const RequestPtr& r) { return static_cast<const Req&>(*r).data().ResourceSpans().Len(); }
};

template <class S>
class SignalRequestTest : public ::testing::Test {};
using Signals = ::testing::Types<LogsSignal, TracesSignal>;
// Instantiates each typed test once per entry of Signals. A further signal needs an adapter with
// the same members and an entry in that list.
TYPED_TEST_SUITE(SignalRequestTest, Signals);

// An n of 0 gives a scope without items, which the property tests below do produce.
std::vector<int> Repeat(int n, int len) { return std::vector<int>(static_cast<size_t>(n), len); }

TYPED_TEST(SignalRequestTest, RefusesOtherSizersAndSignals) {
  using S = TypeParam;
  RequestPtr a = S::Make({{Repeat(3, 10)}});
  RequestPtr b = S::Make({{Repeat(2, 10)}}, "B");
  // The sizer is checked before the other request is looked at, so the error comes with or without
  // one, and b keeps its items.
  for (auto st : {request::SizerTypeRequests, request::SizerType()}) {
    auto res = a->MergeSplit(Context(), 0, st, b);
    EXPECT_TRUE(res.requests.empty());
    EXPECT_EQ(res.err, ErrUnknownSizerType());
    EXPECT_EQ(res.err.Message(), "unknown sizer type");
    res = a->MergeSplit(Context(), 0, st, nullptr);
    EXPECT_EQ(res.err, ErrUnknownSizerType()) << "even without another request";
  }
  // Both branches give a RequestPtr, so a plain conditional compiles for either signal and always
  // picks the opposite one.
  RequestPtr other =
      std::is_same_v<S, LogsSignal> ? TracesSignal::Make({{Repeat(1, 10)}}) : LogsSignal::Make({{Repeat(1, 10)}});
  auto res = a->MergeSplit(Context(), 0, SizerTypeItems, other);
  EXPECT_TRUE(res.requests.empty());
  EXPECT_EQ(res.err.Message(), "invalid input type");
  // The failed cast returns before MergeTo runs, so a refused merge must leave both requests as
  // they were.
  EXPECT_EQ(a->ItemsCount(), 3) << "nothing merged";
  EXPECT_EQ(b->ItemsCount(), 2);
}

TYPED_TEST(SignalRequestTest, MergeWithoutLimitAppendsInOrder) {
  using S = TypeParam;
  RequestPtr a = S::Make({{Repeat(2, 10)}, {Repeat(1, 10)}}, "A");
  RequestPtr b = S::Make({{Repeat(3, 10)}}, "B");
  // Taken before the call, since the merge moves b's resources into a and leaves nothing in b to
  // compare with.
  auto want = S::Flat(a);
  auto fb = S::Flat(b);
  want.insert(want.end(), fb.begin(), fb.end());
  // A max_size of 0 means no limit: MergeSplit returns right after merging, with the receiver
  // itself as the only request.
  auto res = a->MergeSplit(Context(), 0, SizerTypeItems, b);
  ASSERT_OK(res.err);
  ASSERT_EQ(res.requests.size(), 1u);
  EXPECT_EQ(res.requests[0], a);
  EXPECT_EQ(S::Flat(a), want);
  EXPECT_EQ(S::ResourceCount(a), 3) << "resources are appended as they are";
  EXPECT_EQ(b->ItemsCount(), 0);
  EXPECT_EQ(S::ResourceCount(b), 0);
  // The merge also carries the cached sizes over: b had 3 items and drops to 0, while a goes from
  // 3 to 6 without being measured again.
  EXPECT_EQ(static_cast<const typename S::Req&>(*b).cached_size(), 0);
  EXPECT_EQ(static_cast<const typename S::Req&>(*a).cached_size(), 6);
}

TYPED_TEST(SignalRequestTest, SplitByItems) {
  using S = TypeParam;
  struct Case {
    std::string name;
    Shape shape;
    int64_t max;
    std::vector<int64_t> want;
  };
  // In the "scopes" case, three scopes of 3 with a maximum of 4, the first piece takes scope 0
  // whole and 1 item of scope 1. The second takes the other 2 of scope 1 and 2 of scope 2, and 1
  // item remains.
  const std::vector<Case> cases = {
      {"25 records by 10", {{Repeat(25, 10)}}, 10, {10, 10, 5}},
      {"fits", {{Repeat(7, 10)}}, 10, {7}},
      {"exact multiple", {{Repeat(20, 10)}}, 10, {10, 10}},
      {"two resources of 6", {{Repeat(6, 10)}, {Repeat(6, 10)}}, 10, {10, 2}},
      {"scopes", {{Repeat(3, 10), Repeat(3, 10), Repeat(3, 10)}}, 4, {4, 4, 1}},
      {"max 1", {{Repeat(3, 10)}, {Repeat(1, 10)}}, 1, {1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestPtr r = S::Make(c.shape);
    // The split shrinks r in place, so the expected order has to be recorded first.
    auto want_flat = S::Flat(r);
    auto res = r->MergeSplit(Context(), c.max, SizerTypeItems, nullptr);
    ASSERT_OK(res.err);
    ASSERT_EQ(res.requests.size(), c.want.size());
    std::vector<std::string> got_flat;
    for (size_t i = 0; i < res.requests.size(); ++i) {
      EXPECT_EQ(res.requests[i]->ItemsCount(), c.want[i]) << i;
      auto f = S::Flat(res.requests[i]);
      got_flat.insert(got_flat.end(), f.begin(), f.end());
    }
    // Split cuts new requests off the front until the remainder fits, then returns the remainder
    // as the original object.
    EXPECT_EQ(res.requests.back(), r) << "the split request itself comes last";
    EXPECT_EQ(got_flat, want_flat) << "every item once, in order, under its own resource and scope";
  }
}

TYPED_TEST(SignalRequestTest, TwoResourcesOfSixCutTheSecond) {
  using S = TypeParam;
  RequestPtr r = S::Make({{Repeat(6, 10)}, {Repeat(6, 10)}});
  auto res = r->MergeSplit(Context(), 10, SizerTypeItems, nullptr);
  ASSERT_EQ(res.requests.size(), 2u);
  // The first resource fits whole and uses 6 of the 10, so 4 items are cut from the second,
  // numbered 0 to 3. The piece gets its own copy of the second resource's header, hence two
  // resources here and one in the remainder, which starts at item 4.
  EXPECT_EQ(S::ResourceCount(res.requests[0]), 2);
  auto first = S::Flat(res.requests[0]);
  EXPECT_EQ(first.front().substr(0, 3), "A0/");
  EXPECT_EQ(first.back().substr(0, 3), "A1/");
  EXPECT_EQ(first.back().substr(first.back().rfind('.') + 1), "3");
  EXPECT_EQ(S::ResourceCount(res.requests[1]), 1);
  EXPECT_EQ(S::Flat(res.requests[1]).front().substr(S::Flat(res.requests[1]).front().rfind('.') + 1), "4");
}

TYPED_TEST(SignalRequestTest, BatchOfSixtyAndTwoHundred) {
  using S = TypeParam;
  RequestPtr batch = S::Make({{Repeat(60, 10)}}, "A");
  RequestPtr next = S::Make({{Repeat(200, 10)}}, "B");
  // The merge comes before the split: 60 and 200 make 260, cut into 150 and 110. The first piece
  // holds all 60 items of A and 90 of B, so the signal changes from A to B at index 60.
  auto res = batch->MergeSplit(Context(), 150, SizerTypeItems, next);
  ASSERT_OK(res.err);
  ASSERT_EQ(res.requests.size(), 2u);
  EXPECT_EQ(res.requests[0]->ItemsCount(), 150);
  EXPECT_EQ(res.requests[1]->ItemsCount(), 110);
  EXPECT_EQ(S::Flat(res.requests[0])[59].substr(0, 2), "A0");
  EXPECT_EQ(S::Flat(res.requests[0])[60].substr(0, 2), "B0");
}

TYPED_TEST(SignalRequestTest, AllItemsTooLargeGivesNothing) {
  using S = TypeParam;
  RequestPtr r = S::Make({{Repeat(4, 300)}});
  // The first extraction yields no items, which triggers Prune. It removes all 4, and the emptied
  // request is not returned, so the error is the only result.
  auto res = r->MergeSplit(Context(), 200, SizerTypeBytes, nullptr);
  EXPECT_TRUE(res.requests.empty());
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err.Message(), S::TooLarge(4));
}

// Only the items that cannot fit even alone are dropped; the ones behind them are still sent.
TYPED_TEST(SignalRequestTest, DropsOnlyItemsThatCannotFitAlone) {
  using S = TypeParam;
  // Flat indexes 0 and 3 (400) and 6 (500) exceed the limit of 200 alone. The oversized item at
  // the very front makes the first extraction come back empty, and the pruning that follows covers
  // the whole tree at once.
  RequestPtr r = S::Make({{{400, 30, 30, 400, 30}}, {{30, 500}}});
  auto all = S::Flat(r);
  auto res = r->MergeSplit(Context(), 200, SizerTypeBytes, nullptr);
  ASSERT_TRUE(res.err);
  // An error and requests can come together: the error counts the dropped items while the requests
  // still hold the others, so a caller has to handle both.
  EXPECT_EQ(res.err.Message(), S::TooLarge(3));
  std::vector<std::string> got;
  for (const auto& p : res.requests) {
    EXPECT_LE(p->BytesSize(), 200);
    auto f = S::Flat(p);
    got.insert(got.end(), f.begin(), f.end());
  }
  EXPECT_EQ(got, (std::vector<std::string>{all[1], all[2], all[4], all[5]}));
}

// A resource whose own attributes leave no room for any item: all its items are dropped, the
// other resources' items are kept.
TYPED_TEST(SignalRequestTest, OversizedResourceDropsItsItemsOnly) {
  using S = TypeParam;
  // The items are small enough; only the header added below makes the first two impossible to
  // send.
  RequestPtr r = S::Make({{Repeat(2, 20)}, {Repeat(3, 20)}});
  // Make the first resource's attributes alone larger than the limit.
  if constexpr (std::is_same_v<S, LogsSignal>) {
    // data() gives a const handle, yet the edit reaches the request's own tree. It has to happen
    // before MergeSplit, which caches the size at its first measurement.
    static_cast<LogsRequest&>(*r).data().ResourceLogs().At(0).Resource().Attributes().PutStr("big",
                                                                                             std::string(300, 'b'));
  } else {
    static_cast<TracesRequest&>(*r).data().ResourceSpans().At(0).Resource().Attributes().PutStr("big",
                                                                                                std::string(300, 'b'));
  }
  auto res = r->MergeSplit(Context(), 200, SizerTypeBytes, nullptr);
  ASSERT_TRUE(res.err);
  // The header alone takes over 300 of the 200 allowed, so the capacity left for scopes is
  // negative and Prune drops both items of that resource.
  EXPECT_EQ(res.err.Message(), S::TooLarge(2));
  int64_t items = 0;
  for (const auto& p : res.requests) {
    EXPECT_LE(p->BytesSize(), 200);
    items += p->ItemsCount();
  }
  EXPECT_EQ(items, 3);
}

// The size of a one-item request holding only that item with its resource and scope.
template <class S>
int64_t AloneSize(const RequestPtr& r, size_t index) {
  RequestPtr copy;
  if constexpr (std::is_same_v<S, LogsSignal>) {
    plog::Logs ld = plog::NewLogs();
    // Works on a copy, because the RemoveIf calls below would otherwise strip the request under
    // test.
    static_cast<const LogsRequest&>(*r).data().CopyTo(ld);
    size_t k = 0;
    ld.ResourceLogs().RemoveIf([&](const plog::ResourceLogs& rl) {
      rl.ScopeLogs().RemoveIf([&](const plog::ScopeLogs& sl) {
        // The counter k runs on across scopes and resources, so index means the item's position in
        // the whole tree, the same position it has in the flat list.
        sl.LogRecords().RemoveIf([&](const plog::LogRecord&) { return k++ != index; });
        // Emptied scopes and resources are removed too; otherwise their headers would add to the
        // measured size.
        return sl.LogRecords().Len() == 0;
      });
      return rl.ScopeLogs().Len() == 0;
    });
    copy = NewLogsRequest(ld);
  } else {
    ptrace::Traces td = ptrace::NewTraces();
    static_cast<const TracesRequest&>(*r).data().CopyTo(td);
    size_t k = 0;
    td.ResourceSpans().RemoveIf([&](const ptrace::ResourceSpans& rs) {
      rs.ScopeSpans().RemoveIf([&](const ptrace::ScopeSpans& ss) {
        ss.Spans().RemoveIf([&](const ptrace::Span&) { return k++ != index; });
        return ss.Spans().Len() == 0;
      });
      return rs.ScopeSpans().Len() == 0;
    });
    copy = NewTracesRequest(td);
  }
  return copy->BytesSize();
}

// Random trees, random limits: every piece within the limit, items conserved in order except
// exactly those that alone exceed the limit, and the running size of the rest exact.
TYPED_TEST(SignalRequestTest, SplitPropertyByBytes) {
  using S = TypeParam;
  // The fixed seed gives the same trees and limits in each run, so a failing round can be
  // reproduced by its number.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    Shape shape(static_cast<size_t>(rng() % 4 + 1));
    for (auto& res : shape) {
      res.resize(rng() % 3 + 1);
      for (auto& scope : res) {
        scope.resize(rng() % 6);
        // Roughly one item in ten is long, 150 to 349, and the others are 8 to 67. With limits
        // from 60 to 459, rounds with and without oversized items both occur.
        for (auto& len : scope) len = static_cast<int>(rng() % 10 == 0 ? 150 + rng() % 200 : 8 + rng() % 60);
      }
    }
    RequestPtr r = S::Make(shape);
    const int64_t max = static_cast<int64_t>(60 + rng() % 400);
    auto all = S::Flat(r);
    std::vector<std::string> expected;
    int64_t too_large = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      // Decides which items must be dropped by measuring one-item requests, independently of the
      // capacity arithmetic in Prune. This has to precede the split, which empties r.
      if (AloneSize<S>(r, i) > max) {
        ++too_large;
      } else {
        expected.push_back(all[i]);
      }
    }
    const bool fits = r->BytesSize() <= max;
    auto res = r->MergeSplit(Context(), max, SizerTypeBytes, nullptr);
    SCOPED_TRACE("round " + std::to_string(round) + " max " + std::to_string(max));
    // A request already within the limit comes back whole, without pruning, so scopes without
    // items may still be in it.
    if (fits) {
      ASSERT_EQ(res.requests.size(), 1u);
      EXPECT_OK(res.err);
      continue;
    }
    if (too_large > 0) {
      EXPECT_EQ(res.err.Message(), S::TooLarge(too_large));
    } else {
      EXPECT_OK(res.err) << res.err.Message();
    }
    std::vector<std::string> got;
    for (const auto& p : res.requests) {
      EXPECT_LE(p->BytesSize(), max);
      // The remainder is exempt: when nothing was pruned, Split returns it without looking for
      // items, and it may consist of empty scopes only.
      if (p != r) {
        EXPECT_GT(p->ItemsCount(), 0) << "a cut piece always holds items";
      }
      auto f = S::Flat(p);
      got.insert(got.end(), f.begin(), f.end());
    }
    EXPECT_EQ(got, expected);
    if (!res.requests.empty() && res.requests.back() == r) {
      const auto& last = static_cast<const typename S::Req&>(*r);
      // Split lowers the cached size by what each extraction removed, while BytesSize measures the
      // data again. Equality shows that no error builds up over the cuts.
      if (last.cached_size() >= 0) {
        EXPECT_EQ(last.cached_size(), r->BytesSize()) << "running size is exact";
      }
    }
  }
}

// Merging several requests in a row and splitting by items: every piece but the last is full.
TYPED_TEST(SignalRequestTest, MergeSplitPropertyByItems) {
  using S = TypeParam;
  std::mt19937 rng(11);
  for (int round = 0; round < 100; ++round) {
    const int64_t max = static_cast<int64_t>(rng() % 20 + 1);
    RequestPtr batch = S::Make({{Repeat(static_cast<int>(rng() % 15), 10)}}, "A");
    std::vector<std::string> want = S::Flat(batch);
    RequestPtr next =
        S::Make({{Repeat(static_cast<int>(rng() % 40), 10), Repeat(static_cast<int>(rng() % 5), 10)}}, "B");
    auto fn = S::Flat(next);
    want.insert(want.end(), fn.begin(), fn.end());
    auto res = batch->MergeSplit(Context(), max, SizerTypeItems, next);
    ASSERT_OK(res.err);
    std::vector<std::string> got;
    for (size_t i = 0; i < res.requests.size(); ++i) {
      if (i + 1 < res.requests.size()) {
        // By item count a single item always fits, since max is at least 1, so a cut can fill each
        // piece exactly. Only the remainder may be smaller, even empty when both inputs had no
        // items.
        EXPECT_EQ(res.requests[i]->ItemsCount(), max);
      } else {
        EXPECT_LE(res.requests[i]->ItemsCount(), max);
      }
      auto f = S::Flat(res.requests[i]);
      got.insert(got.end(), f.begin(), f.end());
    }
    EXPECT_EQ(got, want);
  }
}

TYPED_TEST(SignalRequestTest, SizesAreMeasuredAfresh) {
  using S = TypeParam;
  RequestPtr r = S::Make({{Repeat(5, 40)}});
  EXPECT_EQ(r->ItemsCount(), 5);
  const int64_t bytes = r->BytesSize();
  // The 200 bytes of content are only a lower bound, as the encoding adds tags, lengths and
  // headers.
  EXPECT_GT(bytes, 5 * 40);
  auto res = r->MergeSplit(Context(), 2, SizerTypeItems, nullptr);
  ASSERT_EQ(res.requests.size(), 3u);
  // Five items by 2 give 2, 2 and 1. r is the remainder, and both counts are computed from its
  // current data, not from the cached size.
  EXPECT_EQ(r->ItemsCount(), 1);
  EXPECT_LT(r->BytesSize(), bytes);
}

TEST(OnErrorTest, KeepsOnlyTheRefusedData) {
  RequestPtr r = NewLogsRequest(testutil::MakeFlatLogs(10));
  // ErrorHandler is a separate base of the request, not reachable through RequestPtr, hence the
  // cast. The pointer does not own anything, so r must outlive h.
  auto* h = dynamic_cast<request::ErrorHandler*>(r.get());
  ASSERT_NE(h, nullptr);
  Error retry = consumererror::NewLogs(NewError("partial"), testutil::MakeFlatLogs(3));
  // The carried logs are found through the wrapping error, and a new request is made from those 3
  // records; r itself is not changed.
  RequestPtr left = h->OnError(Wrap(retry, "export failed"));
  ASSERT_NE(left, r);
  EXPECT_EQ(left->ItemsCount(), 3);
  // Without data to retry, OnError returns the same object, which is why pointers are compared
  // here.
  EXPECT_EQ(h->OnError(NewError("plain")), r);
  EXPECT_EQ(h->OnError(consumererror::NewTraces(NewError("other"), testutil::MakeFlatTraces(2))), r)
      << "an error of another signal keeps the whole request";

  RequestPtr t = NewTracesRequest(testutil::MakeFlatTraces(4));
  auto* th = dynamic_cast<request::ErrorHandler*>(t.get());
  EXPECT_EQ(th->OnError(consumererror::NewTraces(NewError("x"), testutil::MakeFlatTraces(2)))->ItemsCount(), 2);
}

TEST(EncodingTest, RoundTripKeepsContext) {
  LogsEncoding enc;
  client::Info info;
  info.Metadata = client::NewMetadata({{"tenant", {"a", "b"}}});
  Context ctx = client::NewContext(Context(), info);
  RequestPtr r = NewLogsRequest(testutil::MakeFlatLogs(3));
  // The context is encoded along with the data, so metadata set by the client survives storage in
  // the queue.
  auto bytes = enc.Marshal(ctx, *r);
  ASSERT_OK(bytes);
  auto back = enc.Unmarshal(*bytes);
  ASSERT_OK(back) << back.error().Message();
  EXPECT_EQ(testutil::Flatten(static_cast<const LogsRequest&>(*back->req).data()),
            testutil::Flatten(static_cast<const LogsRequest&>(*r).data()));
  EXPECT_EQ(client::FromContext(back->ctx).Metadata.Get("tenant"), (std::vector<std::string>{"a", "b"}));

  // Marshal checks the request's type first and returns an error instead of encoding another
  // signal's data.
  EXPECT_FALSE(enc.Marshal(ctx, *NewTracesRequest(testutil::MakeFlatTraces(1))).ok());
}

TEST(EncodingTest, PlainExportRequestIsAccepted) {
  TracesEncoding enc;
  ptrace::Traces td = testutil::MakeFlatTraces(2);
  auto plain = ptrace::ProtoMarshaler().MarshalTraces(td);
  ASSERT_OK(plain);
  // The bytes are not the versioned container, so Unmarshal falls back to the plain decoder. That
  // format has no context, and the background context used instead has no metadata.
  auto back = enc.Unmarshal(*plain);
  ASSERT_OK(back) << back.error().Message();
  EXPECT_EQ(back->req->ItemsCount(), 2);
  EXPECT_TRUE(client::FromContext(back->ctx).Metadata.Keys().empty());
}

TEST(EncodingTest, BrokenRecordFails) {
  LogsEncoding enc;
  std::string bytes = *enc.Marshal(Context(), *NewLogsRequest(testutil::MakeFlatLogs(2)));
  // Unmarshal either returns the container's error at once or, for a wrong format, tries the plain
  // decoder and returns its error. Only failure is asserted, so the test does not depend on which
  // path the cut record takes.
  bytes.resize(bytes.size() - 3);
  EXPECT_FALSE(enc.Unmarshal(bytes).ok());
  EXPECT_FALSE(enc.Unmarshal(std::string("\x0a\xff\xff", 3)).ok());
}

TEST(ReferenceCounterTest, RefAndUnrefTheData) {
  LogsReferenceCounter rc;
  RequestPtr r = NewLogsRequest(testutil::MakeFlatLogs(1));
  // A reference to the request's own data, so the counts read below are those the counter changes.
  // Each Ref needs a matching Unref to return to the initial 1.
  const auto& ld = static_cast<const LogsRequest&>(*r).data();
  EXPECT_EQ(ld.state()->refs(), 1);
  rc.Ref(*r);
  EXPECT_EQ(ld.state()->refs(), 2);
  rc.Unref(*r);
  EXPECT_EQ(ld.state()->refs(), 1);
  rc.Ref(*NewTracesRequest(testutil::MakeFlatTraces(1)));  // another signal: ignored
  EXPECT_EQ(ld.state()->refs(), 1);
}

}  // namespace
}  // namespace kes::exporterhelper::queuebatch
