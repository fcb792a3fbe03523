// The REST client of one API server: requests with the configured credentials, TLS and request
// rate, answers other than 2xx as StatusError, and streamed bodies read line by line (watches).
// The HTTP exchange is confighttp's client (libcurl, TLS through configtls); no proxy is used,
// whatever the environment says. Safe for concurrent requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "collection/pkg/k8sclient/rest/config.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/component/telemetry.h"
#include "core/config/confighttp/client.h"
#include "core/config/confighttp/client_stream.h"

namespace kes::k8sclient::rest {

// A token bucket: Burst tokens at most, refilled at QPS per second.
class TokenBucket {
 public:
  TokenBucket(float qps, int burst);
  // Takes a token, waiting for one; the context's error when it ends first.
  Error Wait(const Context& ctx);
  float qps() const { return qps_; }
  int burst() const { return burst_; }

 private:
  const float qps_;
  const int burst_;
  std::mutex mu_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

struct Request {
  std::string method = "GET";
  // "/api/v1/namespaces/default/pods"
  std::string path;
  // Encoded in order; empty values are kept.
  std::vector<std::pair<std::string, std::string>> query;
  std::string body;
  std::string accept = "application/json";
  std::string content_type = "application/json";
};

// The longest line a streamed body may hold.
constexpr size_t kMaxStreamLine = 16 * 1024 * 1024;

class RESTClient {
 public:
  static Result<std::shared_ptr<RESTClient>> New(const Config& config, const component::TelemetrySettings& settings = {});

  // The body of a 2xx answer, else the StatusError of the answer (or the exchange's error).
  Result<std::string> Do(const Context& ctx, const Request& req) const;
  // Streams the body of a 2xx answer to on_line, one line at a time without its "\n" (empty lines
  // skipped). Returns when the body ends (no error), when on_line returns false (no error), or
  // with the context's error when it ends first.
  Error Stream(const Context& ctx, const Request& req, const std::function<bool(std::string_view line)>& on_line) const;

  const Config& config() const { return config_; }
  TokenBucket& rate_limiter() const { return *limiter_; }
  // The URL of a request ("https://host/path?k=v").
  std::string URL(const Request& req) const;

 private:
  RESTClient(Config config, std::shared_ptr<confighttp::Client> http, std::shared_ptr<confighttp::Client> stream_http);
  confighttp::ClientRequest Build(const Context& ctx, const Request& req) const;
  std::string Authorization() const;

  Config config_;
  std::shared_ptr<confighttp::Client> http_;         // bounded by Config::Timeout
  std::shared_ptr<confighttp::Client> stream_http_;  // bounded by the context only
  std::unique_ptr<TokenBucket> limiter_;
  // The token file's content, read again when its identity, size or time changes.
  mutable std::mutex token_mu_;
  mutable std::string file_token_;
  mutable std::string token_stamp_;
};

// Percent-encodes a query component.
std::string QueryEscape(std::string_view s);

}  // namespace kes::k8sclient::rest
