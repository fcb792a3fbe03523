/*
 * Runs the same checks for all four signals through one typed suite, with recording consumers in
 * place of real ones. A Recorder keeps a handle to each batch it is given, notes whether it was
 * read-only and, if it mutates, adds an item; a CallLog shared by several recorders keeps the
 * order of calls. Tests then compare the handles' underlying objects with the input to tell the
 * batch itself from a copy, and use item counts to see who changed what. The last two tests cover
 * the profiles dictionary and concurrent callers.
 */
#include "core/internal/fanoutconsumer/fanoutconsumer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/consumer/consumererror/consumererror.h"
#include "core/consumer/signal.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"
#include "tools/testmain/status_matchers.h"

namespace kes::fanoutconsumer {
namespace {

// Call order across several recorders, which each recorder's own list cannot show; the lock allows
// calls from several threads.
struct CallLog {
  std::mutex mu;
  std::vector<std::string> order;
  void Add(const std::string& n) {
    std::lock_guard lock(mu);
    order.push_back(n);
  }
};

// Adds one item (span, data point, log record, sample).
void AddItem(const ptrace::Traces& td) {
  td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty();
}
void AddItem(const pmetric::Metrics& md) {
  md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty().SetEmptyGauge()
      .DataPoints().AppendEmpty();
}
void AddItem(const plog::Logs& ld) {
  ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
}
void AddItem(const pprofile::Profiles& pd) {
  pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty().Samples().AppendEmpty();
}

template <class Data>
Data OneItem() {
  Data d = consumer::SignalTraits<Data>::New();
  // A const handle does not protect the data: AddItem changes the batch through one.
  AddItem(d);
  return d;
}

template <class Data>
int64_t ItemCount(const Data& d) {
  return consumer::SignalTraits<Data>::ItemCount(d);
}

// Records what it was given; a mutating one really changes its data (adds one item).
template <class Data>
class Recorder final : public consumer::ConsumerOf<Data, Recorder<Data>> {
 public:
  // A null log is allowed and skips the order; err is returned from each call after the batch has
  // been recorded and changed.
  Recorder(std::string name, bool mutates, CallLog* log, Error err = Error())
      : name_(std::move(name)), mutates_(mutates), log_(log), err_(std::move(err)) {}
  consumer::Capabilities Capabilities() const override { return {mutates_}; }
  Error ConsumeData(const Context&, const Data& d) {
    if (log_) log_->Add(name_);
    std::lock_guard lock(mu_);
    // The stored handle shares the batch, so the item added below shows in it too.
    received.push_back(d);
    // Read at the time of the call, since the batch can be marked later through another handle.
    read_only_at_call.push_back(d.IsReadOnly());
    if (mutates_) AddItem(d);
    return err_;
  }

  // Guards both lists during calls; tests read them without it once the calls are done.
  std::mutex mu_;
  std::vector<Data> received;
  std::vector<bool> read_only_at_call;

 private:
  std::string name_;
  bool mutates_;
  CallLog* log_;
  Error err_;
};

// Left undefined for other types: the four specialisations lead typed tests to the public
// functions rather than to the internal template.
template <class Data>
std::shared_ptr<typename consumer::SignalTraits<Data>::Consumer> New(
    std::vector<std::shared_ptr<typename consumer::SignalTraits<Data>::Consumer>> consumers);
template <>
std::shared_ptr<consumer::Traces> New<ptrace::Traces>(std::vector<std::shared_ptr<consumer::Traces>> consumers) {
  return NewTraces(std::move(consumers));
}
template <>
std::shared_ptr<consumer::Metrics> New<pmetric::Metrics>(std::vector<std::shared_ptr<consumer::Metrics>> consumers) {
  return NewMetrics(std::move(consumers));
}
template <>
std::shared_ptr<consumer::Logs> New<plog::Logs>(std::vector<std::shared_ptr<consumer::Logs>> consumers) {
  return NewLogs(std::move(consumers));
}
template <>
std::shared_ptr<xconsumer::Profiles> New<pprofile::Profiles>(
    std::vector<std::shared_ptr<xconsumer::Profiles>> consumers) {
  return NewProfiles(std::move(consumers));
}

template <class Data>
class FanOutTest : public ::testing::Test {
 protected:
  using Traits = consumer::SignalTraits<Data>;
  using Rec = Recorder<Data>;
  using ConsumerPtr = std::shared_ptr<typename Traits::Consumer>;
  static Error Consume(const ConsumerPtr& c, const Data& d) { return Traits::Consume(*c, Context(), d); }
};
using Signals = ::testing::Types<ptrace::Traces, pmetric::Metrics, plog::Logs, pprofile::Profiles>;
TYPED_TEST_SUITE(FanOutTest, Signals);

TYPED_TEST(FanOutTest, LoneReadOnlyConsumerIsReturnedItself) {
  using Rec = typename TestFixture::Rec;
  auto c = std::make_shared<Rec>("a", false, nullptr);
  EXPECT_EQ(New<TypeParam>({c}), c);
  auto m = std::make_shared<Rec>("m", true, nullptr);
  EXPECT_NE(New<TypeParam>({m}), m);
}

TYPED_TEST(FanOutTest, EmptyFanOutDoesNothing) {
  auto f = New<TypeParam>({});
  EXPECT_FALSE(f->Capabilities().MutatesData);
  // An Error is true on failure, so this expects success from a call that reaches nobody.
  EXPECT_FALSE(this->Consume(f, OneItem<TypeParam>()));
}

// Who gets the batch itself, who gets a copy, in which order, and whether the batch ends up
// read-only.
TYPED_TEST(FanOutTest, OwnershipTable) {
  using Rec = typename TestFixture::Rec;
  struct Spec {
    std::string name;
    bool mutates;
  };
  // One row: the consumers as given, the calls expected and the state of the batch afterwards.
  // caps_mutates is false whenever a reader is present, as mutating consumers then get copies.
  struct Case {
    std::string title;
    std::vector<Spec> consumers;
    bool input_read_only;
    std::vector<std::string> call_order;
    std::vector<std::string> get_original;  // the others get copies
    bool read_only_after;
    bool caps_mutates;
  };
  // In "two mutating", a works on a copy and b, the last, on the batch. With the lone reader r
  // added, both get copies and the batch stays unmarked; a second reader is what gets it marked.
  const std::vector<Case> cases = {
      {"one mutating, writable", {{"m", true}}, false, {"m"}, {"m"}, false, true},
      {"one mutating, read-only input", {{"m", true}}, true, {"m"}, {}, true, true},
      {"two read-only", {{"a", false}, {"b", false}}, false, {"a", "b"}, {"a", "b"}, true, false},
      {"two mutating", {{"a", true}, {"b", true}}, false, {"a", "b"}, {"b"}, false, true},
      {"two mutating, read-only input", {{"a", true}, {"b", true}}, true, {"a", "b"}, {}, true, true},
      {"one read-only and two mutating",
       {{"r", false}, {"a", true}, {"b", true}},
       false,
       {"a", "b", "r"},
       {"r"},
       false,
       false},
      {"mutating, read-only, mutating",
       {{"A", true}, {"B", false}, {"C", true}},
       false,
       {"A", "C", "B"},
       {"B"},
       false,
       false},
      {"two read-only and a mutating",
       {{"r1", false}, {"m", true}, {"r2", false}},
       false,
       {"m", "r1", "r2"},
       {"r1", "r2"},
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    CallLog log;
    std::vector<typename TestFixture::ConsumerPtr> list;
    std::map<std::string, std::shared_ptr<Rec>> by_name;
    for (const auto& s : c.consumers) {
      auto r = std::make_shared<Rec>(s.name, s.mutates, &log);
      by_name[s.name] = r;
      list.push_back(r);
    }
    auto f = New<TypeParam>(list);
    EXPECT_EQ(f->Capabilities().MutatesData, c.caps_mutates);
    TypeParam d = OneItem<TypeParam>();
    if (c.input_read_only) d.MarkReadOnly();
    ASSERT_FALSE(this->Consume(f, d));
    EXPECT_EQ(log.order, c.call_order);
    EXPECT_EQ(d.IsReadOnly(), c.read_only_after);
    for (const auto& [name, r] : by_name) {
      ASSERT_EQ(r->received.size(), 1u) << name;
      // The same underlying object means the batch itself; equal contents would not tell a copy
      // from it.
      bool original = r->received[0].orig() == d.orig();
      bool want = std::find(c.get_original.begin(), c.get_original.end(), name) != c.get_original.end();
      EXPECT_EQ(original, want) << name;
      if (!original) {
        // A copy is writable, made from the batch before anybody changed it.
        EXPECT_FALSE(r->read_only_at_call[0]) << name;
        // One item from the batch and one of its own: a copy made after another consumer's change
        // would hold three.
        EXPECT_EQ(ItemCount(r->received[0]), 2) << name;
      }
    }
    // The batch was changed only by a mutating consumer that received it itself.
    bool changed = false;
    for (const auto& s : c.consumers) {
      if (s.mutates && std::find(c.get_original.begin(), c.get_original.end(), s.name) != c.get_original.end())
        changed = true;
    }
    EXPECT_EQ(ItemCount(d), changed ? 2 : 1);
  }
}

TYPED_TEST(FanOutTest, LoneReadOnlyConsumerGetsBatchUnmarked) {
  CallLog log;
  auto r = std::make_shared<typename TestFixture::Rec>("r", false, &log);
  TypeParam d = OneItem<TypeParam>();
  // New returns the recorder itself, so no fan-out runs that could mark the batch.
  ASSERT_FALSE(this->Consume(New<TypeParam>({r}), d));
  EXPECT_EQ(r->received[0].orig(), d.orig());
  EXPECT_FALSE(d.IsReadOnly());
}

TYPED_TEST(FanOutTest, ErrorsAreJoinedAndEveryConsumerIsCalled) {
  using Rec = typename TestFixture::Rec;
  CallLog log;
  Error e1 = NewError("first failed");
  Error e2 = consumererror::NewPermanent(NewError("second failed"));
  auto a = std::make_shared<Rec>("a", true, &log, e1);
  auto b = std::make_shared<Rec>("b", false, &log);
  auto c = std::make_shared<Rec>("c", false, &log, e2);

  // Here a fails and b succeeds: a single failure comes back as it is, not as a joined error.
  Error one = this->Consume(New<TypeParam>({a, b}), OneItem<TypeParam>());
  EXPECT_EQ(one, e1);

  log.order.clear();
  Error both = this->Consume(New<TypeParam>({a, b, c}), OneItem<TypeParam>());
  EXPECT_EQ(log.order, (std::vector<std::string>{"a", "b", "c"}));
  // b succeeded between the two and leaves no gap in the text.
  EXPECT_EQ(both.Message(), "first failed; Permanent error: second failed");
  // One permanent error among those joined is enough for the whole to count as permanent.
  EXPECT_TRUE(consumererror::IsPermanent(both));
  EXPECT_TRUE(errors::Is(both, e1));
  EXPECT_TRUE(errors::Is(both, e2));
}

using TracesRecorder = Recorder<ptrace::Traces>;

ptrace::Traces OneSpan() { return OneItem<ptrace::Traces>(); }

TEST(FanOutProfilesTest, CopiesCarryTheDictionary) {
  using ProfilesRecorder = Recorder<pprofile::Profiles>;
  CallLog log;
  auto m = std::make_shared<ProfilesRecorder>("m", true, &log);
  auto r = std::make_shared<ProfilesRecorder>("r", false, &log);
  pprofile::Profiles pd = pprofile::NewProfiles();
  pd.Dictionary().StringTable().Append(std::string(""), std::string("main"));
  // r is listed first, yet m is called first because it changes data.
  ASSERT_OK(NewProfiles({r, m})->ConsumeProfiles(Context(), pd));
  EXPECT_EQ(log.order, (std::vector<std::string>{"m", "r"}));
  ASSERT_NE(m->received[0].orig(), pd.orig());
  auto copied = m->received[0].Dictionary().StringTable();
  // If the copy shared its string table with pd, this entry would show up there as well.
  copied.Append(std::string("added"));
  ASSERT_EQ(copied.Len(), 3);
  EXPECT_EQ(std::string(copied.At(1)), "main");
  EXPECT_EQ(pd.Dictionary().StringTable().Len(), 2);
  EXPECT_EQ(r->received[0].orig(), pd.orig());
  EXPECT_FALSE(pd.IsReadOnly());
}

// Many callers at once, each with its own batch and with one shared read-only batch.
TEST(FanOutConcurrencyTest, ConcurrentCallers) {
  auto m1 = std::make_shared<TracesRecorder>("m1", true, nullptr);
  auto m2 = std::make_shared<TracesRecorder>("m2", true, nullptr);
  auto r1 = std::make_shared<TracesRecorder>("r1", false, nullptr);
  auto r2 = std::make_shared<TracesRecorder>("r2", false, nullptr);
  // With readers present both m1 and m2 get copies, and each writable batch is marked for the two
  // readers.
  auto f = NewTraces({m1, r1, m2, r2});
  ptrace::Traces shared = OneSpan();
  shared.MarkReadOnly();
  constexpr int kThreads = 8;
  constexpr int kCalls = 50;
  {
    // The threads join at the end of this block, so the lists below are read after the last call.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          // Half of each thread's calls use a new batch and half the shared one; adding t makes
          // neighbouring threads alternate.
          if ((i + t) % 2 == 0) {
            EXPECT_OK(f->ConsumeTraces(Context(), OneSpan()));
          } else {
            EXPECT_OK(f->ConsumeTraces(Context(), shared));
          }
        }
      });
    }
  }
  EXPECT_EQ(m1->received.size(), static_cast<size_t>(kThreads * kCalls));
  EXPECT_EQ(r2->received.size(), static_cast<size_t>(kThreads * kCalls));
  // Each copy holds its source's span and one added by m1; a copy shared with m2 would show more.
  for (const auto& td : m1->received) EXPECT_EQ(td.SpanCount(), 2);
  // The shared batch went through 200 calls without gaining a span.
  EXPECT_EQ(shared.SpanCount(), 1);
}

}  // namespace
}  // namespace kes::fanoutconsumer
