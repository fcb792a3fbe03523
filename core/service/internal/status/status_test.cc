/*
 * Drives a status reporter through its per-instance state machine and checks which reports reach
 * the first callback and which come back as errors through the second. Recorder supplies both
 * callbacks and keeps what they were given, while PathTo brings an instance to a chosen status
 * before the report under test. The later tests cover AsyncErrorChannel, which holds one pending
 * error, first alone and then fed from a reporter callback while several threads report. Callbacks
 * refer to locals of the test, so those locals are declared before the reporter and outlive it.
 */
#include "core/service/internal/status/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include "tools/testmain/status_matchers.h"

namespace kes::service::status {
namespace {

namespace cs = componentstatus;
using cs::Status;

// The matrix test walks this list twice, giving 8 x 8 = 64 pairs. A status left out here would
// have its transitions go untested.
constexpr Status kAll[] = {
    cs::StatusNone,           cs::StatusStarting,   cs::StatusOK,       cs::StatusRecoverableError,
    cs::StatusPermanentError, cs::StatusFatalError, cs::StatusStopping, cs::StatusStopped};

// Records what a reporter hands to its two callbacks.
struct Recorder {
  // Filled in call order without a lock, so a Recorder suits reports from one thread; the
  // concurrency tests bring their own callbacks.
  std::vector<std::pair<cs::InstanceIDPtr, Status>> accepted;
  std::vector<Error> rejected;

  // Both callbacks hold `this`, so the Recorder must keep its address and outlive the reporter.
  std::shared_ptr<Reporter> NewReporter() {
    // The namespace is spelled out because the member of the same name hides the free function
    // here.
    return status::NewReporter(
        [this](const cs::InstanceIDPtr& id, const cs::EventPtr& ev) { accepted.emplace_back(id, ev->Status()); },
        [this](const Error& err) { rejected.push_back(err); });
  }
  std::vector<Status> Statuses() const {
    std::vector<Status> out;
    for (const auto& a : accepted) out.push_back(a.second);
    return out;
  }
};

// Each call gives an instance with a history of its own, even for the same type name, because the
// reporter goes by identity. Loops rely on this to begin again from StatusNone.
cs::InstanceIDPtr NewID(const char* type = "test") {
  return cs::NewInstanceID(component::MustNewID(type), component::KindReceiver);
}

// Shortest accepted path from StatusNone to each status.
std::vector<Status> PathTo(Status s) {
  switch (s) {
    case cs::StatusNone:
      return {};
    case cs::StatusStarting:
      return {cs::StatusStarting};
    case cs::StatusStopping:
      return {cs::StatusStarting, cs::StatusStopping};
    case cs::StatusStopped:
      return {cs::StatusStarting, cs::StatusStopping, cs::StatusStopped};
    // OK and the three error statuses are one step from StatusStarting, so StatusFatalError gives
    // {StatusStarting, StatusFatalError}.
    default:
      return {cs::StatusStarting, s};
  }
}

TEST(StatusTest, TransitionMatrix) {
  // want[from][to]: whether an event of status `to` is accepted in status `from`.
  const bool want[8][8] = {
      //          None   Start  OK     Recov  Perm   Fatal  Stopg  Stopd
      /* None  */ {false, true, false, false, false, false, false, false},
      /* Start */ {false, false, true, true, true, true, true, false},
      /* OK    */ {false, false, true, true, true, true, true, false},
      /* Recov */ {false, false, true, true, true, true, true, false},
      /* Perm  */ {false, false, false, false, false, false, true, false},
      /* Fatal */ {false, false, false, false, false, false, false, false},
      /* Stopg */ {false, false, false, true, true, true, false, true},
      /* Stopd */ {false, false, false, false, false, false, false, false},
  };
  for (Status from : kAll) {
    for (Status to : kAll) {
      // A new reporter and ID for each pair keep a final status such as StatusStopped from
      // affecting the next pair.
      Recorder rec;
      auto r = rec.NewReporter();
      auto id = NewID();
      for (Status s : PathTo(from)) r->ReportStatus(id, cs::NewEvent(s));
      // The setup is checked first: if a step of the path were refused, the instance would not be
      // in `from` and the result for this pair would mean nothing.
      ASSERT_EQ(rec.Statuses(), PathTo(from));
      ASSERT_TRUE(rec.rejected.empty());

      auto ev = cs::NewEvent(to);
      r->ReportStatus(id, ev);
      const std::string where = std::string(cs::StatusString(from)) + " -> " + std::string(cs::StatusString(to));
      // The table is indexed by the status values themselves, so they must run from 0 to 7 in the
      // order of its columns.
      if (want[from][to]) {
        // From OK to OK the path has 2 entries, so 3 are expected after the repeat. This is an
        // ASSERT because back() below needs a non-empty list.
        ASSERT_EQ(rec.accepted.size(), PathTo(from).size() + 1) << where;
        EXPECT_EQ(rec.accepted.back().first, id) << where;
        EXPECT_EQ(rec.accepted.back().second, to) << where;
        EXPECT_TRUE(rec.rejected.empty()) << where;
      } else {
        // A refused report leaves the accepted list as it was: from Stopping to OK it stays at 2
        // entries, and one error appears.
        EXPECT_EQ(rec.accepted.size(), PathTo(from).size()) << where;
        ASSERT_EQ(rec.rejected.size(), 1u) << where;
        EXPECT_EQ(rec.rejected[0].Message(), "cannot transition from " + std::string(cs::StatusString(from)) + " to " +
                                                 std::string(cs::StatusString(to)) + ": invalid state transition")
            << where;
        // The kind of error is checked apart from its text: errors::Is has to match the one
        // sentinel and not the other.
        EXPECT_TRUE(errors::Is(rec.rejected[0], ErrInvalidStateTransition())) << where;
        EXPECT_FALSE(errors::Is(rec.rejected[0], ErrStatusNotReady())) << where;
      }
    }
  }
}

TEST(StatusTest, Sequences) {
  struct Case {
    const char* name;
    std::vector<Status> reports;
    std::vector<Status> accepted;
    size_t rejected;
  };
  // A refused report must leave the state alone, which single transitions can't show. In the
  // permanent error case RecoverableError and OK are refused, and Stopping is still accepted
  // afterwards, giving 3 accepted and 2 rejected.
  const std::vector<Case> cases = {
      {"first report must be starting", {cs::StatusOK, cs::StatusStarting}, {cs::StatusStarting}, 1},
      {"repeated OK reaches the watchers each time",
       {cs::StatusStarting, cs::StatusOK, cs::StatusOK},
       {cs::StatusStarting, cs::StatusOK, cs::StatusOK},
       0},
      {"after a permanent error only stopping",
       {cs::StatusStarting, cs::StatusPermanentError, cs::StatusRecoverableError, cs::StatusOK, cs::StatusStopping},
       {cs::StatusStarting, cs::StatusPermanentError, cs::StatusStopping},
       2},
      {"fatal is final",
       {cs::StatusStarting, cs::StatusFatalError, cs::StatusStopping, cs::StatusStopped, cs::StatusOK},
       {cs::StatusStarting, cs::StatusFatalError},
       3},
      {"stopped is final",
       {cs::StatusStarting, cs::StatusStopping, cs::StatusStopped, cs::StatusStarting},
       {cs::StatusStarting, cs::StatusStopping, cs::StatusStopped},
       1},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto r = rec.NewReporter();
    auto id = NewID();
    for (Status s : c.reports) r->ReportStatus(id, cs::NewEvent(s));
    EXPECT_EQ(rec.Statuses(), c.accepted) << c.name;
    EXPECT_EQ(rec.rejected.size(), c.rejected) << c.name;
  }
  // The matrix builds its expected text with StatusString, so a changed status name would pass
  // there; this literal pins the names too.
  Recorder rec;
  auto r = rec.NewReporter();
  r->ReportStatus(NewID(), cs::NewEvent(cs::StatusOK));
  ASSERT_EQ(rec.rejected.size(), 1u);
  EXPECT_EQ(rec.rejected[0].Message(), "cannot transition from StatusNone to StatusOK: invalid state transition");
}

TEST(StatusTest, AcceptedEventsAreHandedOnAsReported) {
  auto id = NewID();
  Error boom = NewError("boom");
  std::vector<cs::EventPtr> seen;
  // Both reports below are allowed transitions, so the second callback has no part in this test.
  auto r2 = NewReporter([&](const cs::InstanceIDPtr&, const cs::EventPtr& ev) { seen.push_back(ev); }, nullptr);
  auto ev1 = cs::NewEvent(cs::StatusStarting);
  auto ev2 = cs::NewRecoverableErrorEvent(boom);
  r2->ReportStatus(id, ev1);
  r2->ReportStatus(id, ev2);
  ASSERT_EQ(seen.size(), 2u);
  // The callback must get the very events that were reported, with the error still attached, not
  // rebuilt ones.
  EXPECT_EQ(seen[0], ev1);
  EXPECT_EQ(seen[1], ev2);
  EXPECT_EQ(seen[1]->Err(), boom);
}

TEST(StatusTest, ReportOKIfStarting) {
  Recorder rec;
  auto r = rec.NewReporter();

  auto starting = NewID();
  r->ReportStatus(starting, cs::NewEvent(cs::StatusStarting));
  r->ReportOKIfStarting(starting);
  EXPECT_EQ(rec.Statuses(), (std::vector<Status>{cs::StatusStarting, cs::StatusOK}));
  r->ReportOKIfStarting(starting);  // already OK: nothing
  EXPECT_EQ(rec.accepted.size(), 2u);

  auto recovering = NewID();
  r->ReportStatus(recovering, cs::NewEvent(cs::StatusStarting));
  r->ReportStatus(recovering, cs::NewRecoverableErrorEvent(NewError("x")));
  // The matrix allows RecoverableError to OK, so a plain OK report would be accepted here. The
  // unchanged count of 4 shows that the call acts on StatusStarting alone and clears no error.
  r->ReportOKIfStarting(recovering);
  EXPECT_EQ(rec.accepted.back().second, cs::StatusRecoverableError);
  EXPECT_EQ(rec.accepted.size(), 4u);

  // Never reported before: its machine is made in StatusNone and nothing else happens; it still
  // has to start with StatusStarting afterwards.
  auto fresh = NewID();
  r->ReportOKIfStarting(fresh);
  EXPECT_EQ(rec.accepted.size(), 4u);
  EXPECT_TRUE(rec.rejected.empty());
  // Had the call above moved the instance to StatusStarting or OK, this report would be refused.
  r->ReportStatus(fresh, cs::NewEvent(cs::StatusStarting));
  EXPECT_EQ(rec.accepted.back().first, fresh);
}

TEST(StatusTest, InstancesAreToldApartByIdentity) {
  Recorder rec;
  auto r = rec.NewReporter();
  // Both IDs have equal type, kind and pipeline. If they were matched by value, b's first report
  // would meet a machine in StatusStopping and be rejected.
  auto a =
      cs::NewInstanceID(component::MustNewID("same"), component::KindExporter, {pipeline::NewID(pipeline::SignalLogs)});
  auto b =
      cs::NewInstanceID(component::MustNewID("same"), component::KindExporter, {pipeline::NewID(pipeline::SignalLogs)});
  r->ReportStatus(a, cs::NewEvent(cs::StatusStarting));
  r->ReportStatus(a, cs::NewEvent(cs::StatusStopping));
  r->ReportStatus(b, cs::NewEvent(cs::StatusStarting));  // b's machine is still in StatusNone
  r->ReportStatus(b, cs::NewEvent(cs::StatusOK));
  EXPECT_EQ(rec.Statuses(),
            (std::vector<Status>{cs::StatusStarting, cs::StatusStopping, cs::StatusStarting, cs::StatusOK}));
  EXPECT_EQ(rec.accepted[2].first, b);
  EXPECT_TRUE(rec.rejected.empty());
}

TEST(StatusTest, NopReporterDoesNothing) {
  auto r = NewNopReporter();
  auto id = NewID();
  // A real reporter would refuse OK as a first report; this one has no callbacks to tell.
  r->ReportStatus(id, cs::NewEvent(cs::StatusOK));
  r->ReportOKIfStarting(id);
  // Repeated calls give the same reporter.
  EXPECT_EQ(NewNopReporter(), r);
  EXPECT_EQ(ErrStatusNotReady().Message(), "report component status is not ready until service start");
}

TEST(AsyncErrorChannelTest, KeepsTheFirstPendingErrorAndDropsTheRest) {
  AsyncErrorChannel ch;
  EXPECT_OK(ch.TryReceive());
  // An empty error is not stored, which the successful Send of `first` below confirms by finding
  // the slot free.
  EXPECT_FALSE(ch.Send(Error()));
  Error first = NewError("first");
  EXPECT_TRUE(ch.Send(first));
  // Send returns whether the error was kept; a full slot gives false at once and leaves the
  // pending error in place.
  EXPECT_FALSE(ch.Send(NewError("second")));
  EXPECT_EQ(ch.TryReceive(), first);
  EXPECT_OK(ch.TryReceive());
  Error third = NewError("third");
  // Taking the error freed the slot, so a new one is kept again.
  EXPECT_TRUE(ch.Send(third));
  EXPECT_EQ(ch.Receive(Context::Background()), third);
}

TEST(AsyncErrorChannelTest, ReceiveEndsWithItsContext) {
  AsyncErrorChannel ch;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel may run before or after Receive begins to wait; either order has to end the wait.
  std::thread t([&, c = cancel] { c(); });
  EXPECT_OK(ch.Receive(ctx));
  t.join();
  auto [dctx, dcancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  // Nothing is ever sent, so the wait ends by timeout. That too yields an empty error, not a
  // deadline error.
  EXPECT_OK(ch.Receive(dctx));
  dcancel();
}

// Many components report concurrently while fatal errors are handed to the run loop from inside
// the reporter's lock, as the service's notification function does. Nobody takes the errors until
// every report is done: no report may wait for the run loop.
TEST(StatusConcurrencyTest, ReportingWhileFatalErrorsPostNeverBlocks) {
  AsyncErrorChannel errors_ch;
  std::atomic<int> accepted{0};
  std::atomic<int> rejected{0};
  std::atomic<int> fatal_kept{0};
  auto r = NewReporter(
      [&](const cs::InstanceIDPtr&, const cs::EventPtr& ev) {
        accepted.fetch_add(1, std::memory_order_relaxed);
        // Send must return without waiting, since this callback runs while other reporting threads
        // need the same reporter.
        if (ev->Status() == cs::StatusFatalError && errors_ch.Send(ev->Err())) fatal_kept.fetch_add(1);
      },
      [&](const Error&) { rejected.fetch_add(1, std::memory_order_relaxed); });

  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto id = NewID();
        // Each round has four accepted events, Starting, OK, RecoverableError and FatalError,
        // followed by one refused Stopping.
        r->ReportStatus(id, cs::NewEvent(cs::StatusStarting));
        r->ReportOKIfStarting(id);
        r->ReportStatus(id, cs::NewRecoverableErrorEvent(NewError("flaky")));
        r->ReportStatus(id, cs::NewFatalErrorEvent(Errorf("fatal {}/{}", t, i)));
        r->ReportStatus(id, cs::NewEvent(cs::StatusStopping));  // rejected after fatal
      }
    });
  }
  for (auto& th : threads) th.join();

  // 8 threads x 200 rounds x 4 gives 6400 accepted and 1600 rejected. Relaxed counters are enough
  // because join orders all the additions before these loads.
  EXPECT_EQ(accepted.load(), kThreads * kRounds * 4);
  EXPECT_EQ(rejected.load(), kThreads * kRounds);
  // No one receives before the joins, so one of the 1600 fatal errors fills the slot and the rest
  // are dropped.
  EXPECT_EQ(fatal_kept.load(), 1);
  Error got = errors_ch.Receive(Context::Background());
  // Which thread posts first is not fixed, so only the common prefix can be checked.
  EXPECT_THAT(got.Message(), ::testing::StartsWith("fatal "));
  EXPECT_OK(errors_ch.TryReceive());
}

// The run loop takes an error while reports keep coming.
TEST(StatusConcurrencyTest, RunLoopTakesAFatalErrorWhileReportsContinue) {
  AsyncErrorChannel errors_ch;
  auto r = NewReporter(
      [&](const cs::InstanceIDPtr&, const cs::EventPtr& ev) {
        if (ev->Status() == cs::StatusFatalError) errors_ch.Send(ev->Err());
      },
      nullptr);
  Error got;
  // Receive may start before the first fatal error or after it; a pending error is kept for it in
  // both cases.
  std::thread loop([&] { got = errors_ch.Receive(Context::Background()); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto id = NewID();
        r->ReportStatus(id, cs::NewEvent(cs::StatusStarting));
        r->ReportStatus(id, cs::NewFatalErrorEvent(NewError("fatal")));
      }
    });
  }
  for (auto& th : threads) th.join();
  // The context is not cancelled, so this join depends on one of the 400 fatal errors arriving. It
  // also makes reading `got` here free of a race.
  loop.join();
  EXPECT_EQ(got.Message(), "fatal");
}

}  // namespace
}  // namespace kes::service::status
