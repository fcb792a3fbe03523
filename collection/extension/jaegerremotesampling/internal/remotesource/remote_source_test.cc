/*
 * Tests the remote store against a real gRPC server in the same process, and the TTL cache on its
 * own. The fixture starts a counting service on a loopback port and opens stores that point at it,
 * so cases can tell a cached answer from a remote one by the number of calls. Expiry is driven by
 * a fake clock: Set moves the time without a tick, while Advance also fires the cleaning thread's
 * ticker. That thread works in real time, so cases wait for its effects by polling.
 */
#include "collection/extension/jaegerremotesampling/internal/remotesource/remote_source.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "tools/testmain/status_matchers.h"

namespace kes::jaegerremotesampling::remotesource {
namespace {

using jaeger::api_v2::SamplingStrategyParameters;
using jaeger::api_v2::SamplingStrategyResponse;

// gRPC's Debian libraries are not built with ThreadSanitizer, which then takes their own event
// engine and lock bookkeeping for races: under it, the cases that run gRPC are skipped (they run
// under AddressSanitizer).
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
constexpr const char* kNoGRPCUnderTSan = "gRPC's libraries are not built with ThreadSanitizer";

// The deadline makes a connection or call that gets no answer fail its case instead of hanging the
// run.
Context Bounded() { return WithTimeout(Context(), std::chrono::seconds(10)).first; }

// A remote sampling service: rate limiting at the length of the service name; counts the calls
// and keeps the metadata of the last one.
class CountingManager final : public jaeger::api_v2::SamplingManager::Service {
 public:
  // Runs on the server's threads while the test thread reads the results, hence the atomic counter
  // and the mutex around metadata.
  grpc::Status GetSamplingStrategy(grpc::ServerContext* sctx, const SamplingStrategyParameters* req,
                                   SamplingStrategyResponse* rsp) override {
    calls.fetch_add(1);
    {
      std::lock_guard lock(mu);
      // Cleared first, so a header of an earlier call cannot satisfy a check on the latest one.
      metadata.clear();
      for (const auto& [k, v] : sctx->client_metadata())
        metadata[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
    }
    // Comes after the counting, so a refused call still adds to calls and leaves its metadata.
    if (req->servicename() == "refused") return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not you");
    rsp->set_strategytype(jaeger::api_v2::RATE_LIMITING);
    rsp->mutable_ratelimitingsampling()->set_maxtracespersecond(static_cast<int32_t>(req->servicename().size()));
    return grpc::Status::OK;
  }

  std::atomic<int> calls{0};
  std::mutex mu;
  std::map<std::string, std::string> metadata;
};

class RemoteSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp leaves out the test body, but TearDown still runs, with server_ null.
    if (kThreadSanitizer) GTEST_SKIP() << kNoGRPCUnderTSan;
    grpc::ServerBuilder b;
    // Port 0 lets the system pick a free port, which BuildAndStart writes to port_; it stays 0 if
    // the address could not be bound.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&manager_);
    server_ = b.BuildAndStart();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }

  configgrpc::ClientConfig Client(std::string endpoint = {}) const {
    configgrpc::ClientConfig cfg = configgrpc::NewDefaultClientConfig();
    cfg.Endpoint = endpoint.empty() ? "127.0.0.1:" + std::to_string(port_) : endpoint;
    // The test server listens without TLS, so the client must not attempt a handshake.
    cfg.TLS.Insecure = true;
    return cfg;
  }

  RemoteSource Open(const configgrpc::ClientConfig& cfg, std::chrono::nanoseconds ttl) {
    auto conn = cfg.ToClientConn(Bounded(), nullptr, component::TelemetrySettings{});
    EXPECT_OK(conn);
    return NewRemoteSource(*conn, cfg, ttl, clock_);
  }

  CountingManager manager_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(RemoteSourceTest, AnswersAndSendsTheHeadersLowerCased) {
  configgrpc::ClientConfig cfg = Client();
  cfg.Headers.push_back({"X-Tenant", configopaque::String("acme")});
  RemoteSource remote = Open(cfg, std::chrono::nanoseconds(0));
  auto rsp = remote.store->GetSamplingStrategy(Bounded(), "checkout");
  ASSERT_OK(rsp);
  EXPECT_EQ((*rsp)->strategytype(), jaeger::api_v2::RATE_LIMITING);
  // The service answers with the length of the name, and "checkout" has 8 letters.
  EXPECT_EQ((*rsp)->ratelimitingsampling().maxtracespersecond(), 8);
  // The map was filled on a server thread, so it is read under the same mutex.
  std::lock_guard lock(manager_.mu);
  EXPECT_EQ(manager_.metadata["x-tenant"], "acme");
  EXPECT_OK(remote.cache->Close());
}

TEST_F(RemoteSourceTest, Failures) {
  RemoteSource refused = Open(Client(), std::chrono::nanoseconds(0));
  auto rsp = refused.store->GetSamplingStrategy(Bounded(), "refused");
  ASSERT_FALSE(rsp.ok());
  // Searching backwards from position 0 can only match at the start, so this checks that the
  // message begins with the prefix.
  EXPECT_EQ(rsp.error().Message().rfind("remote call failed: failed to get sampling strategy: ", 0), 0u)
      << rsp.error().Message();
  // The server's own status text has to survive both layers of wrapping.
  EXPECT_NE(rsp.error().Message().find("not you"), std::string::npos);

  // Nothing listens on the port of a closed socket.
  RemoteSource unreachable = Open(Client("127.0.0.1:1"), std::chrono::nanoseconds(0));
  // A connection failure must carry the same prefix as a status sent by the server.
  rsp = unreachable.store->GetSamplingStrategy(Bounded(), "checkout");
  ASSERT_FALSE(rsp.ok());
  EXPECT_EQ(rsp.error().Message().rfind("remote call failed: failed to get sampling strategy: ", 0), 0u)
      << rsp.error().Message();
}

TEST_F(RemoteSourceTest, CachingByTimeToLive) {
  struct Case {
    std::chrono::nanoseconds ttl;
    std::chrono::nanoseconds advance;
    int calls;  // after two requests for one service, the clock moved by advance between them
  };
  // In the last row the second request comes at 61 s, after the end at 60 s, so it goes to the
  // service again and makes 2 calls.
  const Case cases[] = {
      {std::chrono::nanoseconds(0), std::chrono::nanoseconds(0), 2},
      {std::chrono::seconds(60), std::chrono::seconds(0), 1},
      {std::chrono::seconds(60), std::chrono::seconds(60), 1},  // fresh while now is not after the end
      {std::chrono::seconds(60), std::chrono::seconds(61), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ttl " << c.ttl.count() << " advance " << c.advance.count());
    // All rows share the fixture's service, so the count restarts with each; the cache is new
    // because Open builds a new store.
    manager_.calls = 0;
    RemoteSource remote = Open(Client(), c.ttl);
    ASSERT_OK(remote.store->GetSamplingStrategy(Bounded(), "checkout"));
    // Advance by Set, so that the cleaning thread's ticker does not fire in between.
    clock_->Set(clock_->Now() + c.advance);
    ASSERT_OK(remote.store->GetSamplingStrategy(Bounded(), "checkout"));
    EXPECT_EQ(manager_.calls.load(), c.calls);
    EXPECT_OK(remote.cache->Close());
  }
}

// The cleaner creates its ticker on its own thread, so the case waits for a ticker to exist before
// it moves the clock; a tick fired earlier would reach nobody.
TEST(ServiceStrategyTTLCacheTest, CleaningDropsStaleEntriesOnly) {
  auto clock = std::make_shared<FakeClock>();
  ServiceStrategyTTLCache cache(std::chrono::seconds(10), clock);
  auto strategy = std::make_shared<const SamplingStrategyResponse>();
  cache.Put(Context(), "old", strategy);
  while (clock->TickerCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Set passes 6 s without a tick, which gives the two entries different ages.
  clock->Set(clock->Now() + std::chrono::seconds(6));
  cache.Put(Context(), "new", strategy);
  clock->Advance(std::chrono::seconds(5));  // one tick: "old" is 11 s old, "new" 5 s
  // The removal happens on the cleaning thread, so the case polls, for some 5 s at the least
  // before it gives up.
  for (int i = 0; i < 5000 && cache.Len() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(cache.Len(), 1u);
  // Get would hide a stale entry even if it were still stored; the check of Len above is what
  // shows the removal.
  EXPECT_FALSE(cache.Get(Context(), "old"));
  EXPECT_TRUE(cache.Get(Context(), "new"));
  EXPECT_OK(cache.Close());
  // The second Close finds no thread to join and must still succeed.
  EXPECT_OK(cache.Close());
}

// Four writers put 12000 distinct names, about three times the capacity, so evictions, lookups and
// cleaning overlap.
TEST(ServiceStrategyTTLCacheTest, BoundedAndSafeForConcurrentUse) {
  auto clock = std::make_shared<FakeClock>();
  ServiceStrategyTTLCache cache(std::chrono::seconds(1), clock);
  auto strategy = std::make_shared<const SamplingStrategyResponse>();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        const std::string name = "svc-" + std::to_string(t) + "-" + std::to_string(i);
        cache.Put(Context(), name, strategy);
        (void)cache.Get(Context(), name);
        // Each thread does this 30 times, so together they move the clock by 60 s, many times the
        // 1 s time to live.
        if (i % 100 == 0) clock->Advance(std::chrono::milliseconds(500));
      }
    });
  }
  // Destroying the jthreads joins them, so all writes are done before the length is read.
  threads.clear();
  EXPECT_LE(cache.Len(), kCacheCapacity);
  EXPECT_OK(cache.Close());
}

}  // namespace
}  // namespace kes::jaegerremotesampling::remotesource
