/*
 * Runs real LeaderElector instances in threads against a fake API server and checks who leads,
 * when leadership moves and what the lease then holds. SetUp gives each test its own server and
 * client; Make builds a candidate whose callbacks record leadership in atomics, and WaitUntil
 * polls those from the test thread. The timing checks use the steady clock and lean on the
 * durations set in Make. A test that starts Run must cancel its context and join the thread before
 * the candidates are destroyed.
 */
#include "collection/pkg/k8sclient/leaderelection/leader_elector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "collection/pkg/k8sclient/k8stest/fake_api_server.h"
#include "tools/testmain/status_matchers.h"

namespace kes::k8sclient::leaderelection {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kLeases = "/apis/coordination.k8s.io/v1/namespaces/ns/leases";

class LeaderElectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = k8stest::FakeAPIServer::Start({k8stest::AuthMode::kToken});
    ASSERT_OK(s);
    server_ = std::move(*s);
    auto r = rest::RESTClient::New(server_->ClientConfig());
    ASSERT_OK(r);
    rest_ = *r;
  }

  // The callbacks write here from the elector's threads while the test reads. became_leader is not
  // atomic, so read it only after leading was seen true or after the join.
  struct Candidate {
    std::unique_ptr<LeaderElector> elector;
    std::atomic<int> started{0}, stopped{0};
    std::atomic<bool> leading{false};
    std::chrono::steady_clock::time_point became_leader{};
  };

  std::unique_ptr<Candidate> Make(const std::string& id, bool release = false) {
    auto c = std::make_unique<Candidate>();
    LeaderElectionConfig cfg;
    cfg.Lock = std::make_shared<LeaseLock>(rest_, "ns", "lock", id);
    // These durations pass the checks in New: 1500 ms is above 1000 ms, and 1000 ms is above 1.2 x
    // 200 ms = 240 ms.
    cfg.LeaseDuration = 1500ms;
    cfg.RenewDeadline = 1000ms;
    cfg.RetryPeriod = 200ms;
    cfg.ReleaseOnCancel = release;
    // The callbacks hold a plain pointer because the candidate owns the elector that owns them; a
    // shared owner here would form a cycle.
    Candidate* raw = c.get();
    cfg.Callbacks.OnStartedLeading = [raw](const Context& ctx) {
      // The time is stored before leading is set, so whoever sees leading true also sees this
      // value.
      raw->became_leader = std::chrono::steady_clock::now();
      raw->leading = true;
      ++raw->started;
      // Blocks until leadership ends, which keeps leading true for just that span.
      ctx.Wait();
      raw->leading = false;
    };
    cfg.Callbacks.OnStoppedLeading = [raw] { ++raw->stopped; };
    auto e = LeaderElector::New(std::move(cfg));
    EXPECT_OK(e);
    c->elector = std::move(*e);
    return c;
  }

  static bool WaitUntil(const std::function<bool()>& f, std::chrono::milliseconds timeout = 10000ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, in case the condition became true during the final sleep.
    return f();
  }

  std::unique_ptr<k8stest::FakeAPIServer> server_;
  std::shared_ptr<rest::RESTClient> rest_;
};

TEST_F(LeaderElectorTest, ConfigurationRefusals) {
  struct Case {
    std::chrono::milliseconds lease, renew, retry;
    const char* error;
  };
  // The bounds are strict: 10 s against 10 s and 2400 ms against 1.2 x 2 s = 2400 ms are both
  // refused. The negative values let a row get past the comparisons to the zero checks: 0 > -10,
  // and -10 > 1.2 x -10 = -12.
  const Case cases[] = {
      {10s, 10s, 2s, "leaseDuration must be greater than renewDeadline"},
      {15s, 2400ms, 2s, "renewDeadline must be greater than retryPeriod*JitterFactor"},
      {0ms, -10ms, -10ms, "leaseDuration must be greater than zero"},
      {2ms, 0ms, -10ms, "renewDeadline must be greater than zero"},
      {2ms, 1ms, 0ms, "retryPeriod must be greater than zero"},
  };
  for (const auto& c : cases) {
    LeaderElectionConfig cfg;
    cfg.Lock = std::make_shared<LeaseLock>(rest_, "ns", "lock", "me");
    cfg.LeaseDuration = c.lease;
    cfg.RenewDeadline = c.renew;
    cfg.RetryPeriod = c.retry;
    cfg.Callbacks.OnStartedLeading = [](const Context&) {};
    cfg.Callbacks.OnStoppedLeading = [] {};
    auto e = LeaderElector::New(std::move(cfg));
    ASSERT_FALSE(e.ok()) << c.error;
    EXPECT_EQ(e.error().Message(), c.error);
  }
}

TEST_F(LeaderElectorTest, OneLeaderAndTakeoverAfterLeaseDurationOnTheMonotonicClock) {
  auto a = Make("a");
  auto b = Make("b");
  auto [actx, acancel] = WithCancel(Context::Background());
  auto [bctx, bcancel] = WithCancel(Context::Background());
  std::thread ta([&, c = actx] { a->elector->Run(c); });
  // b starts only once a leads, which fixes the first holder and so the transition count expected
  // below.
  ASSERT_TRUE(WaitUntil([&] { return a->leading.load(); }));
  std::thread tb([&, c = bctx] { b->elector->Run(c); });
  std::this_thread::sleep_for(2500ms);  // well past a lease duration: a renews, b waits
  EXPECT_TRUE(a->leading);
  EXPECT_FALSE(b->leading);
  EXPECT_EQ(b->elector->GetLeader(), "a");

  // a stops without releasing; b takes over only once the record has stood still for 1.5 s.
  const auto stopped = std::chrono::steady_clock::now();
  acancel();
  ta.join();
  EXPECT_EQ(a->stopped, 1);
  ASSERT_TRUE(WaitUntil([&] { return b->leading.load(); }));
  // a's last renewal may be up to one retry period older than the stop, so b's 1500 ms wait can
  // end 1500 - 200 = 1300 ms after it.
  EXPECT_GE(b->became_leader - stopped, 1300ms);
  auto lease = server_->Get(kLeases, "lock");
  ASSERT_TRUE(lease);
  EXPECT_EQ((*lease)["spec"]["holderIdentity"], "b");
  EXPECT_EQ((*lease)["spec"]["leaseTransitions"], 1);
  bcancel();
  tb.join();
  EXPECT_EQ(b->started, 1);
  EXPECT_EQ(b->stopped, 1);
}

TEST_F(LeaderElectorTest, LeaseTimesAreNotComparedWithTheWallClock) {
  // A lease whose renew time is far in the past (a holder with a skewed clock, or one that is
  // still renewing): a candidate still waits a full lease duration from when it first saw it.
  json lease = {{"metadata", {{"name", "lock"}}},
                {"spec", {{"holderIdentity", "ghost"}, {"leaseDurationSeconds", 1},
                          {"renewTime", "1970-01-01T00:00:00.000000Z"}, {"acquireTime", "1970-01-01T00:00:00.000000Z"}}}};
  // The record says 1 s but the candidate is configured with 1500 ms. The 1400 ms bound below
  // therefore also shows that the wait follows the candidate's own setting.
  ASSERT_OK(server_->Create(kLeases, lease));
  auto b = Make("b", /*release=*/true);
  auto [ctx, cancel] = WithCancel(Context::Background());
  const auto started = std::chrono::steady_clock::now();
  std::thread tb([&, c = ctx] { b->elector->Run(c); });
  ASSERT_TRUE(WaitUntil([&] { return b->leading.load(); }));
  EXPECT_GE(b->became_leader - started, 1400ms);
  cancel();
  tb.join();
  // Released on cancel: the holder is cleared.
  auto after = server_->Get(kLeases, "lock");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["spec"]["holderIdentity"], "");
}

TEST_F(LeaderElectorTest, RacingCandidatesGetOneLeader) {
  std::vector<std::unique_ptr<Candidate>> cs;
  for (const char* id : {"x", "y", "z"}) cs.push_back(Make(id));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::thread> ts;
  // The elector pointer is captured by value because the loop variable c is gone when the thread
  // runs.
  for (auto& c : cs) ts.emplace_back([&, e = c->elector.get(), cx = ctx] { e->Run(cx); });
  ASSERT_TRUE(WaitUntil([&] {
    int n = 0;
    for (auto& c : cs) n += c->leading;
    // Exactly one is required, so two leaders at once do not satisfy the wait.
    return n == 1;
  }));
  // About five retry periods, so the losers have tried again while the winner was renewing.
  std::this_thread::sleep_for(1000ms);
  int leaders = 0;
  for (auto& c : cs) leaders += c->leading;
  EXPECT_EQ(leaders, 1);
  cancel();
  for (auto& t : ts) t.join();
  // Losers count too: OnStoppedLeading is called at the end of a run even if the candidate never
  // led.
  for (auto& c : cs) EXPECT_EQ(c->stopped, 1);
}

}  // namespace
}  // namespace kes::k8sclient::leaderelection
