/*
 * Runs the extension against a fake Kubernetes API server kept by the fixture. The fixture's
 * config has short timings and a MakeClient that connects to that server, and Create passes it
 * through the real factory. The cases cover defaults and validation, failed creation, timings
 * refused by Start, and one full election from callback registration to the lease left behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "collection/extension/k8sleaderelector/factory.h"
#include "collection/extension/k8sleaderelector/leader_elector_extension.h"
#include "collection/pkg/k8sclient/k8stest/fake_api_server.h"
#include "core/confmap/validate.h"
#include "core/log/observer.h"
#include "tools/testmain/status_matchers.h"

namespace kes::k8sleaderelector {
namespace {

using namespace std::chrono_literals;

extension::Settings Settings(log::Logger logger = log::Logger(log::NewNopCore())) {
  extension::Settings set;
  set.ID = component::MustNewID("k8s_leader_elector");
  set.Logger = std::move(logger);
  return set;
}

Config Defaults() { return confmap::ConfigAs<Config>(*CreateDefaultConfig()); }

TEST(ConfigTest, DefaultsAndValidation) {
  Config d = Defaults();
  EXPECT_EQ(d.APIConfig.AuthType, "serviceAccount");
  EXPECT_EQ(d.LeaseDuration, 15s);
  EXPECT_EQ(d.RenewDeadline, 10s);
  EXPECT_EQ(d.RetryPeriod, 2s);
  // Validation needs both name and namespace, so a name alone must fail.
  Config only_name = d;
  only_name.LeaseName = "l";
  Error err = confmap::Validate(only_name);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("lease name and namespace must be set"), std::string::npos) << err.Message();
  Config bad_auth = only_name;
  // With the lease fields complete, the remaining error can come only from the nested API
  // settings, which shows that confmap::Validate descends into them.
  bad_auth.LeaseNamespace = "ns";
  bad_auth.APIConfig.AuthType = "magic";
  err = confmap::Validate(bad_auth);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("invalid authType for kubernetes: magic"), std::string::npos) << err.Message();
}

class ExtensionTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests may use server_ without
  // checking it.
  void SetUp() override {
    auto s = k8sclient::k8stest::FakeAPIServer::Start({k8sclient::k8stest::AuthMode::kToken});
    ASSERT_OK(s);
    server_ = std::move(*s);
  }
  // Election timings cut to fractions of a second but still in the order Start demands: 1500 ms
  // over 1000 ms over 200 ms.
  Config Cfg() {
    Config c = Defaults();
    c.LeaseName = "lock";
    c.LeaseNamespace = "ns";
    c.LeaseDuration = 1500ms;
    c.RenewDeadline = 1000ms;
    c.RetryPeriod = 200ms;
    // Captures the fixture, so the config must not be used after the test ends.
    c.MakeClient = [this](const k8sclient::APIConfig&) { return k8sclient::rest::RESTClient::New(server_->ClientConfig()); };
    return c;
  }
  // Returns null if creation failed, after recording the failure; callers assert on the pointer
  // before using it.
  std::shared_ptr<LeaderElectionExtension> Create(Config c, log::Logger logger = log::Logger(log::NewNopCore())) {
    auto ext = NewFactory()->Create(Context::Background(), Settings(std::move(logger)), confmap::NewConfig(std::move(c)));
    EXPECT_OK(ext);
    return ext.ok() ? std::dynamic_pointer_cast<LeaderElectionExtension>(*ext) : nullptr;
  }
  std::unique_ptr<k8sclient::k8stest::FakeAPIServer> server_;
};

// A config type unrelated to Config, with just the Visit member, used to reach the factory's type
// check.
struct Other {
  template <class V>
  void Visit(V&) {}
};

TEST_F(ExtensionTest, CreationFailures) {
  auto foreign = NewFactory()->Create(Context::Background(), Settings(), confmap::NewConfig(Other{}));
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().Message(), "invalid config, cannot create extension k8sleaderelector");
  Config c = Cfg();
  c.MakeClient = [](const k8sclient::APIConfig&) -> Result<std::shared_ptr<k8sclient::rest::RESTClient>> {
    return NewError("no cluster here");
  };
  // The client's own message, "no cluster here", is replaced by the factory's fixed text.
  auto failed = NewFactory()->Create(Context::Background(), Settings(), confmap::NewConfig(c));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "failed to create k8s client");
}

TEST_F(ExtensionTest, StartRefusesTheElectionSettings) {
  struct Case {
    std::chrono::milliseconds lease, renew, retry;
    const char* error;
  };
  // The first case shows that equal values are refused: 10 s is not greater than 10 s. In the
  // second, 6 s exceeds the 5 s retry period but not that period times the jitter factor.
  for (const Case& c : {Case{10s, 10s, 2s, "leaseDuration must be greater than renewDeadline"},
                        Case{15s, 6s, 5s, "renewDeadline must be greater than retryPeriod*JitterFactor"}}) {
    Config cfg = Cfg();
    cfg.LeaseDuration = c.lease;
    cfg.RenewDeadline = c.renew;
    cfg.RetryPeriod = c.retry;
    auto ext = Create(cfg);
    ASSERT_TRUE(ext);
    Error err = ext->Start(Context::Background(), nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    // Shutdown must succeed after a refused Start, and below also without one.
    EXPECT_OK(ext->Shutdown(Context::Background()));
  }
  auto never_started = Create(Cfg());
  EXPECT_OK(never_started->Shutdown(Context::Background()));
  // The holder identity is a version 4 UUID.
  const std::string id = never_started->LeaseHolderID();
  ASSERT_EQ(id.size(), 36u);
  // A UUID has groups of 8, 4, 4, 4 and 12 digits. The third group starts at index 8 + 1 + 4 + 1 =
  // 14, and its first digit is the version.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id[8], '-');
}

TEST_F(ExtensionTest, CallbacksInOrderAndShutdownWhileLeading) {
  auto [core, logs] = log::NewObserver(log::Level::kInfo);
  auto ext = Create(Cfg(), log::Logger(core));
  ASSERT_TRUE(ext);
  std::mutex mu;
  std::vector<std::string> seen;
  // The lock is needed because callbacks can run on the election's thread as well as on this one.
  auto note = [&](std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(std::move(s));
  };
  ext->SetCallBackFuncs([&](const Context&) { note("start 1"); }, [&] { note("stop 1"); });
  ext->SetCallBackFuncs([&](const Context&) { note("start 2"); }, [&] { note("stop 2"); });
  ASSERT_OK(ext->Start(Context::Background(), nullptr));
  // Waits at most 500 times 10 ms, about 5 seconds, for the lease to be won.
  for (int i = 0; i < 500 && !ext->IsLeader(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ext->IsLeader());
  // Registered while leading: started inside the call.
  bool late_started = false;
  // The start callback sets a flag instead of calling note, so "start 3" is missing from the
  // expected list. Its context must still be live, as leadership hasn't ended.
  ext->SetCallBackFuncs([&](const Context& ctx) { late_started = !ctx.Done(); }, [&] { note("stop 3"); });
  EXPECT_TRUE(late_started);
  ASSERT_OK(ext->Shutdown(Context::Background()));
  // Start callbacks run in order of registration, and Shutdown runs the stop callbacks in that
  // same order, the late one included.
  EXPECT_EQ(seen, (std::vector<std::string>{"start 1", "start 2", "stop 1", "stop 2", "stop 3"}));
  auto lease = server_->Get("/apis/coordination.k8s.io/v1/namespaces/ns/leases", "lock");
  ASSERT_TRUE(lease);
  EXPECT_EQ((*lease)["spec"]["holderIdentity"], ext->LeaseHolderID());  // not released
  EXPECT_EQ(logs->FilterMessage("Starting k8s leader elector with UUID").size(), 1u);
  EXPECT_EQ(logs->FilterMessage("Stopping k8s leader elector with UUID").size(), 1u);
}

}  // namespace
}  // namespace kes::k8sleaderelector
