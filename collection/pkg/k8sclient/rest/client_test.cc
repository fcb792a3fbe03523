// The REST client against the fake API server: credentials, TLS, errors, request rate and streams.
#include "collection/pkg/k8sclient/rest/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "collection/pkg/k8sclient/k8stest/fake_api_server.h"
#include "collection/pkg/k8sclient/rest/status.h"
#include "tools/testmain/status_matchers.h"

namespace kes::k8sclient::rest {
namespace {

namespace fs = std::filesystem;
using k8stest::AuthMode;
using k8stest::FakeAPIServer;
using nlohmann::json;

// Records a failed start and returns null; gtest's ASSERT macros return without a value, so they
// do not fit here and the tests check the pointer with ASSERT_TRUE themselves.
std::unique_ptr<FakeAPIServer> StartServer(AuthMode auth) {
  auto s = FakeAPIServer::Start({auth});
  EXPECT_OK(s);
  return s.ok() ? std::move(*s) : nullptr;
}

// The server's settings at the library's default rate.
Config ConfigFor(const FakeAPIServer& s) { return s.ClientConfig(0, 0); }

// Fails the running test when New reports an error, and then yields null.
std::shared_ptr<RESTClient> MakeClient(const Config& c) {
  auto client = RESTClient::New(c);
  EXPECT_OK(client);
  return client.ok() ? *client : nullptr;
}

// A directory that lives as long as the object. Process id and counter together keep the names
// apart, both between test processes running at once and between objects of one process.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("k8srest-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = (path_ / name).string();
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file, so its text is complete before the path is returned. An earlier file of that name is
    // replaced.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }
  std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

TEST(RESTClientTest, CredentialsAndTLS) {
  // A server is started with one way of authenticating, so tokens and client certificates need one
  // each.
  auto token = StartServer(AuthMode::kToken);
  auto cert = StartServer(AuthMode::kClientCert);
  ASSERT_TRUE(token && cert);
  Request list{.path = "/api/v1/namespaces/default/pods"};

  EXPECT_OK(MakeClient(ConfigFor(*token))->Do(Context::Background(), list));
  Config wrong = ConfigFor(*token);
  wrong.BearerToken = "nope";
  auto refused = MakeClient(wrong)->Do(Context::Background(), list);
  ASSERT_FALSE(refused.ok());
  // A 401 shows that the exchange itself worked and the server turned the credentials down.
  EXPECT_EQ(StatusCode(refused.error()), 401);

  Config by_cert = ConfigFor(*cert);
  // Without the token only the certificate can identify the client.
  by_cert.BearerToken.clear();
  by_cert.TLSClientConfig.CertData = cert->Certs().client_cert_pem;
  by_cert.TLSClientConfig.KeyData = cert->Certs().client_key_pem;
  EXPECT_OK(MakeClient(by_cert)->Do(Context::Background(), list));
  // With neither token nor certificate the handshake still passes; the refusal comes as an HTTP
  // answer, again 401.
  by_cert.TLSClientConfig.CertData.clear();
  by_cert.TLSClientConfig.KeyData.clear();
  EXPECT_EQ(StatusCode(MakeClient(by_cert)->Do(Context::Background(), list).error()), 401);

  // An unknown CA fails the handshake; insecure-skip-tls-verify passes it.
  Config untrusted = ConfigFor(*token);
  // The CA of the second server is used to verify the first one, which must not match.
  untrusted.TLSClientConfig.CAData = cert->Certs().ca_pem;
  auto bad = MakeClient(untrusted)->Do(Context::Background(), list);
  ASSERT_FALSE(bad.ok());
  // Code 0 stands for an error that carries no HTTP status: the exchange ended before an answer
  // came.
  EXPECT_EQ(StatusCode(bad.error()), 0) << bad.error().Message();
  untrusted.TLSClientConfig.CAData.clear();
  untrusted.TLSClientConfig.Insecure = true;
  EXPECT_OK(MakeClient(untrusted)->Do(Context::Background(), list));
}

TEST(RESTClientTest, TokenFileIsReadAgainWhenItChanges) {
  auto s = StartServer(AuthMode::kToken);
  ASSERT_TRUE(s);
  TempDir dir;
  Config c = ConfigFor(*s);
  // The fixed token has to go, so that the file is the only source of credentials.
  c.BearerToken.clear();
  // The line break at the end tests that it does not become part of the token sent.
  c.BearerTokenFile = dir.Write("token", s->Token() + "\n");
  auto client = MakeClient(c);
  Request get{.path = "/api/v1/nodes"};
  ASSERT_OK(client->Do(Context::Background(), get));
  // The server changes first. The file still holds the old token, so the next request must fail
  // with 401; this proves that the later success comes from the rewritten file and not from a
  // lenient server.
  s->SetToken("rotated-token");
  EXPECT_EQ(StatusCode(client->Do(Context::Background(), get).error()), 401);
  dir.Write("token", "rotated-token");
  // The same client object is used throughout, since a new one would read the file afresh anyway.
  EXPECT_OK(client->Do(Context::Background(), get));
}

TEST(RESTClientTest, StatusErrors) {
  auto s = StartServer(AuthMode::kToken);
  ASSERT_TRUE(s);
  auto client = MakeClient(ConfigFor(*s));
  auto missing = client->Do(Context::Background(), {.path = "/api/v1/namespaces/default/pods/none"});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message(), "pods \"none\" not found");

  json lease = {{"metadata", {{"name", "l"}}}, {"spec", {{"holderIdentity", "a"}}}};
  Request create{.method = "POST", .path = "/apis/coordination.k8s.io/v1/namespaces/ns/leases", .body = lease.dump()};
  auto created = client->Do(Context::Background(), create);
  ASSERT_OK(created);
  // Creating a name that is already taken must count as a conflict, just like the stale write
  // further down.
  EXPECT_TRUE(IsConflict(client->Do(Context::Background(), create).error()));
  // The answer to the create carries the object's resourceVersion. Writing it back works once;
  // that write moves the version on, so sending the identical body again is refused.
  json stale = json::parse(*created);
  stale["spec"]["holderIdentity"] = "b";
  Request put{.method = "PUT", .path = "/apis/coordination.k8s.io/v1/namespaces/ns/leases/l", .body = stale.dump()};
  ASSERT_OK(client->Do(Context::Background(), put));
  auto conflict = client->Do(Context::Background(), put);  // the same resourceVersion again
  ASSERT_FALSE(conflict.ok());
  EXPECT_TRUE(IsConflict(conflict.error()));

  // The fault applies to one request. The 429 reaches the caller, so Do does not retry by itself,
  // and the request after it succeeds.
  s->AddFault({.path_prefix = "/api/v1/nodes", .status = 429, .count = 1, .retry_after_seconds = 3});
  auto throttled = client->Do(Context::Background(), {.path = "/api/v1/nodes"});
  ASSERT_FALSE(throttled.ok());
  EXPECT_TRUE(IsTooManyRequests(throttled.error()));
  ASSERT_TRUE(RetryAfter(throttled.error()).has_value());
  EXPECT_EQ(*RetryAfter(throttled.error()), std::chrono::seconds(3));
  EXPECT_OK(client->Do(Context::Background(), {.path = "/api/v1/nodes"}));
}

TEST(RESTClientTest, QPSAndBurstShapeTheRequests) {
  auto s = StartServer(AuthMode::kToken);
  ASSERT_TRUE(s);
  Config c = ConfigFor(*s);
  // Low enough for the limit to show clearly, yet the 12 requests take less than half a second of
  // waiting.
  c.QPS = 20;
  c.Burst = 4;
  auto client = MakeClient(c);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i) ASSERT_OK(client->Do(Context::Background(), {.path = "/api/v1/nodes"}));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The server's own log is checked too, so that a wait placed after sending would not pass
  // unnoticed.
  auto log = s->Requests();
  ASSERT_EQ(log.size(), 12u);
  // The first 4 go at once; the other 8 need 8 / 20 s = 400 ms at least (a lower bound only:
  // a slow machine makes it longer, never shorter). The server saw the requests spread out.
  EXPECT_GE(elapsed, std::chrono::milliseconds(395));
  // The first request arrives some time after the start. That delay is taken off the bound: if it
  // arrives after 10 ms, the last must follow it by at least 385 ms.
  EXPECT_GE(log[11].at - log[0].at, std::chrono::milliseconds(395) - (log[0].at - started));

  // The defaults: 5 per second with bursts of 10.
  TokenBucket defaults(0, 0);
  EXPECT_EQ(defaults.qps(), 5);
  EXPECT_EQ(defaults.burst(), 10);
  // A cancelled wait returns promptly with the context's error.
  TokenBucket slow(0.1f, 1);
  // Takes the only token. At 0.1 per second the next one is 10 s away, so the second Wait can end
  // soon only through the cancel after 50 ms.
  ASSERT_OK(slow.Wait(Context::Background()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  EXPECT_TRUE(errors::Is(slow.Wait(ctx), ErrCanceled()));
  canceller.join();
}

TEST(RESTClientTest, StreamDeliversLinesAndStopsOnCancel) {
  auto s = StartServer(AuthMode::kToken);
  ASSERT_TRUE(s);
  auto client = MakeClient(ConfigFor(*s));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<json> events;
  std::mutex mu;
  // The cancel function is copied into the thread by name, as it comes from a structured binding;
  // events and mu are shared by reference and must outlive the thread, hence the join below.
  std::thread writer([&, srv = s.get(), cancel = cancel] {
    // Pods are created only once the watch is registered, so their events travel over an open
    // stream.
    if (!srv->WaitForWatches(1, std::chrono::seconds(10))) return;
    for (int i = 0; i < 3; ++i) {
      auto r = srv->Create("/api/v1/namespaces/default/pods", {{"metadata", {{"name", "p" + std::to_string(i)}}}});
      (void)r;
    }
    // Polls for at most 200 times 10 ms, about 2 s, and then cancels in any case. Lost events thus
    // show up as a wrong count instead of a stream that never returns.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (events.size() >= 3) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  Request watch{.path = "/api/v1/namespaces/default/pods", .query = {{"watch", "1"}, {"resourceVersion", "1"}}};
  Error err = client->Stream(ctx, watch, [&](std::string_view line) {
    // The callback adds to events while the writer thread reads their number, so both take the
    // lock.
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(json::parse(line));
    return true;
  });
  // Once the thread has ended, events can be read without the lock.
  writer.join();
  EXPECT_TRUE(errors::Is(err, ErrCanceled())) << err.Message();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["type"], "ADDED");
  EXPECT_EQ(events[2]["object"]["metadata"]["name"], "p2");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // A refusing reader ends the stream without an error.
  int seen = 0;
  // The reader accepts the first line and refuses the second; a count of exactly 2 shows that
  // nothing is delivered after the refusal.
  EXPECT_OK(client->Stream(Context::Background(), {.path = "/api/v1/namespaces/default/pods", .query = {{"watch", "1"}}},
                           [&](std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  // An error answer is a StatusError.
  s->AddFault({.path_prefix = "/api/v1/nodes", .status = 500});
  EXPECT_EQ(StatusCode(client->Stream(Context::Background(), {.path = "/api/v1/nodes", .query = {{"watch", "1"}}},
                                      [](std::string_view) { return true; })),
            500);
}

}  // namespace
}  // namespace kes::k8sclient::rest
