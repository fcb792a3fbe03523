#include "core/internal/fanoutconsumer/fanoutconsumer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "core/consumer/consumererror/consumererror.h"
#include "core/pdata/plog/logs.h"
#include "core/pdata/pmetric/metrics.h"
#include "core/pdata/pprofile/profiles.h"
#include "core/pdata/ptrace/traces.h"
#include "tools/testmain/status_matchers.h"

namespace kes::fanoutconsumer {
namespace {

struct CallLog {
  std::mutex mu;
  std::vector<std::string> order;
  void Add(const std::string& n) {
    std::lock_guard lock(mu);
    order.push_back(n);
  }
};

// Records what it was given; a mutating one really changes its data.
class TracesRecorder final : public consumer::Traces {
 public:
  TracesRecorder(std::string name, bool mutates, CallLog* log, Error err = Error())
      : name_(std::move(name)), mutates_(mutates), log_(log), err_(std::move(err)) {}
  consumer::Capabilities Capabilities() const override { return {mutates_}; }
  Error ConsumeTraces(const Context&, const ptrace::Traces& td) override {
    if (log_) log_->Add(name_);
    std::lock_guard lock(mu_);
    received.push_back(td);
    read_only_at_call.push_back(td.IsReadOnly());
    if (mutates_) td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty();
    return err_;
  }

  std::mutex mu_;
  std::vector<ptrace::Traces> received;
  std::vector<bool> read_only_at_call;

 private:
  std::string name_;
  bool mutates_;
  CallLog* log_;
  Error err_;
};

class LogsRecorder final : public consumer::Logs {
 public:
  LogsRecorder(bool mutates, CallLog* log, std::string name) : mutates_(mutates), log_(log), name_(std::move(name)) {}
  consumer::Capabilities Capabilities() const override { return {mutates_}; }
  Error ConsumeLogs(const Context&, const plog::Logs& ld) override {
    log_->Add(name_);
    received.push_back(ld);
    return Error();
  }
  std::vector<plog::Logs> received;

 private:
  bool mutates_;
  CallLog* log_;
  std::string name_;
};

ptrace::Traces OneSpan() {
  ptrace::Traces td = ptrace::NewTraces();
  td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty();
  return td;
}

TEST(FanOutTest, LoneReadOnlyConsumerIsReturnedItself) {
  auto c = std::make_shared<TracesRecorder>("a", false, nullptr);
  EXPECT_EQ(NewTraces({c}), c);
  auto m = std::make_shared<TracesRecorder>("m", true, nullptr);
  EXPECT_NE(NewTraces({m}), m);
}

TEST(FanOutTest, EmptyFanOutDoesNothing) {
  auto f = NewTraces({});
  EXPECT_FALSE(f->Capabilities().MutatesData);
  EXPECT_OK(f->ConsumeTraces(Context(), OneSpan()));
}

// Who gets the batch itself, who gets a copy, in which order, and whether the batch ends up
// read-only.
TEST(FanOutTest, OwnershipTable) {
  struct Spec {
    std::string name;
    bool mutates;
  };
  struct Case {
    std::string title;
    std::vector<Spec> consumers;
    bool input_read_only;
    std::vector<std::string> call_order;
    std::vector<std::string> get_original;  // the others get copies
    bool read_only_after;
    bool caps_mutates;
  };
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
    std::vector<std::shared_ptr<consumer::Traces>> list;
    std::map<std::string, std::shared_ptr<TracesRecorder>> by_name;
    for (const auto& s : c.consumers) {
      auto r = std::make_shared<TracesRecorder>(s.name, s.mutates, &log);
      by_name[s.name] = r;
      list.push_back(r);
    }
    auto f = NewTraces(list);
    EXPECT_EQ(f->Capabilities().MutatesData, c.caps_mutates);
    ptrace::Traces td = OneSpan();
    if (c.input_read_only) td.MarkReadOnly();
    ASSERT_OK(f->ConsumeTraces(Context(), td));
    EXPECT_EQ(log.order, c.call_order);
    EXPECT_EQ(td.IsReadOnly(), c.read_only_after);
    for (const auto& [name, r] : by_name) {
      ASSERT_EQ(r->received.size(), 1u) << name;
      bool original = r->received[0].orig() == td.orig();
      bool want = std::find(c.get_original.begin(), c.get_original.end(), name) != c.get_original.end();
      EXPECT_EQ(original, want) << name;
      if (!original) {
        // A copy is writable, made from the batch before anybody changed it.
        EXPECT_FALSE(r->read_only_at_call[0]) << name;
        EXPECT_EQ(r->received[0].SpanCount(), 2) << name;
      }
    }
    // The batch was changed only by a mutating consumer that received it itself.
    bool changed = false;
    for (const auto& s : c.consumers) {
      if (s.mutates && std::find(c.get_original.begin(), c.get_original.end(), s.name) != c.get_original.end())
        changed = true;
    }
    EXPECT_EQ(td.SpanCount(), changed ? 2 : 1);
  }
}

TEST(FanOutTest, LoneReadOnlyConsumerGetsBatchUnmarked) {
  CallLog log;
  auto r = std::make_shared<TracesRecorder>("r", false, &log);
  ptrace::Traces td = OneSpan();
  ASSERT_OK(NewTraces({r})->ConsumeTraces(Context(), td));
  EXPECT_EQ(r->received[0].orig(), td.orig());
  EXPECT_FALSE(td.IsReadOnly());
}

TEST(FanOutTest, ErrorsAreJoinedAndEveryConsumerIsCalled) {
  CallLog log;
  Error e1 = NewError("first failed");
  Error e2 = consumererror::NewPermanent(NewError("second failed"));
  auto a = std::make_shared<TracesRecorder>("a", true, &log, e1);
  auto b = std::make_shared<TracesRecorder>("b", false, &log);
  auto c = std::make_shared<TracesRecorder>("c", false, &log, e2);

  Error one = NewTraces({a, b})->ConsumeTraces(Context(), OneSpan());
  EXPECT_EQ(one, e1);

  log.order.clear();
  Error both = NewTraces({a, b, c})->ConsumeTraces(Context(), OneSpan());
  EXPECT_EQ(log.order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(both.Message(), "first failed; Permanent error: second failed");
  EXPECT_TRUE(consumererror::IsPermanent(both));
  EXPECT_TRUE(errors::Is(both, e1));
  EXPECT_TRUE(errors::Is(both, e2));
}

TEST(FanOutTest, LogsFollowTheSameRules) {
  CallLog log;
  auto m = std::make_shared<LogsRecorder>(true, &log, "m");
  auto r1 = std::make_shared<LogsRecorder>(false, &log, "r1");
  auto r2 = std::make_shared<LogsRecorder>(false, &log, "r2");
  plog::Logs ld = plog::NewLogs();
  ASSERT_OK(NewLogs({r1, m, r2})->ConsumeLogs(Context(), ld));
  EXPECT_EQ(log.order, (std::vector<std::string>{"m", "r1", "r2"}));
  EXPECT_NE(m->received[0].orig(), ld.orig());
  EXPECT_EQ(r1->received[0].orig(), ld.orig());
  EXPECT_TRUE(ld.IsReadOnly());
  auto lone = std::make_shared<LogsRecorder>(false, &log, "x");
  EXPECT_EQ(NewLogs({lone}), lone);
}

class MetricsRecorder final : public consumer::Metrics {
 public:
  MetricsRecorder(bool mutates, CallLog* log, std::string name)
      : mutates_(mutates), log_(log), name_(std::move(name)) {}
  consumer::Capabilities Capabilities() const override { return {mutates_}; }
  Error ConsumeMetrics(const Context&, const pmetric::Metrics& md) override {
    log_->Add(name_);
    received.push_back(md);
    if (mutates_) md.ResourceMetrics().AppendEmpty();
    return Error();
  }
  std::vector<pmetric::Metrics> received;

 private:
  bool mutates_;
  CallLog* log_;
  std::string name_;
};

class ProfilesRecorder final : public xconsumer::Profiles {
 public:
  ProfilesRecorder(bool mutates, CallLog* log, std::string name)
      : mutates_(mutates), log_(log), name_(std::move(name)) {}
  consumer::Capabilities Capabilities() const override { return {mutates_}; }
  Error ConsumeProfiles(const Context&, const pprofile::Profiles& pd) override {
    log_->Add(name_);
    received.push_back(pd);
    if (mutates_) pd.Dictionary().StringTable().Append(std::string("added"));
    return Error();
  }
  std::vector<pprofile::Profiles> received;

 private:
  bool mutates_;
  CallLog* log_;
  std::string name_;
};

TEST(FanOutTest, MetricsFollowTheSameRules) {
  CallLog log;
  auto a = std::make_shared<MetricsRecorder>(true, &log, "a");
  auto b = std::make_shared<MetricsRecorder>(true, &log, "b");
  pmetric::Metrics md = pmetric::NewMetrics();
  auto f = NewMetrics({a, b});
  EXPECT_TRUE(f->Capabilities().MutatesData);
  ASSERT_OK(f->ConsumeMetrics(Context(), md));
  EXPECT_NE(a->received[0].orig(), md.orig());
  EXPECT_EQ(b->received[0].orig(), md.orig());
  EXPECT_EQ(a->received[0].ResourceMetrics().Len(), 1);
  EXPECT_EQ(md.ResourceMetrics().Len(), 1);
  auto lone = std::make_shared<MetricsRecorder>(false, &log, "r");
  EXPECT_EQ(NewMetrics({lone}), lone);
}

TEST(FanOutTest, ProfileCopiesCarryTheDictionary) {
  CallLog log;
  auto m = std::make_shared<ProfilesRecorder>(true, &log, "m");
  auto r = std::make_shared<ProfilesRecorder>(false, &log, "r");
  pprofile::Profiles pd = pprofile::NewProfiles();
  pd.Dictionary().StringTable().Append(std::string(""), std::string("main"));
  ASSERT_OK(NewProfiles({r, m})->ConsumeProfiles(Context(), pd));
  EXPECT_EQ(log.order, (std::vector<std::string>{"m", "r"}));
  ASSERT_NE(m->received[0].orig(), pd.orig());
  auto copied = m->received[0].Dictionary().StringTable();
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
  auto f = NewTraces({m1, r1, m2, r2});
  ptrace::Traces shared = OneSpan();
  shared.MarkReadOnly();
  constexpr int kThreads = 8;
  constexpr int kCalls = 50;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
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
  for (const auto& td : m1->received) EXPECT_EQ(td.SpanCount(), 2);
  EXPECT_EQ(shared.SpanCount(), 1);
}

}  // namespace
}  // namespace kes::fanoutconsumer
