/*
 * Exercises a map that hands out one shared component per key, and the wrapper that starts and
 * stops the real component once for several hosts. The tests get a wrapper from LoadOrStore, start
 * it against fake hosts and compare the status events each host recorded. Events travel from Real
 * through the HostWrapper it got in Start to the hosts that can take reports, and a host that
 * joins late is first sent the recent ones. Shutdown takes the entry out of the map.
 */
#include "core/internal/sharedcomponent/sharedcomponent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include "tools/testmain/status_matchers.h"

namespace kes::sharedcomponent {
namespace {

using componentstatus::EventPtr;
using componentstatus::Status;

// Stands in for the wrapped component: it counts calls and returns whatever errors a test put in
// start_err and shutdown_err, where a default Error means success. Report goes through the host
// saved by Start, so the tests call Start first.
class Real final : public component::Component {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>& host) override {
    ++starts;
    this->host = host;
    return start_err;
  }
  Error Shutdown(const Context&) override {
    ++shutdowns;
    return shutdown_err;
  }
  // Reports through the host it was started with.
  void Report(Status s) { componentstatus::ReportStatus(host, componentstatus::NewEvent(s)); }

  std::atomic<int> starts{0};
  std::atomic<int> shutdowns{0};
  Error start_err;
  Error shutdown_err;
  std::shared_ptr<component::Host> host;
};

class RecordingHost final : public component::Host, public componentstatus::Reporter {
 public:
  std::map<component::ID, std::shared_ptr<component::Component>> GetExtensions() const override {
    return {{component::MustNewID("ext"), nullptr}};
  }
  // Locks because the last test reports from several threads at once. Reading events directly,
  // without the lock, works only while no other thread is reporting.
  void Report(const EventPtr& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
  }
  std::vector<Status> Statuses() {
    std::lock_guard lock(mu);
    std::vector<Status> out;
    for (const auto& e : events) out.push_back(e->Status());
    return out;
  }
  std::mutex mu;
  std::vector<EventPtr> events;
};

class PlainHost final : public component::Host {
 public:
  std::map<component::ID, std::shared_ptr<component::Component>> GetExtensions() const override { return {}; }
};

using IntMap = Map<int, Real>;

TEST(MapTest, LoadOrStoreCreatesOncePerKey) {
  auto m = IntMap::NewMap();
  int creates = 0;
  auto create = [&]() -> Result<std::shared_ptr<Real>> {
    ++creates;
    return std::make_shared<Real>();
  };
  auto a = m->LoadOrStore(1, create).value();
  auto b = m->LoadOrStore(1, create).value();
  EXPECT_EQ(a, b);
  EXPECT_EQ(creates, 1);
  EXPECT_NE(m->LoadOrStore(2, create).value(), a);
  EXPECT_EQ(creates, 2);

  // A failed create is passed on and leaves nothing stored: the next lookup of key 3 runs create
  // again, taking creates from 2 to 3.
  Error boom = NewError("cannot create");
  auto failed = m->LoadOrStore(3, [&]() -> Result<std::shared_ptr<Real>> { return boom; });
  EXPECT_EQ(failed.error(), boom);
  EXPECT_OK(m->LoadOrStore(3, create));
  EXPECT_EQ(creates, 3);
}

TEST(MapTest, ShutdownRemovesTheEntry) {
  auto m = IntMap::NewMap();
  auto create = [] { return Result<std::shared_ptr<Real>>(std::make_shared<Real>()); };
  auto a = m->LoadOrStore(1, create).value();
  // Shutdown without Start: the real component stops, nothing is reported, the entry goes.
  EXPECT_OK(a->Shutdown(Context()));
  EXPECT_EQ(a->Unwrap()->shutdowns, 1);
  EXPECT_EQ(m->Len(), 0u);
  auto b = m->LoadOrStore(1, create).value();
  // a is still held here, so equal pointers could only mean that the map returned the old
  // component, not that an address was reused.
  EXPECT_NE(a, b);
  // A late second shutdown of the old instance leaves the new entry alone.
  EXPECT_OK(a->Shutdown(Context()));
  EXPECT_EQ(m->Len(), 1u);
}

TEST(MapTest, IdentityKeysAreNeverReused) {
  auto m = Map<IdentityKey, Real>::NewMap();
  int creates = 0;
  auto create = [&]() -> Result<std::shared_ptr<Real>> {
    ++creates;
    return std::make_shared<Real>();
  };
  auto cfg = std::make_shared<int>(1);
  // Holding first keeps its component alive, so no component created below can take its address
  // and upset the EXPECT_NE checks.
  auto first = m->LoadOrStore(IdentityKey(cfg), create).value();
  EXPECT_EQ(m->LoadOrStore(IdentityKey(cfg), create).value(), first);
  cfg.reset();
  // Never shut down; the next configuration may well live at the same address.
  for (int i = 0; i < 8; ++i) {
    // Each next dies at the end of its pass, so every pass brings a new key and creates afresh: 1
    // for cfg plus 8 here gives 9.
    auto next = std::make_shared<int>(2);
    EXPECT_NE(m->LoadOrStore(IdentityKey(next), create).value(), first);
  }
  EXPECT_EQ(creates, 9);
  // Entries of configurations that are gone are dropped at the next lookup: only the last remains.
  EXPECT_EQ(m->Len(), 1u);
}

TEST(ComponentTest, StartsOnceAndReplaysToLateHosts) {
  auto m = IntMap::NewMap();
  auto c = m->LoadOrStore(1, [] { return Result<std::shared_ptr<Real>>(std::make_shared<Real>()); }).value();
  auto a = std::make_shared<RecordingHost>();
  auto b = std::make_shared<RecordingHost>();
  ASSERT_OK(c->Start(Context(), a));
  ASSERT_OK(c->Start(Context(), b));
  Real& real = *c->Unwrap();
  EXPECT_EQ(real.starts, 1);
  // The real component sees the wrapper: the first host's extensions and status reporting.
  EXPECT_EQ(real.host->GetExtensions().size(), 1u);
  EXPECT_EQ(a->Statuses(), (std::vector<Status>{componentstatus::StatusStarting}));
  EXPECT_EQ(b->Statuses(), (std::vector<Status>{componentstatus::StatusStarting}));
  real.Report(componentstatus::StatusOK);
  EXPECT_EQ(a->events.back(), b->events.back());
  EXPECT_EQ(b->Statuses().back(), componentstatus::StatusOK);

  ASSERT_OK(c->Shutdown(Context()));
  EXPECT_OK(c->Shutdown(Context()));
  EXPECT_EQ(real.shutdowns, 1);
  EXPECT_EQ(a->Statuses(), (std::vector<Status>{componentstatus::StatusStarting, componentstatus::StatusOK,
                                                componentstatus::StatusStopping, componentstatus::StatusStopped}));
  EXPECT_EQ(b->Statuses(), a->Statuses());
}

TEST(ComponentTest, FailedStartAndShutdown) {
  auto m = IntMap::NewMap();
  Error boom = NewError("cannot listen");
  auto c = m->LoadOrStore(1, [&] {
              auto r = std::make_shared<Real>();
              r->start_err = boom;
              r->shutdown_err = NewError("cannot close");
              return Result<std::shared_ptr<Real>>(r);
            }).value();
  auto a = std::make_shared<RecordingHost>();
  auto b = std::make_shared<RecordingHost>();
  EXPECT_EQ(c->Start(Context(), a), boom);
  // Only the first caller gets the start error. The second Start succeeds, and host b learns of
  // the failure from the replayed StatusPermanentError, whose Err is boom.
  EXPECT_OK(c->Start(Context(), b));
  const std::vector<Status> want = {componentstatus::StatusStarting, componentstatus::StatusPermanentError};
  EXPECT_EQ(a->Statuses(), want);
  EXPECT_EQ(b->Statuses(), want);
  EXPECT_EQ(b->events[1]->Err(), boom);

  // A failing Shutdown still removes the entry, and the last status is a permanent error instead
  // of StatusStopped.
  EXPECT_EQ(c->Shutdown(Context()).Message(), "cannot close");
  EXPECT_EQ(a->Statuses().back(), componentstatus::StatusPermanentError);
  EXPECT_EQ(m->Len(), 0u);
}

TEST(ComponentTest, ReplayHoldsTheFiveMostRecentEvents) {
  auto m = IntMap::NewMap();
  auto c = m->LoadOrStore(1, [] { return Result<std::shared_ptr<Real>>(std::make_shared<Real>()); }).value();
  auto a = std::make_shared<RecordingHost>();
  ASSERT_OK(c->Start(Context(), a));  // event 1: StatusStarting
  auto& wrapper = dynamic_cast<HostWrapper&>(*c->Unwrap()->host);
  // sent mirrors all seven events in order: StatusStarting, then numbers 2 to 7 from the loop. The
  // replay keeps five, so begin() + 2 skips numbers 1 and 2, and the late host must see 3 to 7,
  // without StatusStarting.
  std::vector<EventPtr> sent = {a->events[0]};
  for (int i = 2; i <= 7; ++i) {
    auto e = componentstatus::NewEvent(componentstatus::StatusOK);
    sent.push_back(e);
    wrapper.Report(e);
  }
  auto late = std::make_shared<RecordingHost>();
  ASSERT_OK(c->Start(Context(), late));
  EXPECT_EQ(late->events, std::vector<EventPtr>(sent.begin() + 2, sent.end()));
}

TEST(ComponentTest, HostsWithoutReporterAreNoSources) {
  auto m = IntMap::NewMap();
  auto c = m->LoadOrStore(1, [] { return Result<std::shared_ptr<Real>>(std::make_shared<Real>()); }).value();
  ASSERT_OK(c->Start(Context(), std::make_shared<PlainHost>()));
  // No reporting host has joined yet, so neither this event nor the start event is kept for
  // replay: the late host begins empty and receives only what is reported after it joins.
  c->Unwrap()->Report(componentstatus::StatusOK);
  auto late = std::make_shared<RecordingHost>();
  ASSERT_OK(c->Start(Context(), late));
  EXPECT_TRUE(late->events.empty());
  c->Unwrap()->Report(componentstatus::StatusRecoverableError);
  EXPECT_EQ(late->Statuses(), (std::vector<Status>{componentstatus::StatusRecoverableError}));
}

TEST(ConcurrencyTest, OneInstancePerKeyUnderConcurrentLookups) {
  auto m = IntMap::NewMap();
  std::atomic<int> creates{0};
  // Sized up front so that each thread assigns its own element and the vector never reallocates. t
  // is captured by value because the loop changes it.
  std::vector<std::shared_ptr<Component<Real>>> got(16);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        got[t] = m->LoadOrStore(7, [&] {
                    ++creates;
                    return Result<std::shared_ptr<Real>>(std::make_shared<Real>());
                  }).value();
      });
    }
  }
  EXPECT_EQ(creates, 1);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST(ConcurrencyTest, LateSourcesMissNothingAndSeeNothingTwice) {
  auto m = IntMap::NewMap();
  auto c = m->LoadOrStore(1, [] { return Result<std::shared_ptr<Real>>(std::make_shared<Real>()); }).value();
  auto first = std::make_shared<RecordingHost>();
  ASSERT_OK(c->Start(Context(), first));
  auto wrapper = c->Unwrap()->host;
  constexpr int kReporters = 4;
  constexpr int kEvents = 200;
  std::vector<std::shared_ptr<RecordingHost>> late(6);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kReporters; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEvents; ++i)
          componentstatus::ReportStatus(wrapper, componentstatus::NewEvent(componentstatus::StatusOK));
      });
    }
    threads.emplace_back([&] {
      for (auto& h : late) {
        h = std::make_shared<RecordingHost>();
        EXPECT_OK(c->Start(Context(), h));
      }
    });
  }
  // first joined before the reporters started, so it holds everything: 1 start event plus 4 * 200
  // reports, 801 in all. The threads are joined by now, so no lock is needed.
  const auto& all = first->events;
  ASSERT_EQ(all.size(), static_cast<size_t>(1 + kReporters * kEvents));
  for (const auto& h : late) {
    // A late source sees a contiguous tail of what the first one saw.
    ASSERT_FALSE(h->events.empty());
    // Each report makes its own event, so find gives the one place where the late host's record
    // begins. From there both lists must match to the end: an event lost between replay and live
    // delivery, sent twice or reordered would break the equality.
    auto it = std::find(all.begin(), all.end(), h->events.front());
    ASSERT_NE(it, all.end());
    EXPECT_EQ(std::vector<EventPtr>(it, all.end()), h->events);
  }
}

}  // namespace
}  // namespace kes::sharedcomponent
