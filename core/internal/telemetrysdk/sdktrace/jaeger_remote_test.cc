/*
 * Checks the strategy parser on its own and then the polling sampler against a small HTTP server
 * on the loopback interface. The parser test builds a sampler from each document and measures what
 * share of 1000 evenly spread trace ids it samples. The polling test changes the server's answer
 * step by step and waits until the sampler's description or the request count shows that the
 * change arrived. The server thread and the test share the answer and the request list under one
 * mutex.
 */
#include "core/internal/telemetrysdk/sdktrace/jaeger_remote.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/testmain/status_matchers.h"

namespace kes::sdktrace {
namespace {

using namespace std::chrono_literals;

// A sampling server on 127.0.0.1: answers every GET with the current status and body and keeps
// the request lines. Stops with the test.
class StrategyServer {
 public:
  StrategyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one and parallel test runs don't collide;
    // getsockname then reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // The socket already listens here, so a client that connects before Serve runs is queued
    // rather than refused.
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~StrategyServer() {
    thread_.request_stop();
    // Joined by hand so that Serve has left poll and accept before the descriptor is closed.
    thread_.join();
    ::close(fd_);
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/sampling"; }
  void Answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return requests_.size();
  }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long a stop request goes unnoticed while no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // The header may arrive in several pieces, so reading goes on to the blank line that ends
      // it, or until the peer closes or fails.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = ::recv(c, buf, sizeof buf, 0);
        if (r <= 0) break;
        req.append(buf, static_cast<size_t>(r));
      }
      std::string resp;
      {
        std::lock_guard lk(mu_);
        // Recorded before the answer is sent, and under the same lock that reads status_ and
        // body_, so each request is counted by the time its client sees a reply.
        requests_.push_back(req.substr(0, req.find("\r\n")));
        // Connection: close makes every poll open a new connection, which suits a loop that
        // handles one request per accept.
        resp = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      }
      ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;
  // Until Answer is called the sampler refuses this body: without a strategyType it counts as
  // probabilistic, and it has no samplingRate.
  std::string body_ = "{}";
  std::vector<std::string> requests_;
  std::jthread thread_;
};

TraceID IDWithLow(uint64_t low) {
  TraceID id{};
  // Big-endian into bytes 8 to 15: a low of 0x0102 puts 2 in byte 15 and 1 in byte 14.
  for (int i = 0; i < 8; ++i) id[static_cast<size_t>(15 - i)] = static_cast<uint8_t>(low >> (8 * i));
  // Keeps the id from being all zero when low is 0, as it is for the first span.
  id[0] = 1;
  return id;
}

// The share of 1000 root spans (spread over the id space) that the sampler samples.
double SampledShare(const Sampler& s, std::string_view name = "op") {
  const trace::SpanContext parent;
  const std::vector<telemetry::attribute::KeyValue> attrs;
  int sampled = 0;
  for (uint64_t i = 0; i < 1000; ++i) {
    // Even steps through the low 64 bits make the measured share repeatable, with no random ids
    // involved.
    const TraceID id = IDWithLow(i * (UINT64_MAX / 1000));
    if (s.ShouldSample(SamplingParameters{parent, id, name, telemetry::SpanKind::kInternal, attrs}).decision ==
        Decision::kRecordAndSample) {
      ++sampled;
    }
  }
  return sampled / 1000.0;
}

TEST(JaegerRemoteTest, StrategyDocuments) {
  struct Case {
    std::string name;
    std::string json;
    double share;     // of 1000 spans named "op"; -1 when the document is refused
    std::string err;  // part of the refusal
  };
  // The per-operation case also carries a top-level samplingRate of 0, so its share of 0.5 shows
  // that operationSampling takes precedence.
  const std::vector<Case> cases = {
      {"probabilistic by number", R"({"strategyType": 0, "probabilisticSampling": {"samplingRate": 0.25}})", 0.25, ""},
      {"probabilistic by name", R"({"strategyType": "PROBABILISTIC", "probabilisticSampling": {"samplingRate": 1}})", 1, ""},
      {"type left out", R"({"probabilisticSampling": {"samplingRate": 0}})", 0, ""},
      // A burst of 1000 spans gets the saved-up credit of one second: 5 traces.
      {"rate limiting by number", R"({"strategyType": 1, "rateLimitingSampling": {"maxTracesPerSecond": 5}})", 0.005, ""},
      {"rate limiting by name", R"({"strategyType": "RATE_LIMITING", "rateLimitingSampling": {"maxTracesPerSecond": 2}})",
       0.002, ""},
      {"per operation", R"({"strategyType": 0, "probabilisticSampling": {"samplingRate": 0},
          "operationSampling": {"defaultSamplingProbability": 0, "defaultLowerBoundTracesPerSecond": 3,
            "perOperationStrategies": [{"operation": "op", "probabilisticSampling": {"samplingRate": 0.5}}]}})",
       0.5, ""},
      {"unknown type name", R"({"strategyType": "ADAPTIVE"})", -1, "unknown strategyType"},
      {"unknown type number", R"({"strategyType": 7})", -1, "unknown strategyType 7"},
      {"rate out of range", R"({"strategyType": 0, "probabilisticSampling": {"samplingRate": 1.5}})", -1, "not within [0, 1]"},
      {"negative rate limit", R"({"strategyType": 1, "rateLimitingSampling": {"maxTracesPerSecond": -1}})", -1,
       "non-negative"},
      {"not JSON", "<html>", -1, "not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = SamplerFromStrategy(c.json);
    if (c.share < 0) {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().Message().find(c.err), std::string::npos) << s.error().Message();
      continue;
    }
    ASSERT_OK(s) << s.error().Message();
    // The tolerance is 20 spans in 1000, which also absorbs credit that a rate limiter regains
    // while the loop runs.
    EXPECT_NEAR(SampledShare(**s), c.share, 0.02) << (*s)->Description();
  }
  // Other operations fall back to the default probability with its lower bound (3 per second).
  auto per_op = SamplerFromStrategy(R"({"operationSampling": {"defaultSamplingProbability": 0,
      "defaultLowerBoundTracesPerSecond": 3, "perOperationStrategies": []}})");
  ASSERT_OK(per_op);
  // The tolerance is less than one span in 1000, so exactly three must be sampled; a fourth would
  // need a third of a second of refill.
  EXPECT_NEAR(SampledShare(**per_op, "other"), 0.003, 0.0001);
}

// The sampler asks the server for the service's strategy, starts from the initial sampler, follows
// each new strategy and keeps the last good one when the server fails.
TEST(JaegerRemoteTest, FollowsTheServer) {
  StrategyServer server;
  // Set before the sampler exists, so its very first poll already fails.
  server.Answer(503, "down");
  // mu, errors and server are declared before sampler, so they outlive the polling thread even
  // when an ASSERT returns early.
  std::mutex mu;
  std::vector<std::string> errors;
  JaegerRemoteOptions o;
  o.endpoint = server.Endpoint();
  o.service_name = "kes col";
  o.interval = 20ms;
  o.initial_sampler = AlwaysSample();
  o.on_error = [&](const Error& e) {
    std::lock_guard lk(mu);
    errors.push_back(e.Message());
  };
  auto sampler = JaegerRemote(o);
  // Polls the condition every 5 ms for up to 10 s, so a slow machine delays the test rather than
  // failing it.
  auto wait_for = [&](const std::function<bool()>& cond) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  // Polls run one after another, so a second request proves that the first failure has already
  // been passed to on_error.
  ASSERT_TRUE(wait_for([&] { return server.Count() >= 2; }));
  EXPECT_EQ(server.Requests()[0], "GET /sampling?service=kes%20col HTTP/1.1");
  EXPECT_EQ(SampledShare(*sampler), 1.0) << "the initial sampler while the server fails";
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("status 503"), std::string::npos) << errors[0];
  }

  server.Answer(200, R"({"strategyType": "PROBABILISTIC", "probabilisticSampling": {"samplingRate": 0.1}})");
  // The description names the sampler in force, so it tells when the new strategy has been stored.
  ASSERT_TRUE(wait_for([&] { return sampler->Description() == "JaegerRemoteSampler{TraceIDRatioBased{0.1}}"; }))
      << sampler->Description();
  EXPECT_NEAR(SampledShare(*sampler), 0.1, 0.02);

  server.Answer(200, R"({"strategyType": 1, "rateLimitingSampling": {"maxTracesPerSecond": 0}})");
  ASSERT_TRUE(wait_for([&] { return sampler->Description() == "JaegerRemoteSampler{RateLimitingSampler{0}}"; }));
  EXPECT_EQ(SampledShare(*sampler), 0.0);

  // A bad document keeps the last good strategy.
  const size_t before = server.Count();
  server.Answer(200, R"({"strategyType": 0, "probabilisticSampling": {"samplingRate": 7}})");
  // Two more requests, because the second is sent only after the answer to the first has been
  // dealt with.
  ASSERT_TRUE(wait_for([&] { return server.Count() >= before + 2; }));
  EXPECT_EQ(sampler->Description(), "JaegerRemoteSampler{RateLimitingSampler{0}}");
  sampler.reset();  // stops and joins the polling thread
  const size_t after = server.Count();
  // Three polling intervals of 20 ms, long enough for a thread still running to show up in the
  // count.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(server.Count(), after) << "no polling after the sampler is gone";
}

}  // namespace
}  // namespace kes::sdktrace
